// ModelBuilder: the immutable description of a model to spawn and of the generation defaults
// of the models spawned from it; the model-path normalisation of `CorvaneClient.model`; the
// spawn command built from a builder. Values; copies share the session bundle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "corvane_core/client_and_rt.hpp"
#include "ostrelin_shared/requests/request.hpp"

namespace corvane_core {

using ostrelin_shared::requests::GenerateParameters;
using ostrelin_shared::requests::Spawn;

inline constexpr std::uint32_t kMaxConcurrentInferenceCommands = 128;
// Ten hours: spawned models wait long for their first token by default.
inline constexpr std::uint64_t kBuilderMaxTtftMs = 36000000;

struct InferenceSettings {
  std::uint32_t kv_cache_len = 0;
  GenerateParameters create_params;
};

struct ModelBuilder {
  std::shared_ptr<ClientAndRT> client;
  std::optional<std::uint32_t> tp;
  std::string path;
  std::optional<bool> adapter_mode;
  InferenceSettings inf_info;
  bool override_with_scalar_head = false;
  std::optional<std::string> api_key;
  std::optional<std::string> extra_params;  // compact JSON object text
  std::optional<std::string> draft_model_path;
  std::optional<std::uint32_t> num_draft_steps;
  std::optional<std::string> external_model_endpoint;
  std::optional<std::uint32_t> max_seqlen;
};

// A model path as the builder keeps it: registry paths unchanged, bare names prefixed with
// "model_registry://", URLs cut to "scheme://host" with api_key and endpoint taken from the
// query.
struct ResolvedPath {
  std::string path;
  std::optional<std::string> api_key;
  std::optional<std::string> endpoint;
};
ResolvedPath resolve_model_path(std::string_view path);

ModelBuilder new_builder(std::shared_ptr<ClientAndRT> client, std::string_view path,
                         std::uint32_t kv_cache_len, std::uint32_t tokens_to_generate);

// The refusal text for a draft step count outside 1..127, or nothing.
std::optional<std::string> draft_steps_error(std::uint32_t num_draft_steps);

// Stores keyword arguments (already JSON) as the builder's extra parameters; a string
// "external_model_endpoint" member moves to the endpoint. An empty object changes nothing.
void set_extra_params(ModelBuilder& b, boost::json::object kwargs);

// The spawn command of an inference spawn (no batch size) or a training spawn.
// `provider_key` is the resolved external-provider key of an inference spawn.
Spawn spawn_command(const ModelBuilder& b, const std::string& name,
                    std::optional<std::uint32_t> train_max_batch_size,
                    std::optional<std::string> provider_key);

// The key an inference spawn sends: only for external-provider paths, the builder's key or
// the provider's environment variable.
std::optional<std::string> provider_key(const ModelBuilder& b);

}  // namespace corvane_core
