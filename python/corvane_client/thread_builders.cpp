// StringThread.from_dataset and StringThread.from_fragments: dataset rows and fragment
// dictionaries to threads. Arguments are checked at the call; contents are read when the
// awaitable first runs; image URLs are downloaded on the blocking pool, off the event loop.
#include <boost/json.hpp>

#include "corvane_client/blocking.hpp"
#include "corvane_client/convert.hpp"
#include "corvane_client/coro.hpp"
#include "corvane_client/errors.hpp"
#include "corvane_client/gil.hpp"
#include "corvane_client/thread.hpp"
#include "ostrelin_shared/utils/image_utils.hpp"

namespace corvane_client::thread {

namespace {

using Dict = boost::json::object;

// Holds a turn as plain C++ data, with no Python references, so it can be handed to the blocking
// pool and destroyed there without the interpreter lock.
struct RawTurn {
  std::string role;
  std::optional<std::string> text;  // a text content, else `fragments`
  boost::json::array fragments;     // objects with string values only
};

using Turns = std::vector<Turn>;
using BuildResult = wire::Result<Turns, std::string>;

// The buffer belongs to the str object, so it is copied out. Passing the length keeps embedded NUL
// characters, and a str that has no UTF-8 form, such as one with a lone surrogate, raises.
std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw_pending();
  return std::string(p, static_cast<std::size_t>(n));
}

// A dict whose keys and values are all str, as a JSON object; nullopt for anything else.
std::optional<Dict> str_dict(PyObject* o) {
  if (!PyDict_Check(o)) return std::nullopt;
  Dict d;
  bool strs = true;
  auto end = convert::walk_mapping(o, [&](PyObject* k, PyObject* v) {
    // The callback cannot end the walk, so after the first non-str key or value the flag turns the
    // remaining calls into no-ops.
    if (!strs || !PyUnicode_Check(k) || !PyUnicode_Check(v)) {
      strs = false;
      return;
    }
    d.insert_or_assign(utf8(k), utf8(v));
  });
  if (end == convert::MappingWalk::failed) {
    // Ctrl-C or sys.exit() while the content is read stops the recipe.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
    gil::clear_error();
  }
  // Any end other than `done` counts as "not a str dict", so a partly read mapping is never used.
  if (end != convert::MappingWalk::done || !strs) return std::nullopt;
  return d;
}

// A sequence (not a str) of str-only dicts; nullopt otherwise.
std::optional<boost::json::array> fragment_list(PyObject* o) {
  // A str is itself a sequence of one-character strs, so it has to be excluded explicitly.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
  // PySequence_Fast may run a user's `__iter__`, hence the gate. Lists and tuples come back as
  // they are and other sequences are copied into a list.
  gil::Ref seq = gil::Ref::steal(gil::py_call([o] { return PySequence_Fast(o, ""); }));
  if (!seq) {
    // Ctrl-C or sys.exit() while the content is read stops the recipe.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
    gil::clear_error();
    return std::nullopt;
  }
  boost::json::array out;
  bool dicts = true;
  convert::walk_sequence(seq.get(), [&](PyObject* item) {
    if (!dicts) return;
    auto d = str_dict(item);
    if (!d) {
      dicts = false;
      return;
    }
    out.emplace_back(std::move(*d));
  });
  if (!dicts) return std::nullopt;
  // An empty sequence gives an empty array, not nullopt, and later becomes a turn with no
  // fragments.
  return out;
}

// (role, content) pairs of `raw_turns`: a sequence (not a str) of 2-tuples with a str role.
std::vector<std::pair<std::string, gil::Ref>> role_pairs(py::handle raw_turns) {
  gil::Ref seq = convert::to_sequence(raw_turns, "raw_turns");
  std::vector<std::pair<std::string, gil::Ref>> out;
  convert::walk_sequence(seq.get(), [&](PyObject* item) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
      convert::raise_arg_error(PyExc_TypeError, "raw_turns", "expected a tuple of (role, content)");
    // Takes a strong reference to the content, because the pairs outlive `seq` and may be read
    // long after the caller has dropped its list.
    out.emplace_back(convert::to_string(PyTuple_GET_ITEM(item, 0), "raw_turns"),
                     gil::Ref::borrow(PyTuple_GET_ITEM(item, 1)));
  });
  return out;
}

// A key with a non-string value is treated like a missing key.
std::optional<std::string> get(const Dict& d, std::string_view key) {
  if (const auto* v = d.if_contains(key); v && v->is_string())
    return std::string(v->get_string().data(), v->get_string().size());
  return std::nullopt;
}

// The main key wins when both are present: {"text": "a", "value": "b"} gives "a". An empty string
// counts as present, so it does not fall back to the alias.
std::optional<std::string> get_either(const Dict& d, std::string_view key, std::string_view alias) {
  if (auto v = get(d, key)) return v;
  return get(d, alias);
}

bool is_url(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

// Turns one dataset dictionary into a fragment, or returns a message naming the missing field.
// Only text and image accept `value` as an alias; keys that a type does not use are ignored.
wire::Result<TurnContentFragment, std::string> dataset_fragment(const Dict& d) {
  using F = TurnContentFragment;
  auto type = get(d, "type");
  if (!type) return wire::unexpected(std::string("type field is required"));
  if (*type == "text") {
    auto text = get_either(d, "text", "value");
    if (!text) return wire::unexpected(std::string("text or value field is required"));
    return F::text(std::move(*text));
  }
  if (*type == "image") {
    auto url = get_either(d, "url", "value");
    if (!url) return wire::unexpected(std::string("url or value field is required for image"));
    // Can block on a download when given a URL, which is why `run_build` looks for URLs before
    // choosing where to build.
    auto image = ostrelin_shared::utils::image_utils::image_from_string(*url);
    if (!image) return wire::unexpected("Failed to load image: " + image.error().message());
    return F::image(std::move(*image));
  }
  if (*type == "reasoning") {
    auto text = get(d, "text");
    if (!text) return wire::unexpected(std::string("text field is required for reasoning"));
    return F::reasoning(std::move(*text));
  }
  if (*type == "function_call") {
    // A function call without an id gets an empty string, while the tool response below keeps a
    // missing id as nullopt.
    std::string call_id = get(d, "call_id").value_or("");
    auto name = get(d, "name");
    if (!name) return wire::unexpected(std::string("name field is required for function_call"));
    auto arguments = get(d, "arguments");
    if (!arguments)
      return wire::unexpected(std::string("arguments field is required for function_call"));
    return F::function_call(std::move(call_id), std::move(*name), std::move(*arguments));
  }
  if (*type == "tool_response") {
    auto call_id = get(d, "call_id");
    auto content = get(d, "content");
    if (!content)
      return wire::unexpected(std::string("content field is required for tool_response"));
    return F::tool_response(std::move(call_id), std::move(*content));
  }
  return wire::unexpected("Unknown fragment type: " + *type);
}

BuildResult build_dataset(const std::vector<RawTurn>& raw) {
  Turns out;
  out.reserve(raw.size());
  for (const auto& r : raw) {
    if (r.text) {
      out.push_back(Turn::new_(r.role, *r.text));
      continue;
    }
    Turn turn{r.role, {}};
    for (const auto& d : r.fragments) {
      // `get_object` requires an object; `fragment_list` guarantees that by storing nothing else
      // in the array.
      auto f = dataset_fragment(d.get_object());
      // The first bad fragment ends the build, so the result is either all turns or one error.
      if (!f) return wire::unexpected(std::move(f.error()));
      turn.content.push_back(std::move(*f));
    }
    out.push_back(std::move(turn));
  }
  return out;
}

BuildResult build_fragments(const std::vector<RawTurn>& raw) {
  Turns out;
  out.reserve(raw.size());
  for (const auto& r : raw) {
    auto turn = Turn::new_from_fragments(r.role, r.fragments);
    if (!turn) return wire::unexpected(std::move(turn.error()));
    out.push_back(std::move(*turn));
  }
  return out;
}

// Answers whether any image is given by an http or https URL, without loading anything. Other
// image strings do not count and are handled inline.
bool needs_download(const std::vector<RawTurn>& raw, bool dataset_aliases) {
  for (const auto& r : raw)
    for (const auto& v : r.fragments) {
      const Dict& d = v.get_object();
      if (get(d, "type") != std::optional<std::string>("image")) continue;
      // Must follow the lookup in `dataset_fragment`. If the alias were ignored for dataset rows,
      // an image whose URL sits under `value` would be downloaded inline and stall the event loop.
      auto url = dataset_aliases ? get_either(d, "url", "value") : get(d, "url");
      if (url && is_url(*url)) return true;
    }
  return false;
}

// Builds inline, or on the blocking pool when an image must be downloaded; `wrap` turns the
// builder's message into the error the awaiting side sees.
void run_build(coro::CompleterOf<Turns> c, std::vector<RawTurn> raw, bool dataset,
               RecipeError (*wrap)(std::string)) {
  auto build = dataset ? build_dataset : build_fragments;
  // Copies the completer, so the same closure works on both paths, whether called here or later
  // from the pool.
  auto finish = [c, wrap](BuildResult r) {
    if (r)
      c.set_value(std::move(*r));
    else
      c.set_error(wrap(std::move(r.error())));
  };
  if (!needs_download(raw, dataset)) {
    finish(build(raw));
    return;
  }
  // Installed before the work is posted, because the pool may complete the result before `post`
  // even returns.
  c.use_waker(blocking::waker());
  blocking::post([raw = std::move(raw), build, finish, c]() {
    if (c.dropped()) return;  // the awaiting side is gone: skip the download
    finish(build(raw));
  });
}

// Gives every turn the same weight whatever its role: 0.0 from `from_dataset` and 1.0 from
// `from_fragments`.
StringThreadWithMetadata make_thread(Turns&& turns, float mult, gil::Ref metadata) {
  StringThreadWithMetadata t;
  t.metadata = std::move(metadata);
  t.inner.turns.reserve(turns.size());
  for (auto& turn : turns)
    t.inner.turns.emplace_back(std::move(turn), TurnWeight{TurnWeightEnum::PerToken, mult});
  return t;
}

std::string type_name_of(py::handle o) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()));
  gil::Ref name =
      gil::Ref::steal(gil::py_call([type] { return PyObject_GetAttrString(type, "__name__"); }));
  // A failed lookup normally falls back to "unknown", but KeyboardInterrupt and SystemExit do not
  // derive from Exception and are passed on.
  if (!name && !PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
  if (!name || !PyUnicode_Check(name.get())) {
    name.reset();
    gil::clear_error();
    return "unknown";
  }
  return utf8(name.get());
}

}  // namespace

void add_builders(py::class_<StringThreadWithMetadata>& cls) {
  cls.def_static(
      "from_dataset",
      [](py::object raw_turns, py::object metadata) {
        // Only the outer shape and the roles are checked at the call. The contents are held by
        // reference, so a fragment list changed before the first await is read in its changed
        // state.
        auto pairs = role_pairs(raw_turns);
        return coro::make_coroutine<Turns>(
            "from_dataset", "StringThread.from_dataset", nullptr,
            [pairs = std::move(pairs)](coro::CompleterOf<Turns> c) {
              // Every content is classified before any turn is built.
              std::vector<RawTurn> raw;
              // Since this loop ends before `run_build`, a wrong content type in the last row is
              // reported before any image of an earlier row is fetched.
              for (const auto& [role, content] : pairs) {
                RawTurn r{role, std::nullopt, {}};
                if (PyUnicode_Check(content.get())) {
                  r.text = utf8(content.get());
                } else if (auto frags = fragment_list(content.get())) {
                  r.fragments = std::move(*frags);
                } else {
                  // Reported through the completer, so the error surfaces at the await and not at
                  // the call.
                  c.set_error(InvalidDatasetFormatError{
                      "content for role '" + role +
                      "' must be either a string or a list of fragment dicts, got type: " +
                      type_name_of(content.get())});
                  return;
                }
                raw.push_back(std::move(r));
              }
              run_build(std::move(c), std::move(raw), true, [](std::string m) {
                return RecipeError(InvalidDatasetFormatError{std::move(m)});
              });
            },
            [metadata = convert::owned(metadata)](Turns&& turns) {
              // Copies a Python reference, so this step needs the interpreter lock; it therefore
              // runs on the finished turns and not inside the pool task.
              return create_class_object(make_thread(std::move(turns), 0.0f, metadata));
            });
      },
      py::arg("raw_turns"), py::arg("metadata"), "from_dataset(raw_turns, metadata)\n--\n\n");
  cls.def_static(
      "from_fragments",
      [](py::object raw_turns, py::object metadata) {
        std::vector<RawTurn> raw;
        for (auto& [role, content] : role_pairs(raw_turns)) {
          // Unlike `from_dataset`, reads the fragments during the call, so bad content raises
          // TypeError at once and later changes to the caller's dictionaries have no effect. Plain
          // string content is refused here.
          auto frags = fragment_list(content.get());
          if (!frags)
            convert::raise_arg_error(PyExc_TypeError, "raw_turns",
                                     "expected a list of dicts of str to str");
          raw.push_back(RawTurn{std::move(role), std::nullopt, std::move(*frags)});
        }
        return coro::make_coroutine<Turns>(
            "from_fragments", "StringThread.from_fragments", nullptr,
            [raw = std::move(raw)](coro::CompleterOf<Turns> c) mutable {
              // Moves `raw` out of the closure, which is why the lambda is mutable and can do its
              // work only once.
              run_build(std::move(c), std::move(raw), false,
                        [](std::string m) { return RecipeError::http_error(std::move(m)); });
            },
            [metadata = convert::owned(metadata)](Turns&& turns) {
              return create_class_object(make_thread(std::move(turns), 1.0f, metadata));
            });
      },
      py::arg("raw_turns"), py::arg("metadata") = py::none(),
      "from_fragments(raw_turns, metadata=None)\n--\n\n");
}

}  // namespace corvane_client::thread
