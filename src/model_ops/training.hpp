// The training requests of a model: the losses' names and arguments, the spreading of
// per-token values over a thread's loss mask, the one-position shift, the last-turn
// reweighting and the layout of one or two samples in a TrainRequest. Pure functions of their
// arguments; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model_ops/failure.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "ostrelin_shared/responses/response.hpp"

namespace model_ops {

namespace req = ostrelin_shared::requests;

inline constexpr std::string_view kCrossEntropyLoss = "kestrali.loss/cross_entropy_loss";
inline constexpr std::string_view kPpoLoss = "kestrali.loss/ppo_loss";
inline constexpr std::string_view kGrpoLoss = "kestrali.loss/grpo_loss";
inline constexpr std::string_view kGspoLoss = "kestrali.loss/gspo_loss";
inline constexpr std::string_view kTrustRegionMseLoss = "kestrali.loss/tr_mse_loss";
inline constexpr std::string_view kMsePerTokenLoss = "kestrali.loss/mse_loss_no_mask";
inline constexpr std::string_view kMseLoss = "kestrali.loss/mse_loss";
inline constexpr std::string_view kRankingLoss = "kestrali.loss/ranking_loss";
inline constexpr std::string_view kDpoLoss = "kestrali.loss/dpo_loss";

// A loss's named arguments, in the order the loss lists them.
using LossArgs = std::vector<std::pair<std::string, req::LossArg>>;

req::LossArg floats_arg(std::vector<float> values);
req::LossArg ints_arg(std::vector<std::uint32_t> values);
req::LossArg float_arg(float value);

// A serialized thread as the losses read it: the tokens, the image patches and one weight per
// token (the loss mask).
struct Sample {
  std::vector<std::uint32_t> tokens;
  std::vector<req::PositionedPatch> image_patches;
  std::vector<float> weights;

  static Sample from(ostrelin_shared::responses::SerializedThread s);
};

// Places the values, in order, at the positions whose weight compares unequal to 0.0 (NaN
// takes a value, -0.0 does not); zeros elsewhere. Too few or too many values: kMaskMismatch.
Outcome<std::vector<float>> weight_match(std::vector<float> values,
                                         const std::vector<float>& weights);

// Drops the first element; an empty list is the empty-thread error.
Outcome<std::vector<float>> shift_one(std::vector<float> values);

// Every turn but the last keeps its flavour with multiplier 0.0; the last becomes
// {LastToken, 1.0}. No turns: unchanged.
void reweight_last_turn(std::vector<req::WeightedTurn>& turns);

// Number of weights greater than 0.0 (negative and NaN weights are not counted).
std::uint32_t count_positive(const std::vector<float>& weights);

// One sample: cum_lens [0, number of tokens], no adapter.
req::TrainRequest train_request(std::string model_tag, std::vector<std::uint32_t> tokens,
                                std::vector<req::PositionedPatch> image_patches,
                                std::vector<float> loss_target, LossArgs loss_args,
                                std::string_view loss_name);

// Two samples end to end, no image patches, cum_lens [0, first, first + second].
req::TrainRequest two_sample_request(std::string model_tag, std::vector<std::uint32_t> first_tokens,
                                     std::vector<std::uint32_t> second_tokens,
                                     std::vector<float> first_weights,
                                     std::vector<float> second_weights, LossArgs loss_args,
                                     std::string_view loss_name);

// The single-thread losses with their caller-given arguments.
namespace loss {
struct LanguageModelling {};
struct Ppo {
  std::vector<float> trajectory_logprobs, advantages;
  float clip_range = 0.0f;
};
struct Grpo {
  std::vector<float> trajectory_logprobs, reference_logprobs, advantages;
  float clip_range = 0.0f, kl_beta = 0.0f;
};
struct Gspo {
  std::vector<float> trajectory_logprobs, reference_logprobs, advantage;
  float left_clip = 0.0f, right_clip = 0.0f, kl_beta = 0.0f;
};
struct TrustRegionMse {
  std::vector<float> targets, clip_center;
  float clip_range = 0.0f;
};
struct MsePerToken {
  std::vector<float> targets;
};
// Trains on the last-turn reweighted thread (see reweight_last_turn).
struct Mse {
  float target = 0.0f;
};
}  // namespace loss

using SingleLoss = std::variant<loss::LanguageModelling, loss::Ppo, loss::Grpo, loss::Gspo,
                                loss::TrustRegionMse, loss::MsePerToken, loss::Mse>;

std::string_view loss_name(const SingleLoss& loss);

// The request of a single-thread loss on its serialized thread, or the mask failure.
Outcome<req::TrainRequest> single_loss_request(std::string model_tag, Sample sample,
                                               SingleLoss loss);

// Paired samples are sent negative first. Samples with image patches are refused.
Outcome<req::TrainRequest> ranking_request(std::string model_tag, Sample pos, Sample neg);
Outcome<req::TrainRequest> dpo_request(std::string model_tag, Sample pos, Sample neg,
                                       float ref_logprobs_pos, float ref_logprobs_neg, float beta);

}  // namespace model_ops
