/*
 * Turns grader records into nested JSON. A grader embeds its configuration, whose variant is
 * visited to pick the add_fields overload for the kind held; a judge configuration in turn
 * converts its examples, and each example its chat messages. Insertion order is the output order,
 * so the order of the emplace calls matters.
 */
#include "recipe_dto/grader_dto.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "wire/uuid.hpp"

namespace recipe_dto::grader_dto {
namespace {

namespace json = boost::json;

// An absent text still yields a value, so its key stays present with null; an empty string stays
// "" and is distinct from that.
json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::value uuid_text(const wire::Uuid& id) {
  return json::value(wire::to_string(id));
}

// Unwraps the list into a bare array in stored order; no examples gives [].
json::array to_list(const JudgeExampleJSONList& list) {
  json::array out;
  out.reserve(list.examples.size());
  for (const auto& e : list.examples) out.push_back(to_json_value(e));
  return out;
}

// Each kind adds its fields, in declaration order, after "type".
void add_fields(json::object& out, const JudgeCorvaneConfig& c) {
  out.emplace("model_uri", c.model_uri);
  out.emplace("model_key", c.model_key);
  out.emplace("criteria", c.criteria);
  out.emplace("examples", to_list(c.examples));
  out.emplace("system_template", c.system_template);
  out.emplace("user_template", c.user_template);
}

void add_fields(json::object& out, const PrebuiltCorvaneConfig& c) {
  // Written as the key's text, not its enumeration number.
  out.emplace("prebuilt_config_key", name(c.prebuilt_config_key));
  out.emplace("model_uri", c.model_uri);
  out.emplace("model_key", c.model_key);
}

void add_fields(json::object& out, const RemoteCorvaneConfig& c) {
  out.emplace("url", c.url);
  out.emplace("version", c.version);
  out.emplace("description", c.description);
}

void add_fields(json::object& out, const CustomCorvaneConfig& c) {
  out.emplace("description", optional_text(c.description));
}

void add_fields(json::object& out, const FunctionCorvaneConfig& c) {
  out.emplace("source_code", optional_text(c.source_code));
  out.emplace("description", optional_text(c.description));
}

}  // namespace

std::string_view name(PrebuiltCriteriaKey key) {
  switch (key) {
    case PrebuiltCriteriaKey::AnswerRelevancy:
      return "AnswerRelevancy";
    case PrebuiltCriteriaKey::ContextRelevancy:
      return "ContextRelevancy";
    case PrebuiltCriteriaKey::Faithfulness:
      return "Faithfulness";
  }
  return "AnswerRelevancy";  // unreachable: the enumeration is closed
}

std::string_view kind_name(const GraderCorvaneConfig& config) {
  // Indexed by the variant's position, so the order must match its alternatives: a
  // RemoteCorvaneConfig has index 2 and gives "Remote". The assertion below compares only the
  // counts, so reordering either side alone would still compile and mislabel kinds.
  static constexpr std::string_view kNames[] = {"Judge", "Prebuilt", "Remote", "Custom",
                                                "Function"};
  static_assert(std::size(kNames) == std::variant_size_v<GraderCorvaneConfig>);
  return kNames[config.index()];
}

json::value to_json_value(const GraderCorvaneConfig& config) {
  json::object out;
  out.emplace("type", kind_name(config));
  // Overload resolution happens per alternative at compile time: a new kind without its own
  // add_fields does not build. "type" is already in place here, which keeps it first.
  std::visit([&](const auto& kind) { add_fields(out, kind); }, config);
  return out;
}

json::value to_json_value(const JudgeExample& example) {
  json::object out;
  out.reserve(5);
  out.emplace("id", uuid_text(example.id));
  json::array input;
  input.reserve(example.input.size());
  // Messages keep their order, and an empty conversation becomes [] rather than null.
  for (const auto& m : example.input) input.push_back(chat_dto::to_json_value(m));
  out.emplace("input", std::move(input));
  out.emplace("reasoning", optional_text(example.reasoning));
  out.emplace("output", example.output);
  out.emplace("pass", example.pass);
  return out;
}

json::value to_json_value(const KestraliGrader& grader) {
  json::object out;
  out.reserve(5);
  out.emplace("grader_id", uuid_text(grader.grader_id));
  out.emplace("key", grader.key);
  out.emplace("metric_id", uuid_text(grader.metric_id));
  out.emplace("name", grader.name);
  // Selects the configuration overload, so the result nests as an object under "config" with its
  // own "type".
  out.emplace("config", to_json_value(grader.config));
  return out;
}

}  // namespace recipe_dto::grader_dto
