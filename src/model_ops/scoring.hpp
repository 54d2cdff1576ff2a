// The reading operations of a model (log-probabilities, scores, embeddings, per-token
// rewards): the requests they send and the reductions of the per-token replies. Pure
// functions of their arguments; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model_ops/failure.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "ostrelin_shared/responses/response.hpp"

namespace model_ops {

namespace req = ostrelin_shared::requests;

using ConstrainedSegment = std::pair<wire::RangeU32, req::ConstrainedDecoding>;

// The schema of each StructuredOutput fragment of one turn (nothing for other fragments),
// kept before the turns are handed to serialization.
using FragmentSchemas = std::vector<std::optional<std::string>>;
FragmentSchemas fragment_schemas(const req::Turn& turn);

// One segment per StructuredOutput fragment, paired by position with the serialized thread's
// fragment ranges; turns and fragments beyond the shorter list are ignored.
std::vector<ConstrainedSegment> constrained_segments_from_fragments(
    const std::vector<std::vector<wire::RangeU32>>& fragment_ranges,
    const std::vector<FragmentSchemas>& turns);

req::Forward forward_request(std::string model_tag, std::vector<std::uint32_t> tokens,
                             std::vector<req::PositionedPatch> image_patches,
                             req::PostProcessor post_processor,
                             std::vector<ConstrainedSegment> constrained_segments = {});

req::EmbeddingRequest embedding_request(std::string model_tag, std::vector<std::uint32_t> tokens);

req::CharToTokenRewardsRequest char_to_token_rewards_request(std::string model_tag,
                                                             std::string text,
                                                             std::vector<float> char_rewards);

// A log-probability reply covers tokens 1..n-1; a leading 0.0 stands for token 0, so
// position i of the result belongs to token i.
std::vector<float> shift_logprobs(std::vector<float> reply);

// Sum of shifted[i] * weights[i] over every weight, in 32-bit floats and in token order.
// No weights sum to 0.0; a reply that covers fewer tokens than there are weights fails.
Outcome<float> weighted_logprob_sum(const std::vector<float>& shifted,
                                    const std::vector<float>& weights);

// The values whose weight is greater than 0.0, over the common length, in token order.
std::vector<float> positive_weight_values(const std::vector<float>& values,
                                          const std::vector<float>& weights);

// The last value of a score reply; an empty reply is the empty-thread error.
Outcome<float> last_score(const std::vector<float>& reply);

}  // namespace model_ops
