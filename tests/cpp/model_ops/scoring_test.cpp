// Reductions of forward-pass replies and the constrained segments sent with them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model_ops/scoring.hpp"
#include "nan.hpp"

namespace {

using namespace model_ops;
using req::TurnContentFragment;

// Feeds small hand-made vectors to the functions that reduce a forward pass's output and compares
// the results with numbers worked out by hand. A log-probability reply goes first through
// shift_logprobs, which puts 0 in front so that index i belongs to token i, and then with the
// weights through weighted_logprob_sum. positive_weight_values and last_score take values that
// already line up with the tokens. The segment tests cover the request side, where token ranges
// are paired with fragment schemas by position.
TEST(Logprobs, ShiftPutsZeroForTheFirstToken) {
  EXPECT_EQ(shift_logprobs({-1.0f, -2.0f}), (std::vector<float>{0.0f, -1.0f, -2.0f}));
  EXPECT_EQ(shift_logprobs({}), (std::vector<float>{0.0f}));
}

TEST(Logprobs, WeightedSum) {
  struct Case {
    const char* name;
    std::vector<float> reply, weights;
    float expected;
  } cases[] = {
      {"spec example", {-0.5f, -0.25f}, {0.0f, 1.0f, 1.0f}, -0.75f},
      {"no weights, nothing read", {}, {}, 0.0f},
      {"extra values ignored", {-1.0f, -2.0f, -4.0f}, {1.0f, 1.0f}, -1.0f},
      {"negative weight counts", {-1.0f, -2.0f}, {5.0f, -1.0f, 0.5f}, 0.0f},
      {"first token counts zero", {-3.0f}, {100.0f, 2.0f}, -6.0f},
  };
  for (const auto& c : cases) {
    // The sum runs over the weights, not the reply. In "extra values ignored" the shifted reply is
    // {0, -1, -2, -4}, but two weights read just 0 and -1, giving -1. In "negative weight counts"
    // it is 0*5 + -1*-1 + -2*0.5 = 0.
    auto r = weighted_logprob_sum(shift_logprobs(c.reply), c.weights);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(Logprobs, SumRoundsEveryStepToFloat) {
  // In double the sum would be 1e8 + 1 - 1e8 = 1; in 32-bit order it is 0 (1e8 + 1 rounds).
  auto r = weighted_logprob_sum({0.0f, 1e8f, 1.0f, -1e8f}, {1.0f, 1.0f, 1.0f, 1.0f});
  ASSERT_TRUE(r);
  // Floats near 1e8 lie 8 apart, so adding 1 gives 1e8 again and the last term cancels it to 0.
  EXPECT_EQ(*r, 0.0f);
}

TEST(Logprobs, NaNWeightTakesPartInTheSum) {
  auto r = weighted_logprob_sum({0.0f, -1.0f}, {1.0f, kNaN});
  ASSERT_TRUE(r);
  // NaN is unequal to itself, so isnan has to stand in for EXPECT_EQ here.
  EXPECT_TRUE(std::isnan(*r));
}

TEST(Logprobs, ShortReplyIsAnErrorNotACrash) {
  auto r = weighted_logprob_sum(shift_logprobs({-1.0f}), {1.0f, 1.0f, 1.0f});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Failure::Kind::Client);
  // The first token needs no log-probability, so 3 tokens ask for 2. The "got" count is that of
  // the raw reply, 1, not of the shifted vector, which has 2 entries.
  EXPECT_EQ(r.error().text(), "Expected at least 2 log-probabilities for 3 tokens, got 1");
}

TEST(PositiveWeights, KeepsValuesOfPositiveWeightsOnly) {
  struct Case {
    const char* name;
    std::vector<float> values, weights, expected;
  } cases[] = {
      {"per-token example", {0.0f, -1.0f, -2.0f, -3.0f}, {0.0f, 1.0f, 0.0f, 2.0f}, {-1.0f, -3.0f}},
      {"score example", {0.1f, 0.2f, 0.3f}, {1.0f, 0.0f, 1.0f}, {0.1f, 0.3f}},
      {"nan, negative and -0.0 drop", {1, 2, 3, 4}, {kNaN, -1.0f, -0.0f, 0.5f}, {4}},
      {"common length only", {1, 2, 3}, {1.0f}, {1}},
      {"short values", {1}, {1.0f, 1.0f, 1.0f}, {1}},
  };
  for (const auto& c : cases) {
    // A value stays only if its weight is greater than 0, which NaN and -0.0 are not. A length
    // difference just ends the reading at the shorter vector, while weighted_logprob_sum reports a
    // missing value as an error.
    EXPECT_EQ(positive_weight_values(c.values, c.weights), c.expected) << c.name;
  }
}

TEST(Score, LastValueOrEmptyThread) {
  auto r = last_score({0.3f, 0.7f});
  ASSERT_TRUE(r);
  // This is the float nearest to 0.7 written out as a double, so the value must come through
  // without any rounding to 0.7.
  EXPECT_EQ(static_cast<double>(*r), 0.699999988079071);
  auto e = last_score({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), Failure::Kind::EmptyThread);
  EXPECT_EQ(e.error().text(), "Empty thread error");
}

TEST(ConstrainedSegments, OnePerStructuredOutputPairedByPosition) {
  req::Turn user = req::Turn::user("q");
  req::Turn assistant{"assistant",
                      {TurnContentFragment::reasoning("r"),
                       TurnContentFragment::structured_output("<x/>", "{}", "S"),
                       TurnContentFragment::structured_output("b", "{}", "T")}};
  std::vector<FragmentSchemas> turns = {fragment_schemas(user), fragment_schemas(assistant)};
  // The second turn has a range for only two of its three fragments: the third is ignored.
  std::vector<std::vector<wire::RangeU32>> ranges = {{{0, 2}}, {{2, 4}, {4, 9}}};
  // The user turn's range {0, 2} has no schema and yields nothing. In the assistant turn {2, 4}
  // falls to the reasoning fragment and {4, 9} to the one with schema "S", so one segment remains.
  auto segs = constrained_segments_from_fragments(ranges, turns);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].first, (wire::RangeU32{4, 9}));
  EXPECT_EQ(segs[0].second, (req::ConstrainedDecoding{"S", "json"}));
}

TEST(ConstrainedSegments, SurplusTurnsOnEitherSideAreIgnored) {
  req::Turn so{"assistant", {TurnContentFragment::structured_output("a", "{}", "S")}};
  std::vector<FragmentSchemas> two = {fragment_schemas(so), fragment_schemas(so)};
  EXPECT_EQ(constrained_segments_from_fragments({{{1, 3}}}, two).size(), 1u);
  EXPECT_EQ(constrained_segments_from_fragments({{{1, 3}}, {{3, 5}}, {{5, 6}}}, two).size(), 2u);
  EXPECT_TRUE(constrained_segments_from_fragments({}, two).empty());
}

TEST(Requests, EmbeddingSendsTokens) {
  auto r = embedding_request("m", {1, 2});
  EXPECT_EQ(r.model_tag, "m");
  // Stops the test if the tokens are not in the first alternative, since std::get<0> below would
  // throw.
  ASSERT_EQ(r.tokens_or_str.value.index(), 0u);
  EXPECT_EQ(std::get<0>(r.tokens_or_str.value), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(r.adapter_idx);
}

}  // namespace
