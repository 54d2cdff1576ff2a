// The records of the grader query: its variables and its reply, whose configuration is a union
// of five records chosen by a "__typename" member that may stand anywhere in the object.
// Plain values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kestrali_client/graphql.hpp"
#include "kestrali_client/open_enum.hpp"

namespace kestrali_client {

// Each entry of `names` stands at the index of its Kind: REMOTE is 2 in both. Other comes last and
// has no spelling, so a new kind goes before it, with its name at the same place in the array.
struct GraderTypeEnumTag {
  enum class Kind { JUDGE, PREBUILT, REMOTE, CUSTOM, FUNCTION, Other };
  static constexpr std::array<std::string_view, 5> names{"JUDGE", "PREBUILT", "REMOTE", "CUSTOM",
                                                         "FUNCTION"};
};
using GraderTypeEnum = OpenEnum<GraderTypeEnumTag>;

// Same layout as GraderTypeEnumTag: three spellings at the indexes of their kinds, and Other, at
// 3, just past the end of `names`.
struct PrebuiltCriteriaKeyTag {
  enum class Kind { FAITHFULNESS, ANSWER_RELEVANCY, CONTEXT_RELEVANCY, Other };
  static constexpr std::array<std::string_view, 3> names{"FAITHFULNESS", "ANSWER_RELEVANCY",
                                                         "CONTEXT_RELEVANCY"};
};
using PrebuiltCriteriaKey = OpenEnum<PrebuiltCriteriaKeyTag>;

namespace get_grader {

struct Variables {
  std::string id;
  std::string project;
};

// The records are declared from the leaves up, because a member held by value needs its complete
// type first.
struct GetGraderGraderGraderConfigOnJudgeConfigOutputModel {
  std::string key;
  std::string corvane_url;
};
struct GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput {
  std::string role;
  std::string content;
};
struct GetGraderGraderGraderConfigOnJudgeConfigOutputExamples {
  std::vector<GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput> input;
  std::string output;
  // The initializer matters: without it a default-initialized record would hold an indeterminate
  // bool until the reader fills it.
  bool pass = false;
  std::optional<std::string> reasoning;
};
struct GetGraderGraderGraderConfigOnJudgeConfigOutput {
  GetGraderGraderGraderConfigOnJudgeConfigOutputModel model;
  std::string criteria;
  std::string user_template;
  std::string system_template;
  std::vector<GetGraderGraderGraderConfigOnJudgeConfigOutputExamples> examples;
};
// Has the same members as the judge's model but stays a separate type, because the descriptor is
// chosen by type and carries the record's own name.
struct GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel {
  std::string key;
  std::string corvane_url;
};
// Here the criteria are an object around an enum key, {"key": "FAITHFULNESS"}, whereas the judge
// record holds its criteria as one string.
struct GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria {
  PrebuiltCriteriaKey key;
};
struct GetGraderGraderGraderConfigOnPrebuiltConfigOutput {
  GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel model;
  GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria criteria;
};
struct GetGraderGraderGraderConfigOnRemoteConfigOutput {
  std::string url;
  std::string version;
  std::string description;
};
// With a single optional member, this record can represent a configuration that says nothing
// beyond its tag.
struct GetGraderGraderGraderConfigOnCustomConfigOutput {
  std::optional<std::string> description;
};
struct GetGraderGraderGraderConfigOnFunctionConfigOutput {
  std::optional<std::string> source_code;
  std::optional<std::string> description;
};

// The alternative held is the only record of which tag was read; the tag itself is not stored. A
// default-constructed value holds the judge record.
struct GetGraderGraderGraderConfig {
  std::variant<GetGraderGraderGraderConfigOnJudgeConfigOutput,
               GetGraderGraderGraderConfigOnPrebuiltConfigOutput,
               GetGraderGraderGraderConfigOnRemoteConfigOutput,
               GetGraderGraderGraderConfigOnCustomConfigOutput,
               GetGraderGraderGraderConfigOnFunctionConfigOutput>
      value;
  // Must keep the order of the variant above, since a name's index here becomes the alternative's
  // index: "RemoteConfigOutput" is 2 and selects the third record. Adding a record means extending
  // both lists and the index sequence in the codec's read_variant.
  static constexpr std::array<std::string_view, 5> kTypenames{
      "JudgeConfigOutput", "PrebuiltConfigOutput", "RemoteConfigOutput", "CustomConfigOutput",
      "FunctionConfigOutput"};
};

// `grader_type` and `grader_config` come from separate members; the configuration's alternative is
// chosen by its own "__typename", not by the grader type.
struct GetGraderGrader {
  Id id;
  std::optional<std::string> key;
  std::string name;
  GraderTypeEnum grader_type;
  GetGraderGraderGraderConfig grader_config;
};

struct ResponseData {
  GetGraderGrader grader;
};

// ---- descriptors

constexpr auto wire_describe(wire::tag<Variables>) {
  // The descriptors pair each wire name with a member pointer. They stand in the namespace of
  // their records, where argument-dependent lookup through the tag's template argument can find
  // them.
  return wire::record<Variables>("Variables", "kestrali_client", wire::field("id", &Variables::id),
                                 wire::field("project", &Variables::project));
}
constexpr auto wire_describe(wire::tag<GetGraderGraderGraderConfigOnJudgeConfigOutputModel>) {
  using T = GetGraderGraderGraderConfigOnJudgeConfigOutputModel;
  // The wire name is camelCase while the member is snake_case. The codec's repeated-key test
  // compares with the wire name, so "corvaneUrl" is the spelling that counts.
  return wire::record<T>("GetGraderGraderGraderConfigOnJudgeConfigOutputModel", "kestrali_client",
                         wire::field("key", &T::key), wire::field("corvaneUrl", &T::corvane_url));
}
constexpr auto wire_describe(
    wire::tag<GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput>) {
  using T = GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput;
  return wire::record<T>("GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput",
                         "kestrali_client", wire::field("role", &T::role),
                         wire::field("content", &T::content));
}
constexpr auto wire_describe(wire::tag<GetGraderGraderGraderConfigOnJudgeConfigOutputExamples>) {
  using T = GetGraderGraderGraderConfigOnJudgeConfigOutputExamples;
  return wire::record<T>("GetGraderGraderGraderConfigOnJudgeConfigOutputExamples",
                         "kestrali_client", wire::field("input", &T::input),
                         wire::field("output", &T::output), wire::field("pass", &T::pass),
                         wire::field("reasoning", &T::reasoning));
}
constexpr auto wire_describe(wire::tag<GetGraderGraderGraderConfigOnJudgeConfigOutput>) {
  using T = GetGraderGraderGraderConfigOnJudgeConfigOutput;
  return wire::record<T>("GetGraderGraderGraderConfigOnJudgeConfigOutput", "kestrali_client",
                         wire::field("model", &T::model), wire::field("criteria", &T::criteria),
                         wire::field("userTemplate", &T::user_template),
                         wire::field("systemTemplate", &T::system_template),
                         wire::field("examples", &T::examples));
}
constexpr auto wire_describe(wire::tag<GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel>) {
  using T = GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel;
  return wire::record<T>("GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel",
                         "kestrali_client", wire::field("key", &T::key),
                         wire::field("corvaneUrl", &T::corvane_url));
}
constexpr auto wire_describe(wire::tag<GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria>) {
  using T = GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria;
  return wire::record<T>("GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria",
                         "kestrali_client", wire::field("key", &T::key));
}
constexpr auto wire_describe(wire::tag<GetGraderGraderGraderConfigOnPrebuiltConfigOutput>) {
  using T = GetGraderGraderGraderConfigOnPrebuiltConfigOutput;
  return wire::record<T>("GetGraderGraderGraderConfigOnPrebuiltConfigOutput", "kestrali_client",
                         wire::field("model", &T::model), wire::field("criteria", &T::criteria));
}
constexpr auto wire_describe(wire::tag<GetGraderGraderGraderConfigOnRemoteConfigOutput>) {
  using T = GetGraderGraderGraderConfigOnRemoteConfigOutput;
  return wire::record<T>("GetGraderGraderGraderConfigOnRemoteConfigOutput", "kestrali_client",
                         wire::field("url", &T::url), wire::field("version", &T::version),
                         wire::field("description", &T::description));
}
constexpr auto wire_describe(wire::tag<GetGraderGraderGraderConfigOnCustomConfigOutput>) {
  using T = GetGraderGraderGraderConfigOnCustomConfigOutput;
  return wire::record<T>("GetGraderGraderGraderConfigOnCustomConfigOutput", "kestrali_client",
                         wire::field("description", &T::description));
}
constexpr auto wire_describe(wire::tag<GetGraderGraderGraderConfigOnFunctionConfigOutput>) {
  using T = GetGraderGraderGraderConfigOnFunctionConfigOutput;
  return wire::record<T>("GetGraderGraderGraderConfigOnFunctionConfigOutput", "kestrali_client",
                         wire::field("sourceCode", &T::source_code),
                         wire::field("description", &T::description));
}
constexpr auto wire_describe(wire::tag<GetGraderGrader>) {
  using T = GetGraderGrader;
  // "graderConfig" is the one member here whose type has no record descriptor; the Codec
  // specialization at the end reads it.
  return wire::record<T>("GetGraderGrader", "kestrali_client", wire::field("id", &T::id),
                         wire::field("key", &T::key), wire::field("name", &T::name),
                         wire::field("graderType", &T::grader_type),
                         wire::field("graderConfig", &T::grader_config));
}
constexpr auto wire_describe(wire::tag<ResponseData>) {
  return wire::record<ResponseData>("ResponseData", "kestrali_client",
                                    wire::field("grader", &ResponseData::grader));
}

}  // namespace get_grader

// Bundles what the client's execute_query templates take as `Op`: the variables they accept and
// the reply type they decode, along with the operation's name and document.
struct GetGrader {
  using Variables = get_grader::Variables;
  using ResponseData = get_grader::ResponseData;
  static constexpr std::string_view kOperationName = "GetGrader";
  static std::string_view document() { return documents::kGetGrader; }
};

}  // namespace kestrali_client

namespace wire {

// The tag is found wherever it stands; the other members are held back (as parsed values) and
// then read from that tree as the record the tag names, so a fault inside them is reported at
// the union's end.
template <>
struct Codec<kestrali_client::get_grader::GetGraderGraderGraderConfig> {
  using U = kestrali_client::get_grader::GetGraderGraderGraderConfig;
  // Used in the error for a value that is neither an object nor an array.
  static constexpr std::string_view kExpected =
      "internally tagged enum GetGraderGraderGraderConfig";
  static constexpr std::string_view expecting() { return kExpected; }

  // Exact, case-sensitive match. The result doubles as the variant index, so "CustomConfigOutput"
  // gives 3 and an unknown name gives -1.
  static int find(std::string_view name) {
    for (std::size_t i = 0; i < U::kTypenames.size(); ++i)
      if (U::kTypenames[i] == name) return static_cast<int>(i);
    return -1;
  }

  static bool read_tag(JsonReader& r, int& index) {
    if (r.peek() != '"') return r.invalid_type("variant identifier");
    std::string name;
    if (!r.read_string(name)) return false;
    index = find(name);
    if (index >= 0) return true;
    // The message lists the accepted names, each in backticks and separated by commas, taken from
    // the table so that it follows any change there.
    std::string names;
    for (std::size_t i = 0; i < U::kTypenames.size(); ++i) {
      if (i) names += ", ";
      names += "`" + std::string(U::kTypenames[i]) + "`";
    }
    return r.fail("unknown variant `" + name + "`, expected one of " + names);
  }

  // The object form's members: the tag, and the rest as parsed values. A key given twice keeps
  // its last value and is remembered, as a field of the chosen record may not repeat.
  class Members final : public MemberSink {
   public:
    bool value(JsonReader& r, const std::string& key) override {
      if (key == "__typename") {
        // `index` starts at -1, so a value of 0 or more means the tag was already read. A second
        // tag fails at once, even if it repeats the same name.
        if (index >= 0) return r.fail("duplicate field `__typename`");
        return read_tag(r, index);
      }
      Json value;
      if (!Codec<Json>::read_json(r, value)) return false;
      // Has to run before the insertion, after which the key would always be found. The repeat is
      // only noted, because the tag that decides whether it matters may still be to come.
      if (rest.contains(key)) repeated.push_back(key);
      rest.insert_or_assign(key, std::move(value));
      return true;
    }

    int index = -1;
    boost::json::object rest;
    std::vector<std::string> repeated;
  };

  // Reads the held-back members into alternative `I`, with the record type and its codec fixed at
  // compile time.
  template <std::size_t I>
  static bool read_alt(JsonReader& outer, U& target, const Json& rest,
                       const std::vector<std::string>& repeated) {
    using A = std::variant_alternative_t<I, decltype(U::value)>;
    using C = detail::RecordCodec<A>;
    // A repeat counts only if the chosen record has that field on the wire. "url" given twice
    // fails for RemoteConfigOutput but passes this test for CustomConfigOutput, which has no such
    // field.
    for (const auto& key : repeated) {
      const auto& t = C::table();
      for (std::size_t f = 0; f < t.size; ++f)
        if (t.fields[f].on_wire && t.fields[f].name == key)
          return outer.fail("duplicate field `" + key + "`");
    }
    JsonReader inner(rest);
    // Replaces whatever the target held before the fields are read, so after a failure the target
    // may be partly filled and its former value is gone.
    auto& alt = target.value.template emplace<I>();
    // The inner reader has its own error state; its message is copied to the outer reader, which
    // is the one the caller looks at.
    if (!C::read_json_fields(inner, alt, fmt::format("struct {}", descriptor<A>.name)))
      return outer.fail(inner.take_error().message);
    return true;
  }

  // Turns the run-time index into a compile-time one. The index must be from 0 to 4: any other
  // value returns false without setting an error, so read_json settles the tag first.
  static bool read_variant(JsonReader& outer, U& v, int index, const Json& rest,
                           const std::vector<std::string>& repeated = {}) {
    bool ok = false;
    // The fold tries the indexes in order and stops at the match, because the comma expression
    // yields true even if the read failed; `ok` keeps the real outcome. For index 2, the first two
    // terms are false, read_alt<2> runs, and 3 and 4 are skipped.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == static_cast<int>(I) ? (ok = read_alt<I>(outer, v, rest, repeated), true)
                                           : false) ||
             ...);
    }
    (std::make_index_sequence<5>{});
    return ok;
  }

  // Accepts two forms: an object with the tag anywhere, or an array whose first element is the
  // tag. Both gather the remaining values into one Json tree and finish in read_variant.
  static bool read_json(JsonReader& r, U& v) {
    const int c = r.peek();
    if (c == '{') {
      Members members;
      if (!r.read_members(members)) return false;
      // Can be tested only after the whole object is read, since the tag may be its last member.
      if (members.index < 0) return r.fail("missing field `__typename`");
      return read_variant(r, v, members.index, Json(std::move(members.rest)), members.repeated);
    }
    if (c != '[') return r.invalid_type(kExpected);
    if (!r.enter()) return false;
    r.advance();
    // An empty array has no tag. The bracket is consumed and the level left before the failure is
    // reported, with the same message as for an object.
    if (r.peek() == ']') {
      r.advance();
      r.leave();
      return r.fail("missing field `__typename`");
    }
    int index = -1;
    if (!read_tag(r, index)) return false;
    boost::json::array rest;
    for (;;) {
      // Negative means an error, zero the end of the array, and anything else that another value
      // follows.
      const int m = r.next_member(']', "expected `,` or `]`");
      if (m < 0) return false;
      if (m == 0) break;
      Json value;
      if (!Codec<Json>::read_json(r, value)) return false;
      // Order is kept, as these values have no keys: ["RemoteConfigOutput", "a", "b", "c"] leaves
      // ["a", "b", "c"] for the record.
      rest.push_back(std::move(value));
    }
    r.advance();
    r.leave();
    // Passes no repeated keys, since an array form has none to repeat.
    return read_variant(r, v, index, Json(std::move(rest)));
  }
};

}  // namespace wire
