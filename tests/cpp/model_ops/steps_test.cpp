// Optimizer step numbering and logs, save paths, clone tags and tangent requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "model_ops/steps.hpp"

namespace {

using namespace model_ops;

// Checks the helpers for optimizer steps, saving, cloning and tangents by comparing the values,
// texts and request fields they return. take_number hands out the old value of an atomic counter
// and adds 1, and clone_request turns such a number into a tag. parse_logs gives either the name
// and number pairs in the order of the text or an error that quotes the whole input.
TEST(StepNumbers, TakeReturnsTheValueBeforeTheIncrement) {
  std::atomic<std::uint64_t> counter{1};
  EXPECT_EQ(take_number(counter), 1u);
  EXPECT_EQ(take_number(counter), 2u);
  EXPECT_EQ(counter.load(), 3u);
  // The numbering follows whatever the counter holds, so a stored 10 is itself the next number
  // handed out.
  counter.store(10);
  EXPECT_EQ(take_number(counter), 10u);
  EXPECT_EQ(counter.load(), 11u);
}

TEST(StepNumbers, ConcurrentTakersGetDistinctNumbers) {
  std::atomic<std::uint64_t> counter{0};
  constexpr int kThreads = 4, kEach = 1000;
  // Sized before the threads start, so the outer vector never moves, and each thread appends only
  // to its own entry. That is why no lock is needed.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while earlier threads run. The
    // rest is captured by reference and outlives the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(take_number(counter));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // The 4000 sorted numbers must be exactly 0 to 3999. A number given out twice or skipped would
  // put some entry at the wrong index.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
}

TEST(WorkerMessages, JoinedWithCommaBlank) {
  EXPECT_EQ(join_worker_messages({"a", "b"}), "a, b");
  EXPECT_EQ(join_worker_messages({"nan"}), "nan");
  EXPECT_EQ(join_worker_messages({}), "");
  // An empty message keeps its place, so the separator still appears in front of "b".
  EXPECT_EQ(join_worker_messages({"", "b"}), ", b");
}

TEST(Logs, ParsesAnObjectOfNumbers) {
  auto r = parse_logs(R"({"loss":1.25,"grad_norm":0.5,"steps":3,"big":-1e2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Logs{{"loss", 1.25f}, {"grad_norm", 0.5f}, {"steps", 3.0f}, {"big", -100.0f}}));
  auto empty = parse_logs(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto narrowed = parse_logs(R"({"x":0.1})");
  ASSERT_TRUE(narrowed);
  // The number is stored as a 32-bit float, so 0.1 widened back to double shows the float's
  // rounding.
  EXPECT_EQ(static_cast<double>((*narrowed)[0].second), 0.10000000149011612);
}

TEST(Logs, AnythingElseQuotesTheText) {
  for (std::string_view text : {R"({"loss":NaN})", R"({"loss":"1"})", "[1,2]", "", R"({"a":1} x)",
                                R"({"a":null})", R"({"a":{"b":1}})", "Infinity"}) {
    auto r = parse_logs(text);
    ASSERT_FALSE(r) << text;
    // The input is quoted unchanged between the last two apostrophes, even when it is empty. One
    // bad value rejects the whole text; no pairs read before it are returned.
    EXPECT_EQ(r.error(),
              "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a "
              "nan?'" +
                  std::string(text) + "'");
  }
}

TEST(Save, PathProjectAndDraftFields) {
  auto r = save_request("checkpoint-3", "m", true, "proj", std::nullopt, 500);
  EXPECT_EQ(r.save_path, "model_name://checkpoint-3");
  EXPECT_EQ(r.model_tag, "m");
  EXPECT_TRUE(r.inference_only);
  EXPECT_FALSE(r.model_key);
  EXPECT_EQ(r.project, "proj");
  EXPECT_FALSE(r.draft_target);
  // The step count goes into the request even though no draft target is given.
  EXPECT_EQ(r.num_draft_steps, 500u);
}

TEST(Clone, TagNumbersFromTheCounter) {
  std::atomic<std::uint64_t> clones{0};
  // Clones of one model differ only in this number, so distinct target tags depend on each call
  // getting a fresh one from take_number.
  EXPECT_EQ(clone_request("m", take_number(clones)).target_model_tag, "m_clone_0");
  auto second = clone_request("m", take_number(clones));
  EXPECT_EQ(second.source_model_tag, "m");
  EXPECT_EQ(second.target_model_tag, "m_clone_1");
  EXPECT_FALSE(second.src_adapter_idx);
  EXPECT_FALSE(second.dst_adapter_idx);
}

TEST(Tangents, PatchesKeepOrderAndBytes) {
  auto r = tangents_request("m", {1, 2}, {{3, {255, 0}}, {1, {7}}}, {0.5f}, {9});
  EXPECT_EQ(r.prompt, (std::vector<std::uint32_t>{1, 2}));
  ASSERT_EQ(r.image_patches.size(), 2u);
  // Index 3 stays ahead of index 1: the patches are sent in the caller's order and are not sorted.
  EXPECT_EQ(r.image_patches[0].first, 3u);
  EXPECT_EQ(r.image_patches[0].second.bytes(), (std::vector<std::uint8_t>{255, 0}));
  EXPECT_EQ(r.image_patches[1].first, 1u);
  EXPECT_EQ(r.tangents, (std::vector<float>{0.5f}));
  EXPECT_EQ(r.targets, (std::vector<std::uint32_t>{9}));
  EXPECT_FALSE(r.adapter_idx);
}

}  // namespace
