// Test-only extension: reaches the logging set-up, the provider addresses and the grader records
// from Python so their observable forms can be checked byte for byte. Built for the Python tests;
// never installed.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <boost/json/parse.hpp>

#include "corvane_client/convert.hpp"
#include "corvane_client/dto.hpp"
#include "external_models/external_models.hpp"
#include "external_models/provider_info.hpp"
#include "external_models/utils.hpp"
#include "recipe_dto/chat_dto.hpp"
#include "recipe_dto/grader_dto.hpp"
#include "shared_tracing/console.hpp"
#include "shared_tracing/event.hpp"
#include "shared_tracing/propagation.hpp"
#include "shared_tracing/tracing.hpp"

namespace py = pybind11;
namespace st = shared_tracing;

namespace {

// Runs the C++ tracing, provider and grader code on arguments from Python and hands the results
// back as plain Python values. capture works on a subscriber of its own, built from a dict instead
// of the process environment, and collects what it writes. emit_global and inject_current set up
// no subscriber or propagator themselves, so what they show depends on what was installed before.
// The grader functions build fixed sample records, so equal arguments describe equal records.
st::Level to_level(std::string_view name) {
  if (name == "trace") return st::Level::trace;
  if (name == "debug") return st::Level::debug;
  if (name == "info") return st::Level::info;
  if (name == "warn") return st::Level::warn;
  if (name == "error") return st::Level::error;
  throw py::value_error("unknown level: " + std::string(name));
}

// Field names and values outlive the events that point at them.
struct FieldStore {
  // A deque keeps references to its elements valid while it grows at the end. In a vector, growth
  // would move the strings and leave the names in earlier fields dangling.
  std::deque<std::string> names;
  std::vector<st::Field> fields;

  // Each item is (name, value) or (name, value, "display"): str is quoted text unless marked
  // display, bool, int (signed, else unsigned 64-bit) and float keep their kinds.
  explicit FieldStore(const py::list& items) {
    for (auto item : items) {
      auto tuple = item.cast<py::tuple>();
      const auto& name = names.emplace_back(tuple[0].cast<std::string>());
      py::handle v = tuple[1];
      bool display = tuple.size() > 2 && tuple[2].cast<std::string>() == "display";
      st::FieldValue value;
      // Python's bool is a subclass of int, so this test has to come before the int one; otherwise
      // True would be stored as the unsigned number 1.
      if (py::isinstance<py::bool_>(v)) {
        value = v.cast<bool>();
      } else if (py::isinstance<py::int_>(v)) {
        // The sign picks the type: -1 is stored signed, while 0 and 2^63 are stored unsigned. A
        // number below -2^63 or above 2^64-1 fits neither, and its cast throws.
        if (v.cast<py::int_>() < py::int_(0)) {
          value = v.cast<std::int64_t>();
        } else {
          value = v.cast<std::uint64_t>();
        }
      } else if (py::isinstance<py::float_>(v)) {
        value = v.cast<double>();
      } else if (display) {
        // The marker is looked at only after the bool and number tests, so ("n", 5, "display")
        // still stores an unsigned 5.
        value = st::Display{v.cast<std::string>()};
      } else {
        value = st::Text{v.cast<std::string>()};
      }
      fields.push_back({name, std::move(value)});
    }
  }
};

// Copies the dict into a map owned by the returned function, so later lookups touch no Python
// object and env need not outlive them. A name that is absent gives nullopt, while one set to ""
// gives an empty string. The transparent std::less<> lets find take a string_view directly.
st::tracing::EnvLookup dict_env(const py::dict& env) {
  std::map<std::string, std::string, std::less<>> vars;
  for (auto [k, v] : env) vars.emplace(k.cast<std::string>(), v.cast<std::string>());
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Builds the subscriber the process set-up would build for `env`, with the clock pinned at
// `micros` after the epoch, installs it for the call, and emits `events` (level, target, message,
// fields) inside the nested `spans` (name, fields), root first.
py::dict capture(const py::dict& env, const py::list& events, const py::list& spans,
                 std::int64_t micros) {
  // The sink and the diagnostics callback hold references to these two vectors, so they are
  // declared before the subscriber and outlive this function's hold on it.
  std::vector<std::string> lines;
  std::vector<std::string> diagnostics;
  st::ConsoleSubscriber::Options options;
  auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
  // Every reading gives the same instant: with micros = 1500000 each one is 1.5 seconds after the
  // epoch.
  options.clock = [at] { return at; };
  options.sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto subscriber = st::tracing::build_subscriber(
      dict_env(env), std::move(options),
      [&diagnostics](std::string_view line) { diagnostics.emplace_back(line); });
  bool ansi = subscriber->ansi();
  {
    // Locals are destroyed in reverse order: first the spans in entered, then their fields and
    // names, then this scope. Spans therefore close while the subscriber is still installed and
    // their names still exist; keep the declarations in this order.
    st::testing::ScopedSubscriber scope(subscriber);
    std::deque<std::string> span_names;
    std::deque<FieldStore> span_fields;
    struct SpanStack {  // spans close innermost first, also when an argument is refused
      std::vector<std::unique_ptr<st::Span>> open;
      // A vector's own destructor promises no order for its elements, so they are popped from the
      // back one by one.
      ~SpanStack() {
        while (!open.empty()) open.pop_back();
      }
    } entered;
    for (auto item : spans) {
      auto tuple = item.cast<py::tuple>();
      const auto& name = span_names.emplace_back(tuple[0].cast<std::string>());
      const auto& f = span_fields.emplace_back(tuple[1].cast<py::list>()).fields;
      // Span takes its fields as an initializer list; it copies the values.
      std::unique_ptr<st::Span> span;
      constexpr std::string_view kTarget = "corvane_hooks";
      // The length of an initializer list is fixed at compile time but the number of fields is
      // known only at run time, hence one case per count. A third field raises ValueError, and the
      // spans already opened are closed by SpanStack on the way out.
      switch (f.size()) {
        case 0:
          span = std::make_unique<st::Span>(st::Level::info, kTarget, name);
          break;
        case 1:
          span = std::make_unique<st::Span>(st::Level::info, kTarget, name,
                                            std::initializer_list<st::Field>{f[0]});
          break;
        case 2:
          span = std::make_unique<st::Span>(st::Level::info, kTarget, name,
                                            std::initializer_list<st::Field>{f[0], f[1]});
          break;
        default:
          throw py::value_error("at most two span fields");
      }
      // Keeps the span open past this iteration, so the next one is created inside it and the
      // events below are emitted inside them all.
      entered.open.push_back(std::move(span));
    }
    for (auto item : events) {
      auto tuple = item.cast<py::tuple>();
      auto level = to_level(tuple[0].cast<std::string>());
      auto target = tuple[1].cast<std::string>();
      auto message = tuple[2].cast<std::string>();
      // The fields may be left out: a three-item tuple gets an empty list. Level and fields are
      // converted before the filter is asked, so a malformed event raises even if it would have
      // been filtered out.
      FieldStore fields(tuple.size() > 3 ? tuple[3].cast<py::list>() : py::list());
      if (!st::enabled(level, target)) continue;
      st::emit(st::Event{level, target, message, fields.fields});
    }
  }
  // Filled in only after the block above has ended, so anything written while the spans close is
  // in lines too.
  py::dict out;
  out["lines"] = lines;
  out["diagnostics"] = diagnostics;
  out["colours"] = ansi;
  // Worked out afresh from env, not read from the subscriber built above.
  out["filter_text"] = st::tracing::filter_text(dict_env(env));
  return out;
}

// --- providers -----------------------------------------------------------------------------

std::string_view provider_tag(external_models::Providers p) {
  // There is no default case, so a compiler that checks enum switches can point out a provider
  // added without a tag. A value with no case falls through to "?".
  switch (p) {
    case external_models::Providers::Anthropic:
      return "Anthropic";
    case external_models::Providers::OpenAI:
      return "OpenAI";
    case external_models::Providers::LegacyOpenAI:
      return "LegacyOpenAI";
    case external_models::Providers::Google:
      return "Google";
  }
  return "?";
}

// Copies each text into a Python string, so the dict does not depend on info afterwards. Schemes
// keep the order in which info lists them.
py::dict info_dict(const external_models::ProviderInfo& info) {
  py::dict d;
  d["provider_name"] = std::string(info.provider_name());
  py::list schemes;
  for (auto s : info.schemes()) schemes.append(std::string(s));
  d["schemes"] = schemes;
  d["url"] = std::string(info.url().buffer());
  d["env_api_key"] = std::string(info.env_api_key());
  d["env_url"] = std::string(info.env_url());
  return d;
}

// --- graders -------------------------------------------------------------------------------

namespace gd = recipe_dto::grader_dto;
namespace cd = recipe_dto::chat_dto;

// Upper-case-looking bytes so the text form has to lower-case them.
wire::Uuid sample_uuid(std::uint8_t seed) {
  wire::Uuid u;
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    // The cast keeps the low eight bits. Seed 1 gives A1, B2, C3, D4, E5, F6, and then 0x107 wraps
    // to 07. Different seeds differ in every byte.
    u.bytes[i] = static_cast<std::uint8_t>(0xA0 + seed + i * 0x11);
  }
  return u;
}

// kind picks the alternative and variant its contents; an unknown kind raises ValueError. Remote
// ignores variant, whereas Judge and Prebuilt refuse one they do not know.
gd::GraderCorvaneConfig sample_config(std::string_view kind, std::string_view variant) {
  if (kind == "Judge") {
    gd::JudgeCorvaneConfig c{"model://judge", "judge-key", "Is it polite?", {},
                             "sys {x}",       "user {y}"};
    // "examples" adds one example with everything filled in and one with no messages and no
    // optional text; "empty" leaves the list empty. Anything else raises, including the "" that
    // grader_dict passes by default, so Judge needs an explicit variant.
    if (variant == "examples") {
      c.examples.examples.push_back(
          {sample_uuid(1),
           {{"user", "hi", boost::json::parse(R"({"tags":[1,0.5,null],"b":{"z":1,"a":2}})")},
            {"assistant", "hello", std::nullopt}},
           std::string("friendly"),
           "PASS",
           true});
      c.examples.examples.push_back({sample_uuid(2), {}, std::nullopt, "FAIL", false});
    } else if (variant != "empty") {
      throw py::value_error("unknown Judge variant");
    }
    return c;
  }
  if (kind == "Prebuilt") {
    gd::PrebuiltCorvaneConfig c{gd::PrebuiltCriteriaKey::AnswerRelevancy, "model://pre", "pre"};
    // Nothing to do here, as the key was set at construction; the branch only keeps this name from
    // reaching the throw below.
    if (variant == "AnswerRelevancy") {
    } else if (variant == "ContextRelevancy") {
      c.prebuilt_config_key = gd::PrebuiltCriteriaKey::ContextRelevancy;
    } else if (variant == "Faithfulness") {
      c.prebuilt_config_key = gd::PrebuiltCriteriaKey::Faithfulness;
    } else {
      throw py::value_error("unknown Prebuilt variant");
    }
    return c;
  }
  if (kind == "Remote") return gd::RemoteCorvaneConfig{"https://grader.example/v1", "2", "remote"};
  if (kind == "Custom") {
    // "none" leaves the record at its defaults. Any other text is stored as it stands, even an
    // empty one.
    if (variant == "none") return gd::CustomCorvaneConfig{};
    return gd::CustomCorvaneConfig{std::string(variant)};
  }
  if (kind == "Function") {
    // Here "none" leaves out the source text as well, not just the second member.
    if (variant == "none") return gd::FunctionCorvaneConfig{};
    return gd::FunctionCorvaneConfig{"def grade(x):\n    return 1.0\n", std::string(variant)};
  }
  throw py::value_error("unknown grader kind: " + std::string(kind));
}

// Seeds 3 and 4 keep the grader's ids apart from those of the Judge examples, which use 1 and 2.
py::object grader_dict(std::string_view kind, std::string_view variant) {
  gd::KestraliGrader g{sample_uuid(3), "grader-key", sample_uuid(4), "Grader name",
                       sample_config(kind, variant)};
  return corvane_client::dto::to_python(g);
}

std::vector<std::string> grader_kinds() {
  std::vector<std::string> out;
  // Default-constructs each alternative by its index and records its kind name. The comma fold
  // runs left to right, so the list follows the variant's order and grows with it. Each
  // alternative must stay default-constructible.
  auto add = [&out]<std::size_t... I>(std::index_sequence<I...>) {
    (out.emplace_back(gd::kind_name(gd::GraderCorvaneConfig(std::in_place_index<I>))), ...);
  };
  add(std::make_index_sequence<std::variant_size_v<gd::GraderCorvaneConfig>>());
  return out;
}

}  // namespace

// The name here must match the built module's file name, or Python's import will not find its init
// function.
PYBIND11_MODULE(_corvane_hooks, m) {
  // Default arguments are created once, at definition, and shared between calls; capture only
  // reads spans, so the shared empty list stays empty.
  m.def("capture", &capture, py::arg("env"), py::arg("events"), py::arg("spans") = py::list(),
        py::arg("micros") = std::int64_t{0});
  m.def("emit_global",
        [](const std::string& level, const std::string& target, const std::string& message) {
          st::event(to_level(level), target, message);
        });
  m.def("init_tracing_simple", [] { return st::tracing::init_tracing_simple(); });
  m.def(
      "inject_current",
      [](const std::string& baggage_value) {
        // A fixed sampled span context and one baggage entry, injected with the installed
        // propagator.
        namespace pr = st::propagation;
        pr::Context ctx;
        pr::SpanContext span;
        // The ids count up from 0x10 and 0x20, so a swapped or shifted byte shows in the header.
        // W3C trace context treats an id of all zeros as invalid.
        for (std::size_t i = 0; i < span.trace_id.size(); ++i) span.trace_id[i] = 0x10 + i;
        for (std::size_t i = 0; i < span.span_id.size(); ++i) span.span_id[i] = 0x20 + i;
        span.trace_flags = 1;
        ctx.span = span;
        ctx.baggage.insert("user", baggage_value);
        // inject_current is given no context, only the headers to fill, so the guard has to be
        // alive across that call.
        pr::ContextGuard guard(std::move(ctx));
        pr::HeaderMap headers;
        pr::inject_current(headers);
        return headers.entries();
      },
      py::arg("baggage_value") = "alice");

  m.def("parse_uri", [](std::string_view text) { return external_models::parse_uri(text); });
  // A refused address comes back as None rather than as an exception.
  m.def("try_from_uri", [](std::string_view text) -> std::optional<py::tuple> {
    auto r = external_models::try_from_uri(text);
    if (!r) return std::nullopt;
    return py::make_tuple(std::string(provider_tag(r->first)), r->second);
  });
  m.def("try_info_from_uri", [](std::string_view text) -> std::optional<py::tuple> {
    auto r = external_models::try_info_from_uri(text);
    if (!r) return std::nullopt;
    return py::make_tuple(info_dict(*r->first), r->second);
  });
  m.def("providers", [] {
    py::dict d;
    for (auto p : external_models::kAllProviders) {
      // The tag is the dict key, so two providers that both fell through to "?" would overwrite
      // each other.
      d[py::str(std::string(provider_tag(p)))] = info_dict(external_models::ProviderDescription(p));
    }
    return d;
  });
  m.def("or_env", [](std::optional<std::string> explicit_value, std::string_view variable) {
    // None leaves the view unset, while an empty string gives a set but empty view, so or_env can
    // tell them apart. The view borrows from explicit_value, which lives until the call returns.
    std::optional<std::string_view> view;
    if (explicit_value) view = *explicit_value;
    return external_models::utils::or_env(view, variable);
  });

  m.def("grader_kinds", &grader_kinds);
  m.def("grader_dict", &grader_dict, py::arg("kind"), py::arg("variant") = "");
  m.def(
      "chat_message_dict",
      [](std::string role, std::string content, std::optional<std::string> metadata_json) {
        cd::ChatMessage msg{std::move(role), std::move(content), std::nullopt};
        // None leaves the metadata absent, while the text "null" stores a JSON null. Malformed
        // JSON makes parse throw, which reaches Python as an exception.
        if (metadata_json) msg.metadata = boost::json::parse(*metadata_json);
        return corvane_client::convert::json_to_py(cd::to_json_value(msg));
      },
      py::arg("role"), py::arg("content"), py::arg("metadata_json") = py::none());
}
