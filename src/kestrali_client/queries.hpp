// The records of the model, dataset, artifact and recipe queries (variables written, replies
// read) and of the chunked-upload REST bodies. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestrali_client/graphql.hpp"
#include "kestrali_client/job_progress.hpp"
#include "kestrali_client/open_enum.hpp"

namespace kestrali_client {

// Kind and names are parallel lists: from_text casts an index in names to a Kind, and text()
// indexes names by the Kind. "PREFERENCE" is found at index 3 and becomes the Kind with value 3,
// so a new kind has to go in at the same position in both.
struct DatasetKindTag {
  // Other has to stay last. Its value, 4, is one past the end of names, and text() tests for it
  // before indexing the array. A default-built DatasetKind is PROMPT, the zero value, not Other.
  enum class Kind { PROMPT, PROMPT_COMPLETION, PROMPT_COMPLETION_SCORE, PREFERENCE, Other };
  // The size is written out, so a fifth text does not compile until the 4 is raised as well.
  static constexpr std::array<std::string_view, 4> names{"PROMPT", "PROMPT_COMPLETION",
                                                         "PROMPT_COMPLETION_SCORE", "PREFERENCE"};
};
using DatasetKind = OpenEnum<DatasetKindTag>;

namespace get_model_config {
struct Variables {
  std::string id_or_key;
};
struct GetModelConfigModelComputeConfig {
  // Without the initialisers a default-built record would hold indeterminate numbers.
  std::int64_t tp = 0;
  std::int64_t max_seq_len = 0;
  std::int64_t kv_cache_len = 0;
};
struct GetModelConfigModelExternalProviderData {
  std::string provider;
  // Held as plain text, unlike the wire::Json members of the artifact and recipe records, so any
  // structure inside it is left for the user of the record to parse.
  std::optional<std::string> extra_params;
};
struct GetModelConfigModel {
  Id id;
  std::string key;
  std::string corvane_url;
  // This record and the next are independent optionals: either, both or neither may be set, so
  // test each before reading through it.
  std::optional<GetModelConfigModelComputeConfig> compute_config;
  std::optional<GetModelConfigModelExternalProviderData> external_provider_data;
};
struct ResponseData {
  // Empty stands for a reply that carries no model, so callers have to test it before use. The
  // other three ResponseData records follow the same pattern.
  std::optional<GetModelConfigModel> model;
};
}  // namespace get_model_config

namespace get_dataset {
struct Variables {
  std::string id_or_key;
  std::string project;
};
struct GetDatasetDataset {
  Id id;
  // Optional here, though GetModelConfigModel has a plain key; code cannot count on it to name the
  // dataset, while id is a plain member.
  std::optional<std::string> key;
  std::string name;
  // A kind text outside the four names is kept as Other with its text, so a switch over this value
  // needs a branch for it.
  DatasetKind kind;
  std::string download_url;
};
struct ResponseData {
  std::optional<GetDatasetDataset> dataset;
};
}  // namespace get_dataset

namespace get_artifact {
struct Variables {
  std::string project;
  Id id;
};
struct GetArtifactArtifact {
  Id id;
  Id job_id;
  JobArtifactKind kind;
  wire::Json metadata;
  // Optional here and in the recipe record, but a plain string in GetDatasetDataset, so code
  // shared by the three has to handle the empty case.
  std::optional<std::string> download_url;
};
struct ResponseData {
  std::optional<GetArtifactArtifact> artifact;
};
}  // namespace get_artifact

namespace get_recipe {
struct Variables {
  std::string project;
  std::string id_or_key;
};
struct GetRecipeCustomRecipe {
  Id id;
  std::optional<std::string> key;
  std::string name;
  wire::Json json_schema;
  std::optional<std::string> download_url;
};
struct ResponseData {
  std::optional<GetRecipeCustomRecipe> custom_recipe;
};
}  // namespace get_recipe

namespace rest_types {
struct InitChunkedUploadRequest {
  std::string content_type;
  // An absent value is distinct from a present one that holds JSON null, which is why the Json is
  // wrapped in an optional.
  std::optional<wire::Json> metadata;
  std::uint64_t total_parts_count = 0;
};
struct InitChunkedUploadResponse {
  // The abort request has a session_id of the same string type, so the value can be passed on
  // unchanged.
  std::string session_id;
};
struct AbortChunkedUploadRequest {
  std::string session_id;
};
}  // namespace rest_types

// Ties together the variables, reply, name and text of one operation, so that generic code can
// take this single type as a template argument. Its members are types and static members, so no
// object of it is needed. The three structs below have the same shape, and a new operation needs
// the same four members.
struct GetModelConfig {
  using Variables = get_model_config::Variables;
  using ResponseData = get_model_config::ResponseData;
  // GraphQL picks an operation by this name, so it has to match the one written in the document
  // text, including case.
  static constexpr std::string_view kOperationName = "GetModelConfig";
  static std::string_view document() { return documents::kGetModelConfig; }
};
struct GetDataset {
  using Variables = get_dataset::Variables;
  using ResponseData = get_dataset::ResponseData;
  static constexpr std::string_view kOperationName = "GetDataset";
  static std::string_view document() { return documents::kGetDataset; }
};
struct GetArtifact {
  using Variables = get_artifact::Variables;
  using ResponseData = get_artifact::ResponseData;
  static constexpr std::string_view kOperationName = "GetArtifact";
  static std::string_view document() { return documents::kGetArtifact; }
};
struct GetRecipe {
  using Variables = get_recipe::Variables;
  using ResponseData = get_recipe::ResponseData;
  static constexpr std::string_view kOperationName = "GetRecipe";
  static std::string_view document() { return documents::kGetRecipe; }
};

// ---- descriptors

namespace get_model_config {
// Each overload sits in the namespace of its record, so argument-dependent lookup can find it
// through the type inside wire::tag. That also keeps the four Variables and four ResponseData
// types apart although their names are the same. Moving an overload to another namespace would
// hide it from that lookup.
constexpr auto wire_describe(wire::tag<Variables>) {
  return wire::record<Variables>("Variables", "kestrali_client",
                                 wire::field("idOrKey", &Variables::id_or_key));
}
constexpr auto wire_describe(wire::tag<GetModelConfigModelComputeConfig>) {
  using T = GetModelConfigModelComputeConfig;
  // The quoted names are the JSON keys and the member pointers say where each value lives.
  // Renaming max_seq_len in C++ leaves "maxSeqLen" as it is, while changing the quoted text
  // changes the wire format.
  return wire::record<T>("GetModelConfigModelComputeConfig", "kestrali_client",
                         wire::field("tp", &T::tp), wire::field("maxSeqLen", &T::max_seq_len),
                         wire::field("kvCacheLen", &T::kv_cache_len));
}
constexpr auto wire_describe(wire::tag<GetModelConfigModelExternalProviderData>) {
  using T = GetModelConfigModelExternalProviderData;
  return wire::record<T>("GetModelConfigModelExternalProviderData", "kestrali_client",
                         wire::field("provider", &T::provider),
                         wire::field("extraParams", &T::extra_params));
}
constexpr auto wire_describe(wire::tag<GetModelConfigModel>) {
  using T = GetModelConfigModel;
  return wire::record<T>("GetModelConfigModel", "kestrali_client", wire::field("id", &T::id),
                         wire::field("key", &T::key), wire::field("corvaneUrl", &T::corvane_url),
                         wire::field("computeConfig", &T::compute_config),
                         wire::field("externalProviderData", &T::external_provider_data));
}
constexpr auto wire_describe(wire::tag<ResponseData>) {
  // The record name is given without its namespace, so the four ResponseData descriptors all carry
  // the same name text.
  return wire::record<ResponseData>("ResponseData", "kestrali_client",
                                    wire::field("model", &ResponseData::model));
}
}  // namespace get_model_config

namespace get_dataset {
constexpr auto wire_describe(wire::tag<Variables>) {
  return wire::record<Variables>("Variables", "kestrali_client",
                                 wire::field("idOrKey", &Variables::id_or_key),
                                 wire::field("project", &Variables::project));
}
constexpr auto wire_describe(wire::tag<GetDatasetDataset>) {
  using T = GetDatasetDataset;
  return wire::record<T>("GetDatasetDataset", "kestrali_client", wire::field("id", &T::id),
                         wire::field("key", &T::key), wire::field("name", &T::name),
                         wire::field("kind", &T::kind),
                         wire::field("downloadUrl", &T::download_url));
}
constexpr auto wire_describe(wire::tag<ResponseData>) {
  return wire::record<ResponseData>("ResponseData", "kestrali_client",
                                    wire::field("dataset", &ResponseData::dataset));
}
}  // namespace get_dataset

namespace get_artifact {
constexpr auto wire_describe(wire::tag<Variables>) {
  // Fields are listed in declaration order, here and in the other descriptors; keep the two in
  // step when adding one.
  return wire::record<Variables>("Variables", "kestrali_client",
                                 wire::field("project", &Variables::project),
                                 wire::field("id", &Variables::id));
}
constexpr auto wire_describe(wire::tag<GetArtifactArtifact>) {
  using T = GetArtifactArtifact;
  return wire::record<T>("GetArtifactArtifact", "kestrali_client", wire::field("id", &T::id),
                         wire::field("jobId", &T::job_id), wire::field("kind", &T::kind),
                         wire::field("metadata", &T::metadata),
                         wire::field("downloadUrl", &T::download_url));
}
constexpr auto wire_describe(wire::tag<ResponseData>) {
  return wire::record<ResponseData>("ResponseData", "kestrali_client",
                                    wire::field("artifact", &ResponseData::artifact));
}
}  // namespace get_artifact

namespace get_recipe {
constexpr auto wire_describe(wire::tag<Variables>) {
  return wire::record<Variables>("Variables", "kestrali_client",
                                 wire::field("project", &Variables::project),
                                 wire::field("idOrKey", &Variables::id_or_key));
}
constexpr auto wire_describe(wire::tag<GetRecipeCustomRecipe>) {
  using T = GetRecipeCustomRecipe;
  return wire::record<T>("GetRecipeCustomRecipe", "kestrali_client", wire::field("id", &T::id),
                         wire::field("key", &T::key), wire::field("name", &T::name),
                         wire::field("jsonSchema", &T::json_schema),
                         wire::field("downloadUrl", &T::download_url));
}
constexpr auto wire_describe(wire::tag<ResponseData>) {
  return wire::record<ResponseData>("ResponseData", "kestrali_client",
                                    wire::field("customRecipe", &ResponseData::custom_recipe));
}
}  // namespace get_recipe

namespace rest_types {
constexpr auto wire_describe(wire::tag<InitChunkedUploadRequest>) {
  using T = InitChunkedUploadRequest;
  // The REST bodies use snake_case keys, while the GraphQL records above use camelCase, so a key
  // style cannot be copied from one group to the other.
  return wire::record<T>("InitChunkedUploadRequest", "kestrali_client",
                         wire::field("content_type", &T::content_type),
                         wire::field("metadata", &T::metadata),
                         wire::field("total_parts_count", &T::total_parts_count));
}
constexpr auto wire_describe(wire::tag<InitChunkedUploadResponse>) {
  return wire::record<InitChunkedUploadResponse>(
      "InitChunkedUploadResponse", "kestrali_client",
      wire::field("session_id", &InitChunkedUploadResponse::session_id));
}
constexpr auto wire_describe(wire::tag<AbortChunkedUploadRequest>) {
  return wire::record<AbortChunkedUploadRequest>(
      "AbortChunkedUploadRequest", "kestrali_client",
      wire::field("session_id", &AbortChunkedUploadRequest::session_id));
}
}  // namespace rest_types

}  // namespace kestrali_client
