// The requests of a training model that are not losses: the optimizer step with its step
// numbering and the reading of the worker's training logs, save, inference clones and
// tangent-driven training. Pure functions, except that the counters are shared atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrelin_shared/requests/request.hpp"
#include "wire/result.hpp"

namespace model_ops {

namespace req = ostrelin_shared::requests;

// The number of the next step (or clone), used up whatever the call's outcome.
inline std::uint64_t take_number(std::atomic<std::uint64_t>& counter) {
  return counter.fetch_add(1, std::memory_order_relaxed);
}

req::OptimStep optim_step_request(float lr, float wd, float max_grad_norm, std::uint64_t step,
                                  std::string model_tag);

// A refused step's worker messages as one text: "a, b".
std::string join_worker_messages(const std::vector<std::string>& messages);

inline constexpr std::string_view kSkippedStep = "Skipping optimizer step due to NaN gradients";
inline constexpr std::string_view kLogsNotText = "Could not parse response";

// The worker's logs text, a JSON object of metric names to numbers, as (name, value) pairs;
// a repeated name keeps its last value. Anything else fails with the text to report.
using Logs = std::vector<std::pair<std::string, float>>;
wire::Result<Logs, std::string> parse_logs(std::string_view text);

req::Save save_request(std::string_view model_name, std::string model_tag, bool inference_only,
                       std::string project, std::optional<std::string> draft_target,
                       std::optional<std::uint32_t> num_draft_steps);

// "{key}_clone_{number}".
std::string clone_tag(std::string_view key, std::uint64_t number);
req::CloneInfRequest clone_request(std::string key, std::uint64_t number);

req::TrainTangents tangents_request(
    std::string model_tag, std::vector<std::uint32_t> tokens,
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> image_patches,
    std::vector<float> tangents, std::vector<std::uint32_t> targets);

}  // namespace model_ops
