/*
 * Stateless helpers around the scoring exchanges: some fill the request records, the others reduce
 * lists of per-token values to what an operation returns. Schemas collected from a turn's
 * fragments are paired with token ranges into constrained segments, which a forward request can
 * carry. On the reply side, `weighted_logprob_sum` expects a list that has already been through
 * `shift_logprobs`. Sending is left to the callers.
 */
#include "model_ops/scoring.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace model_ops {

FragmentSchemas fragment_schemas(const req::Turn& turn) {
  FragmentSchemas out;
  out.reserve(turn.content.size());
  for (const auto& f : turn.content) {
    if (const auto* s = f.get<req::TurnContentFragment::kStructuredOutput>()) {
      out.emplace_back(s->schema);
    } else {
      // Fragments without a schema still get an entry, so an index here matches the fragment's
      // index in the turn.
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::vector<ConstrainedSegment> constrained_segments_from_fragments(
    const std::vector<std::vector<wire::RangeU32>>& fragment_ranges,
    const std::vector<FragmentSchemas>& turns) {
  std::vector<ConstrainedSegment> out;
  const std::size_t n_turns = std::min(fragment_ranges.size(), turns.size());
  for (std::size_t i = 0; i < n_turns; ++i) {
    const auto& ranges = fragment_ranges[i];
    const auto& schemas = turns[i];
    // Pairs by position and ignores the surplus of the longer list. With three ranges and schemas
    // {none, S}, only the second range yields a segment.
    const std::size_t n = std::min(ranges.size(), schemas.size());
    for (std::size_t j = 0; j < n; ++j) {
      if (schemas[j]) out.emplace_back(ranges[j], req::ConstrainedDecoding{*schemas[j], "json"});
    }
  }
  return out;
}

req::Forward forward_request(std::string model_tag, std::vector<std::uint32_t> tokens,
                             std::vector<req::PositionedPatch> image_patches,
                             req::PostProcessor post_processor,
                             std::vector<ConstrainedSegment> constrained_segments) {
  req::Forward f;
  f.model_tag = std::move(model_tag);
  f.tokens = std::move(tokens);
  f.image_patches = std::move(image_patches);
  f.post_processor = post_processor;
  f.constrained_segments = std::move(constrained_segments);
  return f;
}

req::EmbeddingRequest embedding_request(std::string model_tag, std::vector<std::uint32_t> tokens) {
  req::EmbeddingRequest r;
  r.model_tag = std::move(model_tag);
  r.tokens_or_str = req::TokensOrString(std::in_place_index<0>, std::move(tokens));
  return r;
}

req::CharToTokenRewardsRequest char_to_token_rewards_request(std::string model_tag,
                                                             std::string text,
                                                             std::vector<float> char_rewards) {
  return {std::move(model_tag), std::move(text), std::move(char_rewards)};
}

std::vector<float> shift_logprobs(std::vector<float> reply) {
  // The first token has no log-probability of its own, so a reply of {-0.5, -1.2} for three tokens
  // becomes {0, -0.5, -1.2}, aligned with the tokens.
  reply.insert(reply.begin(), 0.0f);
  return reply;
}

Outcome<float> weighted_logprob_sum(const std::vector<float>& shifted,
                                    const std::vector<float>& weights) {
  const std::size_t n = weights.size();
  if (n == 0) return 0.0f;
  // Extra values are accepted and ignored. The message leaves out the added zero: 4 weights
  // against 3 shifted values reads as at least 3 expected, 2 received.
  if (shifted.size() < n) {
    return wire::unexpected(
        Failure::client(fmt::format("Expected at least {} log-probabilities for {} tokens, got {}",
                                    n - 1, n, shifted.empty() ? 0 : shifted.size() - 1)));
  }
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float product = shifted[i] * weights[i];
    sum += product;
  }
  return sum;
}

std::vector<float> positive_weight_values(const std::vector<float>& values,
                                          const std::vector<float>& weights) {
  std::vector<float> out;
  const std::size_t n = std::min(values.size(), weights.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Zero and negative weights drop their value, so the result can be shorter than the input but
    // keeps its order.
    if (weights[i] > 0.0f) out.push_back(values[i]);
  }
  return out;
}

Outcome<float> last_score(const std::vector<float>& reply) {
  if (reply.empty()) return wire::unexpected(Failure::empty_thread());
  return reply.back();
}

}  // namespace model_ops
