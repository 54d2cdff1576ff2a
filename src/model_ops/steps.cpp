/*
 * Fills the requests for an optimizer step, a save, an inference clone and tangent training, and
 * reads what the worker sends back. The builders move or copy their arguments into the request and
 * check none of them. Step and clone numbers arrive as plain arguments, so no function here
 * touches a counter. Only parse_logs reports a failure, returned as text that quotes the input.
 */
#include "model_ops/steps.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace model_ops {

req::OptimStep optim_step_request(float lr, float wd, float max_grad_norm, std::uint64_t step,
                                  std::string model_tag) {
  req::OptimStep r;
  r.lr = lr;
  r.wd = wd;
  r.max_grad_norm = max_grad_norm;
  r.step = step;
  r.model_tag = std::move(model_tag);
  return r;
}

std::string join_worker_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ", ";
    out += messages[i];
  }
  return out;
}

wire::Result<Logs, std::string> parse_logs(std::string_view text) {
  auto fail = [&] {
    return wire::unexpected(fmt::format(
        "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a "
        "nan?'{}'",
        text));
  };
  boost::system::error_code ec;
  // With an error code passed in, bad syntax sets ec instead of throwing. A bare NaN is not valid
  // JSON, so one such metric fails the whole text here.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return fail();
  Logs out;
  out.reserve(v.get_object().size());
  for (const auto& [key, value] : v.get_object()) {
    // One value that is not a number, such as null, rejects the whole text; pairs already gathered
    // are dropped.
    if (!value.is_number()) return fail();
    const auto f = static_cast<float>(value.to_number<double>());
    std::string name(key);
    bool replaced = false;
    for (auto& e : out) {
      if (e.first == name) {
        e.second = f;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(std::move(name), f);
  }
  return out;
}

req::Save save_request(std::string_view model_name, std::string model_tag, bool inference_only,
                       std::string project, std::optional<std::string> draft_target,
                       std::optional<std::uint32_t> num_draft_steps) {
  req::Save r;
  r.save_path = fmt::format("model_name://{}", model_name);
  r.model_tag = std::move(model_tag);
  r.inference_only = inference_only;
  r.project = std::move(project);
  r.draft_target = std::move(draft_target);
  r.num_draft_steps = num_draft_steps;
  return r;
}

std::string clone_tag(std::string_view key, std::uint64_t number) {
  return fmt::format("{}_clone_{}", key, number);
}

req::CloneInfRequest clone_request(std::string key, std::uint64_t number) {
  req::CloneInfRequest r;
  // Built while key is still intact, since the next line moves it away: "a" and 3 give target
  // "a_clone_3" and source "a".
  r.target_model_tag = clone_tag(key, number);
  r.source_model_tag = std::move(key);
  return r;
}

req::TrainTangents tangents_request(
    std::string model_tag, std::vector<std::uint32_t> tokens,
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> image_patches,
    std::vector<float> tangents, std::vector<std::uint32_t> targets) {
  req::TrainTangents r;
  r.model_tag = std::move(model_tag);
  r.prompt = std::move(tokens);
  r.image_patches.reserve(image_patches.size());
  // The non-const reference lets each byte buffer be moved into its patch.
  for (auto& [pos, bytes] : image_patches) {
    r.image_patches.emplace_back(pos, req::ImagePatch(std::move(bytes)));
  }
  r.tangents = std::move(tangents);
  r.targets = std::move(targets);
  return r;
}

}  // namespace model_ops
