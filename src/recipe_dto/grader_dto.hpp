// Grader records handed to Python: the grader, its configuration (one record per kind) and
// judge examples. They are only ever turned into dictionaries, built here as insertion-ordered
// JSON objects: keys in field order, a configuration's "type" first, UUIDs as lower-case
// hyphenated text. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "recipe_dto/chat_dto.hpp"
#include "wire/types.hpp"

namespace recipe_dto::grader_dto {

enum class PrebuiltCriteriaKey : std::uint8_t { AnswerRelevancy, ContextRelevancy, Faithfulness };

// "AnswerRelevancy", "ContextRelevancy", "Faithfulness".
std::string_view name(PrebuiltCriteriaKey key);

struct JudgeExample {
  wire::Uuid id;
  std::vector<chat_dto::ChatMessage> input;
  std::optional<std::string> reasoning;
  std::string output;
  bool pass = false;

  friend bool operator==(const JudgeExample&, const JudgeExample&) = default;
};

// Becomes a plain list of the examples; the wrapper leaves no trace.
struct JudgeExampleJSONList {
  std::vector<JudgeExample> examples;

  friend bool operator==(const JudgeExampleJSONList&, const JudgeExampleJSONList&) = default;
};

struct JudgeCorvaneConfig {
  std::string model_uri;
  std::string model_key;
  std::string criteria;
  JudgeExampleJSONList examples;
  std::string system_template;
  std::string user_template;

  friend bool operator==(const JudgeCorvaneConfig&, const JudgeCorvaneConfig&) = default;
};

struct PrebuiltCorvaneConfig {
  PrebuiltCriteriaKey prebuilt_config_key = PrebuiltCriteriaKey::AnswerRelevancy;
  std::string model_uri;
  std::string model_key;

  friend bool operator==(const PrebuiltCorvaneConfig&, const PrebuiltCorvaneConfig&) = default;
};

struct RemoteCorvaneConfig {
  std::string url;
  std::string version;
  std::string description;

  friend bool operator==(const RemoteCorvaneConfig&, const RemoteCorvaneConfig&) = default;
};

struct CustomCorvaneConfig {
  std::optional<std::string> description;

  friend bool operator==(const CustomCorvaneConfig&, const CustomCorvaneConfig&) = default;
};

struct FunctionCorvaneConfig {
  std::optional<std::string> source_code;
  std::optional<std::string> description;

  friend bool operator==(const FunctionCorvaneConfig&, const FunctionCorvaneConfig&) = default;
};

// The kinds in declaration order; `kind_name` gives each one's "type" value.
using GraderCorvaneConfig =
    std::variant<JudgeCorvaneConfig, PrebuiltCorvaneConfig, RemoteCorvaneConfig,
                 CustomCorvaneConfig, FunctionCorvaneConfig>;

// "Judge", "Prebuilt", "Remote", "Custom", "Function".
std::string_view kind_name(const GraderCorvaneConfig& config);

struct KestraliGrader {
  wire::Uuid grader_id;
  std::string key;
  wire::Uuid metric_id;
  std::string name;
  GraderCorvaneConfig config;

  friend bool operator==(const KestraliGrader&, const KestraliGrader&) = default;
};

boost::json::value to_json_value(const KestraliGrader& grader);
boost::json::value to_json_value(const GraderCorvaneConfig& config);
boost::json::value to_json_value(const JudgeExample& example);

}  // namespace recipe_dto::grader_dto
