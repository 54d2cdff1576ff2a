// Loss requests: mask matching, the shift, the last-turn reweighting and the sample layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model_ops/training.hpp"
#include "nan.hpp"

namespace {

using namespace model_ops;

using Floats = std::vector<float>;
using Ints = std::vector<std::uint32_t>;

// Builds training requests from small samples and checks the exact layout that is sent. For a
// single sample, weight_match spreads the caller's values over the tokens with a non-zero weight,
// and the losses that shift then drop the first entry of the mask and of each spread vector. The
// paired requests join two samples with the negative one first, and cum_lens marks where each
// begins and ends. The small readers in the middle of the file fetch loss arguments by key for the
// tests after them.
TEST(WeightMatch, SpreadsValuesOverNonZeroWeights) {
  struct Case {
    const char* name;
    Floats values, weights;
    std::optional<Floats> expected;  // nothing: mask mismatch
  } cases[] = {
      {"spec example", {7, 8}, {0.0f, 1.0f, 0.5f, 0.0f}, Floats{0, 7, 8, 0}},
      {"too few", {7}, {0.0f, 1.0f, 0.5f, 0.0f}, std::nullopt},
      {"too many", {7, 8, 9}, {0.0f, 1.0f, 0.5f, 0.0f}, std::nullopt},
      {"both empty", {}, {}, Floats{}},
      {"values for an empty mask", {1}, {}, std::nullopt},
      {"-0.0 takes none", {5}, {-0.0f, 1.0f}, Floats{0, 5}},
      {"nan and negative take one", {5, 6}, {kNaN, -2.0f}, Floats{5, 6}},
      {"all zero mask, no values", {}, {0, 0, 0}, Floats{0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Values are used up in order, one for each weight that is not zero: {7, 8} over {0, 1, 0.5,
    // 0} gives {0, 7, 8, 0}. The test is "not zero" rather than "positive", so NaN and -2 take a
    // value while -0.0 does not. Values left over or missing are both a mismatch.
    auto r = weight_match(c.values, c.weights);
    if (!c.expected) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), Failure::client("Vector doesn't match mask")) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.expected) << c.name;
    }
  }
}

TEST(Shift, DropsFirstAndRefusesEmpty) {
  EXPECT_EQ(*shift_one({1, 2, 3}), (Floats{2, 3}));
  // A single entry is still valid input and leaves an empty vector; only a vector with nothing to
  // drop is refused.
  EXPECT_EQ(*shift_one({1}), Floats{});
  auto e = shift_one({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), Failure::Kind::EmptyThread);
}

TEST(Reweight, LastTurnOnlyAtLastTokenOne) {
  using req::TurnWeight;
  using W = req::TurnWeightEnum;
  std::vector<req::WeightedTurn> turns = {{req::Turn::system("s"), {W::PerToken, 2.0f}},
                                          {req::Turn::user("u"), {W::Normalized, 0.5f}},
                                          {req::Turn::assistant("a"), {W::PerToken, 3.0f}}};
  // The function changes its argument in place, so the original is kept to show that the turns'
  // contents stay the same.
  auto copy = turns;
  reweight_last_turn(copy);
  // Earlier turns keep their weight kind and only their value becomes 0. The last turn has both
  // replaced, so its PerToken 3 is lost.
  EXPECT_EQ(copy[0].second, (TurnWeight{W::PerToken, 0.0f}));
  EXPECT_EQ(copy[1].second, (TurnWeight{W::Normalized, 0.0f}));
  EXPECT_EQ(copy[2].second, (TurnWeight{W::LastToken, 1.0f}));
  for (std::size_t i = 0; i < turns.size(); ++i) EXPECT_EQ(copy[i].first, turns[i].first);
  std::vector<req::WeightedTurn> none;
  // With no turns there is no last one to change, and the call must leave the list empty.
  reweight_last_turn(none);
  EXPECT_TRUE(none.empty());
}

// Gives null for a missing key, which the readers below test before they use the result.
const req::LossArg* arg(const req::TrainRequest& r, std::string_view key) {
  return r.loss_args.find(key);
}
// A missing key is recorded as a failure and answered with an empty vector, so the rest of the
// test still runs. An argument of another type makes std::get throw, so each of these readers also
// checks the type.
Floats floats(const req::TrainRequest& r, std::string_view key) {
  const auto* a = arg(r, key);
  EXPECT_TRUE(a) << key;
  return a ? std::get<0>(a->value).data : Floats{};
}
Ints ints(const req::TrainRequest& r, std::string_view key) {
  const auto* a = arg(r, key);
  EXPECT_TRUE(a) << key;
  return a ? std::get<1>(a->value).data : Ints{};
}
// The fallback is NaN because it equals no expected value, so the caller's comparison fails as
// well.
float scalar(const req::TrainRequest& r, std::string_view key) {
  const auto* a = arg(r, key);
  EXPECT_TRUE(a) << key;
  return a ? std::get<2>(a->value) : kNaN;
}
// Keeps the order of the arguments, so comparing the whole list also catches a reordered, extra or
// missing one.
std::vector<std::string> keys(const req::TrainRequest& r) {
  std::vector<std::string> k;
  for (const auto& e : r.loss_args) k.push_back(e.first);
  return k;
}

// Leaves the image patches empty. The paired requests refuse samples with patches, so the test for
// that adds one by hand.
Sample sample(Ints tokens, Floats weights) {
  return {std::move(tokens), {}, std::move(weights)};
}

TEST(SingleLoss, PpoShiftsMaskAndMatchedVectors) {
  auto r = single_loss_request("m", sample({10, 11, 12, 13}, {0, 0, 1, 1}),
                               loss::Ppo{{-0.5f, -0.25f}, {2, 3}, 0.2f});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model_tag, "m");
  EXPECT_EQ(r->tokens, (Ints{10, 11, 12, 13}));
  // The mask {0, 0, 1, 1} loses its first entry, while all four tokens are still sent.
  EXPECT_EQ(r->loss_target, (Floats{0, 1, 1}));
  EXPECT_EQ(r->loss_qualifier, "kestrali.loss/ppo_loss");
  // The bounds count tokens, not loss targets, so they end at 4 although the shifted mask has 3
  // entries.
  EXPECT_EQ(r->cum_lens, (Ints{0, 4}));
  EXPECT_FALSE(r->adapter_idx);
  EXPECT_EQ(keys(*r),
            (std::vector<std::string>{"trajectory_logprobs", "advantages", "clip_range"}));
  // First {-0.5, -0.25} is spread to {0, 0, -0.5, -0.25}, then the shift drops the leading 0.
  // Matching has to come first, because the values are counted against the full mask.
  EXPECT_EQ(floats(*r, "trajectory_logprobs"), (Floats{0, -0.5f, -0.25f}));
  EXPECT_EQ(floats(*r, "advantages"), (Floats{0, 2, 3}));
  EXPECT_EQ(scalar(*r, "clip_range"), 0.2f);
}

TEST(SingleLoss, ValueAtPositionZeroIsDroppedByTheShift) {
  // Both weights are non-zero, so the caller must supply a value for the first token too, although
  // the shift then throws 5 and 7 away.
  auto r = single_loss_request("m", sample({1, 2}, {1, 1}), loss::Ppo{{5, 6}, {7, 8}, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(floats(*r, "trajectory_logprobs"), (Floats{6}));
  EXPECT_EQ(r->loss_target, (Floats{1}));
}

TEST(SingleLoss, MismatchOfAnyVectorFails) {
  // Two weights are non-zero, so each matched vector needs exactly two values. The Gspo case fails
  // on its empty trajectory, not on the four advantages, which are never matched. Mse brings one
  // value and therefore fails on a mask with two marked tokens.
  const Floats w = {0, 1, 1};
  std::vector<std::pair<const char*, SingleLoss>> cases = {
      {"ppo trajectory", loss::Ppo{{1}, {1, 2}, 0}},
      {"ppo advantages", loss::Ppo{{1, 2}, {1, 2, 3}, 0}},
      {"grpo reference", loss::Grpo{{1, 2}, {1}, {1, 2}, 0, 0}},
      {"gspo trajectory", loss::Gspo{{}, {1, 2}, {9, 9, 9, 9}, 0, 0, 0}},
      {"tr mse clip center", loss::TrustRegionMse{{1, 2}, {1, 2, 3}, 0}},
      {"mse per token", loss::MsePerToken{{1}}},
      {"mse two tokens marked", loss::Mse{1.0f}},
  };
  for (auto& [name, l] : cases) {
    auto r = single_loss_request("m", sample({1, 2, 3}, w), std::move(l));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), Failure::client(kMaskMismatch)) << name;
  }
}

TEST(SingleLoss, LanguageModellingSendsAllTokensAndShiftedMask) {
  auto r = single_loss_request("m", sample({1, 2, 3}, {0.5f, 1, 2}), loss::LanguageModelling{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tokens, (Ints{1, 2, 3}));
  // The weights themselves are sent, not just 0 or 1. The 0.5 belonged to the first token and goes
  // with the shift.
  EXPECT_EQ(r->loss_target, (Floats{1, 2}));
  EXPECT_TRUE(r->loss_args.empty());
  EXPECT_EQ(r->cum_lens, (Ints{0, 3}));
  EXPECT_EQ(r->loss_qualifier, "kestrali.loss/cross_entropy_loss");
}

TEST(SingleLoss, ShiftingLossesRefuseAnEmptyThread) {
  std::vector<SingleLoss> cases = {loss::LanguageModelling{}, loss::Ppo{}, loss::Grpo{},
                                   loss::Gspo{}};
  for (auto& l : cases) {
    // The default losses hold empty vectors, which match an empty mask, so no mismatch hides the
    // error that comes from the shift.
    auto r = single_loss_request("m", sample({}, {}), std::move(l));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Failure::Kind::EmptyThread);
  }
  // The unshifted losses send the empty thread.
  EXPECT_TRUE(single_loss_request("m", sample({}, {}), loss::MsePerToken{}));
}

TEST(SingleLoss, GrpoArguments) {
  auto r = single_loss_request("m", sample({1, 2, 3}, {0, 1, 1}),
                               loss::Grpo{{-1, -2}, {-3, -4}, {5, 6}, 0.1f, 0.01f});
  ASSERT_TRUE(r);
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"trajectory_logprobs", "reference_logprobs",
                                                "advantages", "clip_range", "kl_beta"}));
  // Spread over {0, 1, 1} the values become {0, -1, -2}, and the shift removes just that 0. The
  // result therefore looks like the input.
  EXPECT_EQ(floats(*r, "trajectory_logprobs"), (Floats{-1, -2}));
  EXPECT_EQ(floats(*r, "reference_logprobs"), (Floats{-3, -4}));
  EXPECT_EQ(floats(*r, "advantages"), (Floats{5, 6}));
  EXPECT_EQ(scalar(*r, "kl_beta"), 0.01f);
  EXPECT_EQ(r->loss_qualifier, "kestrali.loss/grpo_loss");
}

TEST(SingleLoss, GspoCountsPositiveWeightsAndSendsAdvantageUnchanged) {
  auto r = single_loss_request(
      "m", sample({1, 2, 3, 4, 5}, {1, 0, 2, -1, kNaN}),
      loss::Gspo{{1, 2, 3, 4}, {5, 6, 7, 8}, {0.5f, 0.25f, 9}, -0.2f, 0.3f, 0.04f});
  ASSERT_TRUE(r);
  // Two different rules apply to the weights {1, 0, 2, -1, NaN}. Four are not zero, so the
  // trajectory needs four values, but only 1 and 2 are positive, so the completion length is 2.
  EXPECT_EQ(ints(*r, "completion_lens"), (Ints{2}));
  // Three advantages fit neither the four non-zero weights nor the five tokens and are still
  // accepted, because this vector bypasses the mask.
  EXPECT_EQ(floats(*r, "advantage"), (Floats{0.5f, 0.25f, 9}));
  // The values are spread to {1, 0, 2, 3, 4}, and the shift then drops the 1.
  EXPECT_EQ(floats(*r, "trajectory_logprobs"), (Floats{0, 2, 3, 4}));
  EXPECT_EQ(scalar(*r, "left_clip"), -0.2f);
  EXPECT_EQ(scalar(*r, "right_clip"), 0.3f);
  EXPECT_EQ(r->loss_args.size(), 7u);
}

TEST(SingleLoss, UnshiftedLossesSendTheWholeMask) {
  auto tr = single_loss_request("m", sample({1, 2, 3}, {0, 1, 2}),
                                loss::TrustRegionMse{{7, 8}, {0.5f, 0.25f}, 0.3f});
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->loss_target, (Floats{0, 1, 2}));
  EXPECT_EQ(keys(*tr), (std::vector<std::string>{"returns", "initial_values", "clip_range"}));
  // Without a shift the leading 0 stays, so each argument has one entry per token and lines up
  // with the whole mask.
  EXPECT_EQ(floats(*tr, "returns"), (Floats{0, 7, 8}));
  EXPECT_EQ(floats(*tr, "initial_values"), (Floats{0, 0.5f, 0.25f}));
  EXPECT_EQ(tr->loss_qualifier, "kestrali.loss/tr_mse_loss");

  auto pt = single_loss_request("m", sample({1, 2}, {1, 1}), loss::MsePerToken{{3, 4}});
  ASSERT_TRUE(pt);
  EXPECT_EQ(floats(*pt, "target_value"), (Floats{3, 4}));
  EXPECT_EQ(pt->loss_qualifier, "kestrali.loss/mse_loss_no_mask");

  auto mse = single_loss_request("m", sample({1, 2, 3}, {0, 0, 1}), loss::Mse{2.5f});
  ASSERT_TRUE(mse);
  EXPECT_EQ(mse->loss_target, (Floats{0, 0, 1}));
  // The single target value is treated as a vector of one, so the mask must mark exactly one
  // token, here the third.
  EXPECT_EQ(floats(*mse, "target_value"), (Floats{0, 0, 2.5f}));
  EXPECT_EQ(mse->loss_qualifier, "kestrali.loss/mse_loss");
}

TEST(Paired, RankingPutsTheNegativeSampleFirst) {
  auto r = ranking_request("m", sample({1, 2, 3, 4, 5}, {0, 0, 1, 1, 1}),
                           sample({7, 8, 9}, {0, 0.5f, 1}));
  ASSERT_TRUE(r);
  // The negative sample is the second parameter but comes first in the tokens, and the masks below
  // are joined in the same order, so weight i still belongs to token i.
  EXPECT_EQ(r->tokens, (Ints{7, 8, 9, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r->loss_target, (Floats{0, 0.5f, 1, 0, 0, 1, 1, 1}));
  // The negative sample covers positions 0 to 3 and the positive one 3 to 3 + 5 = 8, with each end
  // exclusive.
  EXPECT_EQ(r->cum_lens, (Ints{0, 3, 8}));
  EXPECT_TRUE(r->image_patches.empty());
  EXPECT_TRUE(r->loss_args.empty());
  EXPECT_EQ(r->loss_qualifier, "kestrali.loss/ranking_loss");
}

TEST(Paired, DpoCountsAndFixedTarget) {
  auto r = dpo_request("m", sample({1, 2, 3}, {0, 1, 1}), sample({4, 5, 6, 7, 8}, {0, 0, 1, 1, 1}),
                       -1.5f, -2.5f, 0.1f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tokens, (Ints{4, 5, 6, 7, 8, 1, 2, 3}));
  // The target is one fixed value for the pair. The masks are not sent; they only supply the
  // completion lengths.
  EXPECT_EQ(r->loss_target, (Floats{1.0f}));
  EXPECT_EQ(r->cum_lens, (Ints{0, 5, 8}));
  EXPECT_EQ(keys(*r), (std::vector<std::string>{"ref_good_logprobs", "ref_bad_logprobs",
                                                "completion_lens", "beta"}));
  EXPECT_EQ(floats(*r, "ref_good_logprobs"), (Floats{-1.5f}));
  EXPECT_EQ(floats(*r, "ref_bad_logprobs"), (Floats{-2.5f}));
  // The lengths follow the order of the tokens: 3 positive weights in the negative sample, then 2
  // in the positive one.
  EXPECT_EQ(ints(*r, "completion_lens"), (Ints{3, 2}));
  EXPECT_EQ(scalar(*r, "beta"), 0.1f);
  EXPECT_EQ(r->loss_qualifier, "kestrali.loss/dpo_loss");
  auto odd = dpo_request("m", sample({1, 2, 3}, {1, -1, kNaN}), sample({}, {}), 0, 0, 0);
  ASSERT_TRUE(odd);
  // An empty negative sample is accepted and counts 0. Of the weights {1, -1, NaN} only the first
  // is positive, so the positive sample counts 1.
  EXPECT_EQ(ints(*odd, "completion_lens"), (Ints{0, 1}));
}

TEST(Paired, ImagePatchesInEitherSampleAreRefused) {
  Sample with = sample({1, 2}, {1, 1});
  with.image_patches.emplace_back(0, req::ImagePatch({1, 2, 3}));
  // Puts the patch on one side at a time, so a check of only one of the two samples would fail in
  // one of the rounds.
  for (bool pos_has : {true, false}) {
    Sample pos = pos_has ? with : sample({1}, {1});
    Sample neg = pos_has ? sample({1}, {1}) : with;
    auto a = ranking_request("m", pos, neg);
    auto b = dpo_request("m", pos, neg, 0, 0, 0);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_NE(a.error().text().find("not yet implemented"), std::string::npos);
    EXPECT_EQ(b.error(), a.error());
  }
}

}  // namespace
