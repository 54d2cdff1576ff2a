// The spawn builder: clamped limits, the environment default for the inference batch limit,
// and the warning when the training batch limit cuts the training sequence length.
#include <gtest/gtest.h>

#include "ostrelin_shared/constants/constants.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "shared_tracing/event.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace rq = ostrelin_shared::requests;
namespace tr = shared_tracing;

namespace {

// An explicit inference limit from the caller wins over this variable: with 512 passed and "9999"
// set, the table expects 512.
constexpr const char* kVar = "DEFAULT_MAX_TOKENS_IN_INF_BATCH";

// A scope with the variable set to `value`, or unset for nullptr.
struct DefaultBatch {
  // Null and "" are different inputs here: null removes the variable, so a value inherited from
  // the shell cannot reach the test, while "" leaves it set but empty.
  explicit DefaultBatch(const char* value) {
    if (value) {
      env.set(kVar, value);
    } else {
      env.unset(kVar);
    }
  }
  corvane_testing::ScopedEnv env;
};

// The cases fill this by position, so the field order is part of the table below. An empty {} in
// the last two places means the caller gave no limit.
struct Args {
  std::uint32_t kv_cache_len = 100000;
  std::uint32_t max_seqlen = 4096;
  std::optional<std::uint32_t> inf_batch;
  std::optional<std::uint32_t> train_batch;
};

rq::Spawn build(const Args& a, std::string tag = "m1") {
  return rq::Spawn::new_without_ranks(std::move(tag), std::nullopt, "path", 2, 1, 0, "", true,
                                      a.kv_cache_len, a.max_seqlen, 4, a.inf_batch, a.train_batch,
                                      true, "{}", "key",
                                      rq::SpeculativeDecodingConfig{"d", 3, {}, {}, {}}, "url");
}

}  // namespace

TEST(SpawnBuilder, ClampedLimits) {
  // The four numbers are the expected results. The training length is cut by the training batch
  // limit, while the inference length and inference batch are cut by the kv cache. A cache of 1024
  // with a sequence length of 4096 gives 1024 for both inference values but leaves training at
  // 4096.
  struct Case {
    const char* name;
    Args args;
    const char* env;
    std::uint32_t seqlen_train, seqlen_inf, inf_batch, train_batch;
  };
  // The env rows separate accepted text from refused text. "+2048" gives 2048 and "0" really gives
  // 0, but a trailing blank, a minus sign, an empty value or 4294967296 (one past the 32-bit
  // maximum) falls back to 4096.
  const Case cases[] = {
      {"no train limit", {100000, 4096, {}, {}}, nullptr, 4096, 4096, 4096, 4096},
      {"train limit below seqlen", {100000, 8192, {}, 2048}, nullptr, 2048, 8192, 4096, 2048},
      {"train limit above seqlen", {100000, 4096, {}, 16384}, nullptr, 4096, 4096, 4096, 16384},
      {"short kv cache", {1024, 4096, {}, {}}, nullptr, 4096, 1024, 1024, 4096},
      {"caller inference limit", {100000, 4096, 512, {}}, "9999", 4096, 4096, 512, 4096},
      {"caller limit above kv cache", {300, 4096, 512, {}}, nullptr, 4096, 300, 300, 4096},
      {"env with plus", {100000, 4096, {}, {}}, "+2048", 4096, 4096, 2048, 4096},
      {"env zero", {100000, 4096, {}, {}}, "0", 4096, 4096, 0, 4096},
      {"env trailing blank", {100000, 4096, {}, {}}, "2048 ", 4096, 4096, 4096, 4096},
      {"env negative", {100000, 4096, {}, {}}, "-1", 4096, 4096, 4096, 4096},
      {"env empty", {100000, 4096, {}, {}}, "", 4096, 4096, 4096, 4096},
      {"env too large", {100000, 4096, {}, {}}, "4294967296", 4096, 4096, 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This must come before build, because the env rows get their differing results only if the
    // default is looked up on each call.
    DefaultBatch env(c.env);
    const rq::Spawn s = build(c.args);
    EXPECT_EQ(s.max_seqlen_train, c.seqlen_train);
    EXPECT_EQ(s.max_seqlen_inf, c.seqlen_inf);
    EXPECT_EQ(s.max_tokens_in_inf_batch, c.inf_batch);
    EXPECT_EQ(s.max_tokens_in_train_batch, c.train_batch);
    // Fixed whatever the arguments.
    EXPECT_EQ(s.tp, std::optional<std::uint32_t>(2));
    EXPECT_EQ(s.ranks, std::nullopt);
    EXPECT_EQ(s.vocab_size.value, 0u);
    EXPECT_EQ(s.spawn_lora, std::nullopt);
    EXPECT_FALSE(s.is_bidirectional);
    EXPECT_FALSE(s.override_with_scalar_head);
    EXPECT_FALSE(s.eagle3_draft);
  }
}

TEST(SpawnBuilder, PassesCallerValuesThrough) {
  DefaultBatch env(nullptr);
  const rq::Spawn s = build({});
  EXPECT_EQ(s.model_tag, "m1");
  EXPECT_EQ(s.model_config, std::nullopt);
  EXPECT_EQ(s.model_path, "path");
  // The counts 2, 1 and 0 passed for tp, pp and dp all differ, so swapping two of them in the
  // builder would show up.
  EXPECT_EQ(s.pp, 1u);
  EXPECT_EQ(s.dp, 0u);
  EXPECT_EQ(s.tokenizer, "");
  EXPECT_TRUE(s.tokenizer_pretrained);
  EXPECT_EQ(s.kv_cache_len, 100000u);
  EXPECT_EQ(s.num_adapters, 4u);
  EXPECT_TRUE(s.is_trainable);
  EXPECT_EQ(s.extra_params, "{}");
  EXPECT_EQ(s.api_key, "key");
  // The outer parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(s.spec_dec, (rq::SpeculativeDecodingConfig{"d", 3, {}, {}, {}}));
  EXPECT_EQ(s.endpoint, "url");
}

TEST(SpawnBuilder, WarnsOnlyWhenTheTrainLimitCutsTheSequence) {
  DefaultBatch env(nullptr);
  // Capturing has to start before the first build, or the m1 warning would be missed.
  test_support::ScopedLogCapture capture;
  (void)build({100000, 8192, {}, 2048}, "m1");
  (void)build({100000, 4096, {}, 4096}, "m2");
  (void)build({100000, 4096, {}, {}}, "m3");
  const auto events = capture->events();
  // Only m1 may warn: a limit equal to the sequence length (m2) or no limit at all (m3) cuts
  // nothing. The assertion is fatal because events[0] is read next.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tr::Level::warn);
  EXPECT_EQ(events[0].target, "ostrelin_shared::requests");
  EXPECT_EQ(events[0].message,
            "m1: max_seqlen_train will be limited by max_tokens_in_train_batch 2048<8192");
}

TEST(SpawnDefaults, DecimalParsing) {
  using ostrelin_shared::constants::parse_decimal_u32;
  // This is the largest 32-bit value, so the upper bound itself is still accepted.
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("0004"), 4u);
  EXPECT_EQ(parse_decimal_u32("+0"), 0u);
  // A sign needs digits after it, "-0" is refused although its value would fit, and the last entry
  // is too large even for 64 bits.
  for (const char* bad : {"", "+", "-0", "++1", " 1", "1 ", "1e3", "0x10", "99999999999999999999"})
    EXPECT_EQ(parse_decimal_u32(bad), std::nullopt) << bad;
  DefaultBatch env(nullptr);
  EXPECT_EQ(ostrelin_shared::constants::default_max_tokens_in_inf_batch(), 4096u);
}
