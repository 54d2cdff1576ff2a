/*
 * Implements the value operations on text and tokenized conversation threads and binds both to
 * Python. Bound methods that add turns or change weights work on a copy and return it, so the
 * receiver stays as it was; assigning `metadata` is the exception and changes the object in place.
 * Turn-adding methods funnel through `appended`, the weight methods of both classes share three
 * templates that take a role reader, and JSON passes through the field list in `wire_describe`.
 * The namedtuple and pydantic calls run Python code through `gil::py_call`, and `throw_pending`
 * turns their null results into exceptions.
 */
#include "corvane_client/thread.hpp"

#include <cstdio>

#include "corvane_client/convert.hpp"
#include "corvane_client/errors.hpp"
#include "corvane_client/gil.hpp"
#include "corvane_client/inspectable.hpp"
#include "corvane_client/registry.hpp"
#include "wire/codec.hpp"
#include "wire/text_format.hpp"
#include "wire/uuid.hpp"

namespace corvane_client::thread {

// Lists the fields for the wire codec. The strings are the JSON keys, so changing one changes both
// what `to_json` writes and what `from_json` accepts.
constexpr auto wire_describe(wire::tag<StringThread>) {
  return wire::record<StringThread>("StringThread", "corvane_client::thread",
                                    wire::field("turns", &StringThread::turns),
                                    wire::field("uuid", &StringThread::uuid));
}

// Keeps the same assistant turn twice, as tokens and as text. Nothing checks that the two agree,
// so the caller must pass matching forms.
TokenizedRecipeTurn TokenizedRecipeTurn::assistant(std::vector<std::uint32_t> tokens,
                                                   std::string text) {
  return {TokenizedTurn::assistant(std::move(tokens)), Turn::assistant(std::move(text))};
}

TokenizedRecipeTurn TokenizedRecipeTurn::assistant_structured(std::vector<std::uint32_t> tokens,
                                                              std::string raw_text,
                                                              std::string parsed_json,
                                                              std::string schema) {
  // The turn starts with no content so that the structured output becomes its sole fragment, with
  // no text fragment beside it.
  Turn turn{"assistant", {}};
  turn.content.push_back(TurnContentFragment::structured_output(
      std::move(raw_text), std::move(parsed_json), std::move(schema)));
  return {TokenizedTurn::assistant(std::move(tokens)), std::move(turn)};
}

namespace {

constexpr const char* kImageMarker = "<|image|>";

// Renders one fragment for `__repr__`. Unlike `plain_text`, it also shows reasoning, function
// calls and tool responses, wrapped in tags.
std::string one_line(const TurnContentFragment& f) {
  using K = TurnContentFragment;
  switch (f.kind()) {
    case K::kText:
      return *f.get<K::kText>();
    case K::kImage:
      return kImageMarker;
    case K::kStructuredOutput:
      return f.get<K::kStructuredOutput>()->parsed_json;
    case K::kReasoning:
      return "<thinking>" + *f.get<K::kReasoning>() + "</thinking>";
    case K::kFunctionCall: {
      const auto& c = *f.get<K::kFunctionCall>();
      // An empty id means "none given" here, so the attribute is left out instead of being printed
      // as call_id="".
      if (c.call_id.empty())
        return "<function_call name=\"" + c.name + "\">" + c.arguments + "</function_call>";
      return "<function_call name=\"" + c.name + "\" call_id=\"" + c.call_id + "\">" + c.arguments +
             "</function_call>";
    }
    case K::kToolResponse: {
      const auto& r = *f.get<K::kToolResponse>();
      // A tool response has an optional id, so absent and empty are both tested before it is
      // dereferenced, and both print the short form.
      if (!r.call_id || r.call_id->empty())
        return "<tool_response>" + r.content + "</tool_response>";
      return "<tool_response call_id=\"" + *r.call_id + "\">" + r.content + "</tool_response>";
    }
  }
  // Reached only if the kind matches none of the cases; the result is then an empty string.
  return {};
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  wire::append_debug_string(out, s);
  return out;
}

py::object fragment_dicts(const Turn& turn) {
  py::list out;
  for (const auto& f : turn.content) {
    auto d = f.to_dict();
    // One fragment that cannot be converted fails the whole call, and the partly filled list is
    // dropped.
    if (!d) throw RecipeError::http_error(d.error());
    out.append(convert::json_to_py(boost::json::value(std::move(*d))));
  }
  return out;
}

py::object uuid_text(const std::optional<wire::Uuid>& u) {
  if (!u) return py::none();
  return py::str(wire::to_string(*u));
}

py::object named_tuple(const char* type_name, py::object role, py::object content) {
  // A new type per element, as callers have always seen it. namedtuple is Python code.
  PyObject* out = gil::py_call([type_name, r = role.ptr(), c = content.ptr()]() -> PyObject* {
    // Each early return of nullptr leaves the Python error pending for the check after `py_call`.
    // The lambda holds raw pointers, which stay valid because the `role` and `content` parameters
    // own their objects until the function returns.
    PyObject* collections = PyImport_ImportModule("collections");
    if (!collections) return nullptr;
    PyObject* type =
        PyObject_CallMethod(collections, "namedtuple", "ss", type_name, "role content");
    Py_DECREF(collections);
    if (!type) return nullptr;
    PyObject* made = PyObject_CallFunctionObjArgs(type, r, c, nullptr);
    // The new instance keeps its type alive, so the local reference to the type can go at once.
    Py_DECREF(type);
    return made;
  });
  if (!out) throw_pending();
  // `made` is already a new reference; stealing it avoids a leak that borrowing would cause.
  return py::reinterpret_steal<py::object>(out);
}

// The weight rules, applied to the role of each turn.
template <class Turns, class RoleOf>
void weight_all_assistant(Turns& turns, RoleOf role_of) {
  // Overwrites every weight, including the 1.0 that `system` gives its turn: system, user,
  // assistant becomes 0, 0, 1.
  for (auto& [t, w] : turns) w.mult = role_of(t) == kAssistant ? 1.0f : 0.0f;
}
template <class Turns, class RoleOf>
void weight_last_assistant(Turns& turns, RoleOf role_of) {
  // All weights are cleared first, so a thread without an assistant turn ends with nothing but
  // zeros.
  for (auto& tw : turns) tw.second.mult = 0.0f;
  // Searching from the back and stopping at the first match leaves one turn weighted: user,
  // assistant, user, assistant gives 0, 0, 0, 1.
  for (auto it = turns.rbegin(); it != turns.rend(); ++it)
    if (role_of(it->first) == kAssistant) {
      it->second.mult = 1.0f;
      break;
    }
}
// `start` counts assistant turns, not positions in the thread. With start 1, the turns user,
// assistant, user, assistant get 0, 0, 0, 1: the first assistant turn has n = 0, which is below 1,
// and the second has n = 1. A start at or past the number of assistant turns zeroes everything,
// and 0 gives the same result as `weight_all_assistant`.
template <class Turns, class RoleOf>
void weight_from_index(Turns& turns, RoleOf role_of, std::uint64_t start) {
  std::uint64_t n = 0;
  for (auto& [t, w] : turns) {
    if (role_of(t) == kAssistant)
      w.mult = n++ < start ? 0.0f : 1.0f;
    else
      w.mult = 0.0f;
  }
}

py::list weights(const auto& turns) {
  py::list out;
  for (const auto& tw : turns) out.append(py::float_(static_cast<double>(tw.second.mult)));
  return out;
}

std::string text_of(py::handle o, const char* arg) {
  return convert::to_string(o, arg);
}

using S = StringThreadWithMetadata;
using T = TokenizedThreadWithMetadata;

// The copy carries over the uuid and the reference to the metadata object, so the old and new
// threads share that one Python object while their turns are separate.
S appended(const S& self, Turn turn, float mult) {
  S out = self;
  out.inner.turns.emplace_back(std::move(turn), TurnWeight{TurnWeightEnum::PerToken, mult});
  return out;
}

// Guards `back()`, which is undefined on an empty vector. The reference points into `self` and
// must not outlive it.
const Turn& last_turn(const S& self) {
  if (self.inner.turns.empty()) throw RecipeError(EmptyThreadError{});
  return self.inner.turns.back().first;
}

const std::string& role_of_turn(const Turn& t) {
  return t.role;
}
// The role is read from the token form, not from the `turn` stored next to it; the weight methods
// of TokenizedThread depend on that choice.
const std::string& role_of_tokenized(const TokenizedRecipeTurn& t) {
  return t.tokenized.role;
}

// Text signatures go in the docstring's first line, which CPython reads back.
using inspectable::sig;

}  // namespace

// Concatenates without separators, so the texts "a" and "b" around an image give "a<|image|>b".
// `messages` and `get_turns` both return this form.
std::string plain_text(const Turn& turn) {
  std::string out;
  for (const auto& f : turn.content) {
    switch (f.kind()) {
      case TurnContentFragment::kText:
        out += *f.get<TurnContentFragment::kText>();
        break;
      case TurnContentFragment::kImage:
        out += kImageMarker;
        break;
      case TurnContentFragment::kStructuredOutput:
        out += f.get<TurnContentFragment::kStructuredOutput>()->parsed_json;
        break;
      // Reasoning, function calls and tool responses add nothing, so a turn made only of those
      // yields an empty string.
      default:
        break;
    }
  }
  return out;
}

std::string debug_form(const StringThreadWithMetadata& t) {
  // Room for "0x", up to 16 hex digits of a 64-bit address and the terminator, 19 characters in
  // all.
  char addr[32];
  std::snprintf(
      addr, sizeof addr, "0x%llx",
      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(t.metadata.get())));
  std::string out = "StringThreadWithMetadata { metadata: Py(";
  out += addr;
  out += "), inner: StringThread { turns: [";
  bool first = true;
  for (const auto& [turn, weight] : t.inner.turns) {
    if (!first) out += ", ";
    first = false;
    out += "(" + wire::debug_text(turn) + ", " + wire::debug_text(weight) + ")";
  }
  out += "], uuid: ";
  // The explicit std::string gives both branches of the conditional one type.
  out += t.inner.uuid ? "Some(" + wire::to_string(*t.inner.uuid) + ")" : std::string("None");
  out += " } }";
  return out;
}

wire::Result<std::string, std::string> to_json(const StringThread& t) {
  std::string out;
  auto st = wire::write_json(out, t);
  if (!st) return wire::unexpected(st.error());
  return out;
}

// Restores turns and uuid only. Metadata is no part of the JSON, so the wrapper built around this
// result starts with None.
wire::Result<StringThread, std::string> from_json(std::string_view text) {
  auto r = wire::read_json<StringThread>(text);
  if (!r) return wire::unexpected(r.error().text());
  return std::move(*r);
}

// The type is tested before the cast so that a wrong argument raises this TypeError and not
// pybind11's own cast error.
StringThreadWithMetadata extract_string_thread(py::handle o) {
  if (!convert::is_instance<StringThreadWithMetadata>(o)) {
    PyErr_Format(PyExc_TypeError, "expected StringThread, got %s", Py_TYPE(o.ptr())->tp_name);
    throw_pending();
  }
  // The cast yields a reference into the Python object, and returning by value copies it. Later
  // changes to the caller's object do not reach the copy, though the metadata object is shared.
  return o.cast<const StringThreadWithMetadata&>();
}

TokenizedThreadWithMetadata extract_tokenized_thread(py::handle o) {
  if (!convert::is_instance<TokenizedThreadWithMetadata>(o)) {
    PyErr_Format(PyExc_TypeError, "expected TokenizedThread, got %s", Py_TYPE(o.ptr())->tp_name);
    throw_pending();
  }
  return o.cast<const TokenizedThreadWithMetadata&>();
}

// Moves the value into a new Python object, which requires that `define_string_thread` has already
// registered the class.
py::object create_class_object(StringThreadWithMetadata value) {
  return py::cast(std::move(value));
}
py::object create_class_object(TokenizedThreadWithMetadata value) {
  return py::cast(std::move(value));
}

void define_string_thread(py::module_& m) {
  // The setting lasts as long as this object, so it covers the definitions below. Without it
  // pybind11 would put its generated signature ahead of the text signature on the docstring's
  // first line.
  py::options options;
  options.disable_function_signatures();
  py::class_<S> cls(m, "StringThread", "StringThread(turns=None, metadata=None)\n--\n\n");
  // Turns given here start with weight 0.0 whatever their role, so an assistant turn passed to the
  // constructor differs from one added by `assistant`, which gets 1.0.
  cls.def(py::init([](py::object turns, py::object metadata) {
            S t;
            // Set before the early return, so a thread built without turns still keeps its
            // metadata.
            t.metadata = gil::Ref::borrow(metadata.ptr());
            if (turns.is_none()) return t;
            gil::Ref seq = convert::to_sequence(turns, "turns");
            convert::walk_sequence(seq.get(), [&](PyObject* item) {
              // Only tuples of exactly two items pass; a list such as ["user", "hi"] is refused.
              // The check must come first because the PyTuple_GET_ITEM macros below do no checking
              // of their own.
              if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
                convert::raise_arg_error(PyExc_TypeError, "turns",
                                         "expected a tuple of (role, content)");
              std::string role = text_of(PyTuple_GET_ITEM(item, 0), "turns");
              std::string content = text_of(PyTuple_GET_ITEM(item, 1), "turns");
              t.inner.turns.emplace_back(Turn::new_(std::move(role), std::move(content)),
                                         TurnWeight{TurnWeightEnum::PerToken, 0.0f});
            });
            return t;
          }),
          py::arg("turns") = py::none(), py::arg("metadata") = py::none());

  // Each of the turn methods fixes a starting weight: 0.0 for user and tool, 1.0 for system,
  // assistant and structured. The string from `sig` is a temporary, which is enough because
  // pybind11 copies the docstring during `def`.
  cls.def(
      "user",
      [](const S& s, py::object c) { return appended(s, Turn::user(text_of(c, "content")), 0.0f); },
      py::arg("content"), sig("user($self, content)").c_str());
  cls.def(
      "system",
      [](const S& s, py::object c) {
        return appended(s, Turn::system(text_of(c, "content")), 1.0f);
      },
      py::arg("content"), sig("system($self, content)").c_str());
  cls.def(
      "assistant",
      [](const S& s, py::object c) {
        return appended(s, Turn::assistant(text_of(c, "content")), 1.0f);
      },
      py::arg("content"), sig("assistant($self, content)").c_str());
  // The id stays optional all the way into the turn, so leaving it out is distinct from passing an
  // empty string.
  cls.def(
      "tool",
      [](const S& s, py::object c, py::object call_id) {
        return appended(
            s, Turn::tool(text_of(c, "content"), convert::to_optional_string(call_id, "call_id")),
            0.0f);
      },
      py::arg("content"), py::arg("call_id") = py::none(),
      sig("tool($self, content, call_id=None)").c_str());
  cls.def(
      "structured",
      [](const S& s, py::object value) {
        // The record's methods are a user's Python code: each call behind the gate.
        PyObject* v = value.ptr();
        // `model_json_schema` is looked up on the class, while the dump further down is called on
        // the instance. The type pointer is borrowed and stays valid while `value` holds the
        // instance.
        auto* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
        gil::Ref schema = gil::Ref::steal(gil::py_call([type]() -> PyObject* {
          PyObject* json = PyImport_ImportModule("json");
          if (!json) return nullptr;
          // Stays null if either call fails. The references are still released on that path, and
          // the pending Python error survives until `throw_pending`.
          PyObject* out = nullptr;
          if (PyObject* doc = PyObject_CallMethod(type, "model_json_schema", nullptr)) {
            out = PyObject_CallMethod(json, "dumps", "O", doc);
            Py_DECREF(doc);
          }
          Py_DECREF(json);
          return out;
        }));
        if (!schema) throw_pending();
        gil::Ref dumped = gil::Ref::steal(
            gil::py_call([v] { return PyObject_CallMethod(v, "model_dump_json", nullptr); }));
        if (!dumped) throw_pending();
        std::string schema_text = text_of(schema.get(), "schema");
        std::string value_text = text_of(dumped.get(), "value");
        Turn turn{"assistant", {}};
        // The dumped JSON serves as both the raw text and the parsed form, since the value comes
        // from a model instance and there is no separate source text.
        turn.content.push_back(
            TurnContentFragment::structured_output(value_text, value_text, schema_text));
        return appended(s, std::move(turn), 1.0f);
      },
      py::arg("value"),
      sig("structured($self, value)",
          "Append a structured output assistant turn from a pydantic BaseModel instance.\n"
          "The schema is derived from the model's class, and the value is serialized to JSON.")
          .c_str());
  cls.def(
      "with_weight_all_assistant_turns",
      [](const S& s) {
        S out = s;
        weight_all_assistant(out.inner.turns, role_of_turn);
        return out;
      },
      sig("with_weight_all_assistant_turns($self)").c_str());
  cls.def(
      "with_weight_last_assistant_turn",
      [](const S& s) {
        S out = s;
        weight_last_assistant(out.inner.turns, role_of_turn);
        return out;
      },
      sig("with_weight_last_assistant_turn($self)").c_str());
  cls.def(
      "with_weight_assistant_turns_from_index",
      [](const S& s, py::object start) {
        // Converted before the thread is copied, so a bad index fails without the cost of a copy.
        std::uint64_t n = convert::to_usize(start, "start_index");
        S out = s;
        weight_from_index(out.inner.turns, role_of_turn, n);
        return out;
      },
      py::arg("start_index"),
      sig("with_weight_assistant_turns_from_index($self, start_index)").c_str());
  // Pairs with `completion`: a trailing assistant turn is left out here and returned there. For
  // user, assistant, user, assistant this gives the first three turns; if the thread ends with a
  // user turn, all are returned and `completion` gives None.
  cls.def(
      "messages",
      [](const S& s) {
        py::list out;
        std::size_t n = s.inner.turns.size();
        // Testing `n` first keeps `back()` from being called on an empty thread.
        if (n && s.inner.turns.back().first.role == kAssistant) --n;
        for (std::size_t i = 0; i < n; ++i) {
          const Turn& t = s.inner.turns[i].first;
          out.append(py::make_tuple(t.role, plain_text(t)));
        }
        return out;
      },
      sig("messages($self)").c_str());
  // Unlike `plain_text`, puts one space between pieces, so fragments "a" and "b" give "a b". None
  // means there is no final assistant turn, while an empty string means that turn has no printable
  // fragment.
  cls.def(
      "completion",
      [](const S& s) -> py::object {
        if (s.inner.turns.empty() || s.inner.turns.back().first.role != kAssistant)
          return py::none();
        std::string out;
        bool first = true;
        for (const auto& f : s.inner.turns.back().first.content) {
          std::string piece;
          if (f.kind() == TurnContentFragment::kText)
            piece = *f.get<TurnContentFragment::kText>();
          else if (f.kind() == TurnContentFragment::kImage)
            piece = kImageMarker;
          else if (f.kind() == TurnContentFragment::kStructuredOutput)
            piece = f.get<TurnContentFragment::kStructuredOutput>()->parsed_json;
          else
            continue;
          // Uses a flag instead of testing whether `out` is empty, because an empty first piece
          // must still be followed by a separator.
          if (!first) out += ' ';
          first = false;
          out += piece;
        }
        return py::str(out);
      },
      sig("completion($self)").c_str());
  // The first structured output wins and is returned alone, even if text precedes it. Otherwise
  // the texts are joined without separators and images are skipped, so the result can differ from
  // what `completion` gives for the same turn.
  cls.def(
      "last_content",
      [](const S& s) {
        const Turn& t = last_turn(s);
        for (const auto& f : t.content)
          if (f.kind() == TurnContentFragment::kStructuredOutput)
            return f.get<TurnContentFragment::kStructuredOutput>()->parsed_json;
        std::string out;
        for (const auto& f : t.content)
          if (f.kind() == TurnContentFragment::kText) out += *f.get<TurnContentFragment::kText>();
        return out;
      },
      sig("last_content($self)").c_str());
  cls.def(
      "last_turn_fragments", [](const S& s) { return fragment_dicts(last_turn(s)); },
      sig("last_turn_fragments($self)").c_str());
  // Flattens each turn to its plain text; `get_fragments` is the form that keeps fragment kinds
  // and their fields.
  cls.def(
      "get_turns",
      [](const S& s) {
        py::list out;
        for (const auto& [t, w] : s.inner.turns)
          out.append(named_tuple("StringTurn", py::str(t.role), py::str(plain_text(t))));
        return out;
      },
      sig("get_turns($self)").c_str());
  cls.def(
      "get_fragments",
      [](const S& s) {
        py::list out;
        for (const auto& [t, w] : s.inner.turns)
          out.append(py::make_tuple(t.role, fragment_dicts(t)));
        return out;
      },
      sig("get_fragments($self)").c_str());
  cls.def(
      "get_turn_weights", [](const S& s) { return weights(s.inner.turns); },
      sig("get_turn_weights($self)").c_str());
  cls.def(
      "uuid", [](const S& s) { return uuid_text(s.inner.uuid); }, sig("uuid($self)").c_str());
  cls.def(
      "to_json",
      [](const S& s) {
        auto r = to_json(s.inner);
        if (!r) throw RecipeError::json_error(r.error(), r.error());
        return std::move(*r);
      },
      sig("to_json($self)").c_str());
  cls.def_static(
      "from_json",
      [](py::object text) {
        std::string json = text_of(text, "json_str");
        auto r = from_json(json);
        if (!r) {
          // The error carries two texts, the plain message and a quoted debug form. A message bad
          // "x" is escaped and quoted inside Error(...) in the second.
          std::string debug;
          wire::append_debug_string(debug, r.error());
          throw RecipeError::json_error(r.error(), "Error(" + debug + ")");
        }
        S out;
        out.inner = std::move(*r);
        return out;
      },
      py::arg("json_str"), sig("from_json(json_str)").c_str());
  cls.def("__repr__", [](const S& s) {
    std::string out = "StringThreadWithMetadata(turns=[";
    bool first = true;
    for (const auto& [t, w] : s.inner.turns) {
      if (!first) out += ", ";
      first = false;
      std::string text;
      for (std::size_t i = 0; i < t.content.size(); ++i) {
        // Fragments are joined by a newline before quoting, so the break is escaped together with
        // the rest of the text and the turn stays within one quoted string.
        if (i) text += '\n';
        text += one_line(t.content[i]);
      }
      out += "(" + debug_quoted(t.role) + ", " + debug_quoted(text) + ")";
    }
    out += "], metadata=...)";
    return out;
  });
  add_builders(cls);
  cls.attr("__doc__") = py::none();  // the docstring above only carries the text signature
  // The setter takes a mutable reference and replaces the object held by this thread alone; copies
  // made earlier keep the metadata they had.
  registry::add_property(
      cls, "metadata", py::cpp_function([](const S& s) { return convert::borrowed(s.metadata); }),
      py::cpp_function([](S& s, py::object v) { s.metadata = convert::owned(v); }));
}

// No constructor is registered, so Python code cannot create this class directly; instances come
// from C++ through `create_class_object`.
void define_tokenized_thread(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<T> cls(m, "TokenizedThread");
  // One lambda serves both `turns` and `get_turns`, which keeps the two names identical in
  // behaviour. Content is the list of token ids, not text.
  auto turns = [](const T& t) {
    py::list out;
    for (const auto& [rt, w] : t.inner.turns)
      out.append(
          named_tuple("TokenizedTurn", py::str(rt.tokenized.role),
                      convert::to_list(std::span<const std::uint32_t>(rt.tokenized.content))));
    return out;
  };
  cls.def("turns", turns, sig("turns($self)").c_str());
  cls.def("get_turns", turns, sig("get_turns($self)").c_str());
  // Raises on an empty thread, whereas `len_last_turn` answers 0, so the length can be asked
  // without a prior check.
  cls.def(
      "last_content",
      [](const T& t) {
        if (t.inner.turns.empty()) throw RecipeError(EmptyThreadError{});
        return convert::to_list(
            std::span<const std::uint32_t>(t.inner.turns.back().first.tokenized.content));
      },
      sig("last_content($self)").c_str());
  cls.def(
      "len_last_turn",
      [](const T& t) -> std::size_t {
        return t.inner.turns.empty() ? 0 : t.inner.turns.back().first.tokenized.content.size();
      },
      sig("len_last_turn($self)").c_str());
  // Reads the text form of each turn, including its role, while `get_turns` reads the token form.
  cls.def(
      "get_fragments",
      [](const T& t) {
        py::list out;
        for (const auto& [rt, w] : t.inner.turns)
          out.append(py::make_tuple(rt.turn.role, fragment_dicts(rt.turn)));
        return out;
      },
      sig("get_fragments($self)").c_str());
  cls.def(
      "get_turn_weights", [](const T& t) { return weights(t.inner.turns); },
      sig("get_turn_weights($self)").c_str());
  cls.def(
      "with_weight_all_assistant_turns",
      [](const T& t) {
        T out = t;
        weight_all_assistant(out.inner.turns, role_of_tokenized);
        return out;
      },
      sig("with_weight_all_assistant_turns($self)").c_str());
  cls.def(
      "with_weight_last_assistant_turn",
      [](const T& t) {
        T out = t;
        weight_last_assistant(out.inner.turns, role_of_tokenized);
        return out;
      },
      sig("with_weight_last_assistant_turn($self)").c_str());
  cls.def(
      "with_weight_assistant_turns_from_index",
      [](const T& t, py::object start) {
        std::uint64_t n = convert::to_usize(start, "start_index");
        T out = t;
        weight_from_index(out.inner.turns, role_of_tokenized, n);
        return out;
      },
      py::arg("start_index"),
      sig("with_weight_assistant_turns_from_index($self, start_index)").c_str());
  cls.def(
      "uuid", [](const T& t) { return uuid_text(t.inner.uuid); }, sig("uuid($self)").c_str());
  // Prints just the number of turns, since token lists could be very long: three turns give
  // "turns=3".
  cls.def("__repr__", [](const T& t) {
    return "TokenizedThreadWithMetadata(turns=" + std::to_string(t.inner.turns.size()) +
           ", metadata=...)";
  });
  registry::add_property(
      cls, "metadata", py::cpp_function([](const T& t) { return convert::borrowed(t.metadata); }),
      py::cpp_function([](T& t, py::object v) { t.metadata = convert::owned(v); }));
}

}  // namespace corvane_client::thread
