/*
 * Turns serialized samples and loss arguments into train requests. For a single-thread loss,
 * single_loss_request picks the name and passes the weights to the prepare overload of that loss,
 * which spreads per-token values over the mask, shifts them where the loss needs it and returns
 * the loss target with the named arguments; train_request then lays out the result. Paired losses
 * skip prepare: they refuse image patches and join both samples in two_sample_request. Failures
 * travel back as values, and the first one ends the work.
 */
#include "model_ops/training.hpp"

namespace model_ops {

// The three helpers choose the LossArg alternative by index, so they depend on its order: 0 float
// array, 1 integer array, 2 single float.
req::LossArg floats_arg(std::vector<float> values) {
  return req::LossArg(std::in_place_index<0>, req::FloatArray{std::move(values)});
}
req::LossArg ints_arg(std::vector<std::uint32_t> values) {
  return req::LossArg(std::in_place_index<1>, req::IntArray{std::move(values)});
}
req::LossArg float_arg(float value) {
  return req::LossArg(std::in_place_index<2>, value);
}

Sample Sample::from(ostrelin_shared::responses::SerializedThread s) {
  auto [tokens, patches, weights] = std::move(s).into_parts();
  return {std::move(tokens), std::move(patches), std::move(weights)};
}

// Walks the mask with j while i counts the values used. Weights {0, 1, 0, 1} with values {5, 7}
// give {0, 5, 0, 7}. An empty mask with no values succeeds with an empty result.
Outcome<std::vector<float>> weight_match(std::vector<float> values,
                                         const std::vector<float>& weights) {
  std::vector<float> out(weights.size(), 0.0f);
  std::size_t i = 0;
  for (std::size_t j = 0; j < weights.size(); ++j) {
    if (weights[j] != 0.0f) {
      if (i == values.size()) return wire::unexpected(Failure::client(kMaskMismatch));
      out[j] = values[i++];
    }
  }
  // Values left over mean the mask had fewer nonzero weights than the caller gave values.
  if (i != values.size()) return wire::unexpected(Failure::client(kMaskMismatch));
  return out;
}

Outcome<std::vector<float>> shift_one(std::vector<float> values) {
  if (values.empty()) return wire::unexpected(Failure::empty_thread());
  // Entry i now belongs to token i + 1, and the list is one shorter than the tokens. A single
  // entry leaves an empty list, which is not an error.
  values.erase(values.begin());
  return values;
}

void reweight_last_turn(std::vector<req::WeightedTurn>& turns) {
  if (turns.empty()) return;
  // Written as i + 1 < size so that the last turn is left out; only mult changes, and the turn's
  // flavour stays.
  for (std::size_t i = 0; i + 1 < turns.size(); ++i) turns[i].second.mult = 0.0f;
  turns.back().second = req::TurnWeight{req::TurnWeightEnum::LastToken, 1.0f};
}

std::uint32_t count_positive(const std::vector<float>& weights) {
  std::uint32_t n = 0;
  for (float w : weights) n += w > 0.0f ? 1 : 0;
  return n;
}

namespace {

wire::StringMap<req::LossArg> to_map(LossArgs args) {
  wire::StringMap<req::LossArg> m;
  m.reserve(args.size());
  // A name given twice ends with its later value.
  for (auto& [k, v] : args) m.insert_or_assign(std::move(k), std::move(v));
  return m;
}

}  // namespace

req::TrainRequest train_request(std::string model_tag, std::vector<std::uint32_t> tokens,
                                std::vector<req::PositionedPatch> image_patches,
                                std::vector<float> loss_target, LossArgs loss_args,
                                std::string_view loss_name) {
  req::TrainRequest r;
  r.model_tag = std::move(model_tag);
  // The length is read before tokens is moved below; five tokens give {0, 5}.
  r.cum_lens = {0, static_cast<std::uint32_t>(tokens.size())};
  r.tokens = std::move(tokens);
  r.image_patches = std::move(image_patches);
  r.loss_target = std::move(loss_target);
  r.loss_qualifier = std::string(loss_name);
  r.loss_args = to_map(std::move(loss_args));
  return r;
}

req::TrainRequest two_sample_request(std::string model_tag, std::vector<std::uint32_t> first_tokens,
                                     std::vector<std::uint32_t> second_tokens,
                                     std::vector<float> first_weights,
                                     std::vector<float> second_weights, LossArgs loss_args,
                                     std::string_view loss_name) {
  req::TrainRequest r;
  r.model_tag = std::move(model_tag);
  // Both lengths are taken before the first list is moved into the request. Sizes 3 and 2 give
  // cum_lens {0, 3, 5}, so the second sample occupies positions 3 and 4.
  const auto first = static_cast<std::uint32_t>(first_tokens.size());
  const auto second = static_cast<std::uint32_t>(second_tokens.size());
  r.cum_lens = {0, first, first + second};
  r.tokens = std::move(first_tokens);
  r.tokens.insert(r.tokens.end(), second_tokens.begin(), second_tokens.end());
  // The weights are joined in the same order as the tokens, but their lengths are not compared
  // with them: dpo_request passes one value in total.
  r.loss_target = std::move(first_weights);
  r.loss_target.insert(r.loss_target.end(), second_weights.begin(), second_weights.end());
  r.loss_qualifier = std::string(loss_name);
  r.loss_args = to_map(std::move(loss_args));
  return r;
}

std::string_view loss_name(const SingleLoss& loss) {
  // Indexed by the variant's alternative, so the entries must follow the order of SingleLoss. The
  // assertion below checks only the count; two swapped entries would still compile and send the
  // wrong name.
  static constexpr std::string_view names[] = {
      kCrossEntropyLoss,   kPpoLoss,         kGrpoLoss, kGspoLoss,
      kTrustRegionMseLoss, kMsePerTokenLoss, kMseLoss};
  static_assert(std::size(names) == std::variant_size_v<SingleLoss>);
  return names[loss.index()];
}

namespace {

// Matches each vector against the mask, in order; the first mismatch ends it.
template <class... V>
Outcome<std::vector<std::vector<float>>> match_all(const std::vector<float>& weights,
                                                   V&&... values) {
  std::vector<std::vector<float>> out;
  // The arguments are named vectors of the caller and are emptied here. Results keep the argument
  // order, which callers rely on when they index them.
  for (auto* v : {&values...}) {
    auto m = weight_match(std::move(*v), weights);
    if (!m) return wire::unexpected(std::move(m).error());
    out.push_back(std::move(*m));
  }
  return out;
}

// Shifts the weights and every matched vector by one position.
Outcome<std::vector<std::vector<float>>> shift_all(std::vector<float>& weights,
                                                   std::vector<std::vector<float>> matched) {
  // Weights are replaced in place, so after success the caller's own variable holds the shifted
  // mask. An empty mask that matched no values is caught here.
  auto w = shift_one(std::move(weights));
  if (!w) return wire::unexpected(std::move(w).error());
  weights = std::move(*w);
  for (auto& m : matched) m.erase(m.begin());  // same length as the weights, so never empty
  return matched;
}

// What a prepare overload hands to train_request: the weights to send, shifted or not, and the
// loss's arguments.
struct Prepared {
  std::vector<float> loss_target;
  LossArgs args;
};

Outcome<Prepared> prepare(std::vector<float> weights, loss::LanguageModelling) {
  auto w = shift_one(std::move(weights));
  if (!w) return wire::unexpected(std::move(w).error());
  return Prepared{std::move(*w), {}};
}

// Matching must come before the shift, because a nonzero weight on token 0 also consumes a value.
// Weights {1, 1} with values {a, b} match fully and then shift to {1} and {b}; shifting first
// would leave a value over and fail.
Outcome<Prepared> prepare(std::vector<float> weights, loss::Ppo l) {
  auto m = match_all(weights, l.trajectory_logprobs, l.advantages);
  if (!m) return wire::unexpected(std::move(m).error());
  auto s = shift_all(weights, std::move(*m));
  if (!s) return wire::unexpected(std::move(s).error());
  auto& v = *s;
  LossArgs args;
  args.emplace_back("trajectory_logprobs", floats_arg(std::move(v[0])));
  args.emplace_back("advantages", floats_arg(std::move(v[1])));
  args.emplace_back("clip_range", float_arg(l.clip_range));
  return Prepared{std::move(weights), std::move(args)};
}

Outcome<Prepared> prepare(std::vector<float> weights, loss::Grpo l) {
  // Advantages are matched first here, so they are v[0] and the two log-probability lists are v[1]
  // and v[2].
  auto m = match_all(weights, l.advantages, l.trajectory_logprobs, l.reference_logprobs);
  if (!m) return wire::unexpected(std::move(m).error());
  auto s = shift_all(weights, std::move(*m));
  if (!s) return wire::unexpected(std::move(s).error());
  auto& v = *s;
  LossArgs args;
  args.emplace_back("trajectory_logprobs", floats_arg(std::move(v[1])));
  args.emplace_back("reference_logprobs", floats_arg(std::move(v[2])));
  args.emplace_back("advantages", floats_arg(std::move(v[0])));
  args.emplace_back("clip_range", float_arg(l.clip_range));
  args.emplace_back("kl_beta", float_arg(l.kl_beta));
  return Prepared{std::move(weights), std::move(args)};
}

Outcome<Prepared> prepare(std::vector<float> weights, loss::Gspo l) {
  // Counted on the full mask, before the shift drops token 0: weights {1, 1, 0} count 2, while the
  // shifted {1, 0} would count 1.
  const std::uint32_t completion_len = count_positive(weights);
  auto m = match_all(weights, l.trajectory_logprobs, l.reference_logprobs);
  if (!m) return wire::unexpected(std::move(m).error());
  auto s = shift_all(weights, std::move(*m));
  if (!s) return wire::unexpected(std::move(s).error());
  auto& v = *s;
  LossArgs args;
  args.emplace_back("trajectory_logprobs", floats_arg(std::move(v[0])));
  args.emplace_back("reference_logprobs", floats_arg(std::move(v[1])));
  args.emplace_back("completion_lens", ints_arg({completion_len}));
  // Sent as given: the advantage is neither matched against the mask nor shifted, so its length is
  // not checked.
  args.emplace_back("advantage", floats_arg(std::move(l.advantage)));
  args.emplace_back("left_clip", float_arg(l.left_clip));
  args.emplace_back("right_clip", float_arg(l.right_clip));
  args.emplace_back("kl_beta", float_arg(l.kl_beta));
  return Prepared{std::move(weights), std::move(args)};
}

// Nothing is shifted here, so weights and values keep one entry per token, and an empty mask with
// no values is accepted. The arguments go out under other names than the fields: targets as
// returns, clip_center as initial_values.
Outcome<Prepared> prepare(std::vector<float> weights, loss::TrustRegionMse l) {
  auto m = match_all(weights, l.targets, l.clip_center);
  if (!m) return wire::unexpected(std::move(m).error());
  auto& v = *m;
  LossArgs args;
  args.emplace_back("returns", floats_arg(std::move(v[0])));
  args.emplace_back("initial_values", floats_arg(std::move(v[1])));
  args.emplace_back("clip_range", float_arg(l.clip_range));
  return Prepared{std::move(weights), std::move(args)};
}

Outcome<Prepared> prepare(std::vector<float> weights, loss::MsePerToken l) {
  auto m = weight_match(std::move(l.targets), weights);
  if (!m) return wire::unexpected(std::move(m).error());
  LossArgs args;
  args.emplace_back("target_value", floats_arg(std::move(*m)));
  return Prepared{std::move(weights), std::move(args)};
}

Outcome<Prepared> prepare(std::vector<float> weights, loss::Mse l) {
  // One value fits only a mask with exactly one nonzero weight: {0, 0, 1} and target 0.5 give {0,
  // 0, 0.5}, while two nonzero weights are a mismatch.
  auto m = weight_match({l.target}, weights);
  if (!m) return wire::unexpected(std::move(m).error());
  LossArgs args;
  args.emplace_back("target_value", floats_arg(std::move(*m)));
  return Prepared{std::move(weights), std::move(args)};
}

}  // namespace

Outcome<req::TrainRequest> single_loss_request(std::string model_tag, Sample sample,
                                               SingleLoss loss) {
  const std::string_view name = loss_name(loss);
  // Overload resolution on the alternative's type selects prepare, so a new loss needs its own
  // overload returning the same type. Only the weights are moved out of the sample; tokens and
  // patches are still needed below.
  auto p = std::visit([&](auto&& l) { return prepare(std::move(sample.weights), std::move(l)); },
                      std::move(loss));
  if (!p) return wire::unexpected(std::move(p).error());
  return train_request(std::move(model_tag), std::move(sample.tokens),
                       std::move(sample.image_patches), std::move(p->loss_target),
                       std::move(p->args), name);
}

namespace {

// Checked first because two_sample_request has no parameter for patches and they would be lost
// silently. Callers test only for success; the bool carries nothing.
Outcome<bool> refuse_patches(const Sample& pos, const Sample& neg) {
  if (!pos.image_patches.empty() || !neg.image_patches.empty()) {
    return wire::unexpected(
        Failure::client("Image patches in paired samples are not yet implemented"));
  }
  return true;
}

}  // namespace

Outcome<req::TrainRequest> ranking_request(std::string model_tag, Sample pos, Sample neg) {
  if (auto ok = refuse_patches(pos, neg); !ok) return wire::unexpected(std::move(ok).error());
  // The negative sample takes the first place for tokens and weights alike, and both masks go out
  // unshifted at full length.
  return two_sample_request(std::move(model_tag), std::move(neg.tokens), std::move(pos.tokens),
                            std::move(neg.weights), std::move(pos.weights), {}, kRankingLoss);
}

Outcome<req::TrainRequest> dpo_request(std::string model_tag, Sample pos, Sample neg,
                                       float ref_logprobs_pos, float ref_logprobs_neg, float beta) {
  if (auto ok = refuse_patches(pos, neg); !ok) return wire::unexpected(std::move(ok).error());
  LossArgs args;
  args.emplace_back("ref_good_logprobs", floats_arg({ref_logprobs_pos}));
  args.emplace_back("ref_bad_logprobs", floats_arg({ref_logprobs_neg}));
  // The masks themselves are not sent, only their positive counts, in token order with the
  // negative first. Negative weights {0, 1, 1} and positive {0, 0, 1} give {2, 1}.
  args.emplace_back("completion_lens",
                    ints_arg({count_positive(neg.weights), count_positive(pos.weights)}));
  args.emplace_back("beta", float_arg(beta));
  // The loss target is the single value 1.0 for the whole pair, however many tokens there are.
  return two_sample_request(std::move(model_tag), std::move(neg.tokens), std::move(pos.tokens), {},
                            {1.0f}, std::move(args), kDpoLoss);
}

}  // namespace model_ops
