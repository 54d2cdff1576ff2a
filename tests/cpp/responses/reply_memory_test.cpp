// A count read off the wire is only a claim: a short reply announcing a huge list must fail
// with the end-of-buffer fault before anything large is allocated. The binary's allocation
// functions are replaced to record the largest single request.
#include <gtest/gtest.h>

#include <atomic>

#include "ostrelin_shared/responses/response.hpp"
#include "support/counting_new.hpp"

namespace {

std::atomic<std::size_t> g_largest{0};

}  // namespace

void test_support::on_allocate(std::size_t n) noexcept {
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

namespace {

using namespace ostrelin_shared::responses;

// 2^60 as a varint: nine bytes.
const wire::Bytes kHugeCount = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10};

wire::Bytes with_huge_count(std::initializer_list<std::uint8_t> head) {
  wire::Bytes b(head);
  b.insert(b.end(), kHugeCount.begin(), kHugeCount.end());
  b.push_back(0x00);  // one more byte, so the count is not cut short itself
  return b;
}

TEST(ReplyMemory, HugeDeclaredCountsFailBeforeAllocating) {
  const std::pair<const char*, wire::Bytes> cases[] = {
      {"IntArray", with_huge_count({0x00, 0x00})},
      {"FloatArray", with_huge_count({0x00, 0x01})},
      {"StringResponse", with_huge_count({0x00, 0x04})},
      {"WorkerError.msg", with_huge_count({0x00, 0x05, 0x01})},
      {"CreateResponse.fragments", with_huge_count({0x00, 0x03})},
      {"SpawnResponse.kv_caches", with_huge_count({0x00, 0x06, 0x01})},
      {"ActiveModels", with_huge_count({0x00, 0x0B})},
      {"TokenizedTurns", with_huge_count({0x00, 0x0D})},
      {"TokenizedTurn.image_patches", with_huge_count({0x00, 0x0D, 0x01, 0x00, 0x00})},
      {"SerializedThread.image_patches", with_huge_count({0x00, 0x0E, 0x00, 0x00})},
      {"SerializedThread.fragment_ranges", with_huge_count({0x00, 0x0E, 0x00, 0x00, 0x00})},
      {"EmbedImageResponse.patches", with_huge_count({0x00, 0x0F, 0x00})},
      {"Turns", with_huge_count({0x00, 0x12})},
      {"Turn.content", with_huge_count({0x00, 0x12, 0x01, 0x00})},
      {"Err", with_huge_count({0x01})},
  };
  for (const auto& [name, bytes] : cases) {
    g_largest = 0;
    auto r = wire::read_compact<WorkerReply>(bytes);
    const std::size_t largest = g_largest.load();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, wire::compact_errors::kEndOfBuffer) << name;
    EXPECT_LT(largest, 4096u) << name;
  }
}

// A count the bytes could hold still reserves at most a mebibyte ahead, however large one
// item is in memory.
TEST(ReplyMemory, ReserveIsCappedWhenTheCountIsPlausible) {
  const std::size_t claimed = 3'000'000;
  wire::Bytes bytes = {0x00, 0x0D};
  wire::put_varint(bytes, claimed);
  wire::put_varint(bytes, 0xFFFFFFFF);  // the first turn's role is longer than the input
  bytes.resize(bytes.size() + claimed, 0x00);
  g_largest = 0;
  auto r = wire::read_compact<WorkerReply>(bytes);
  const std::size_t largest = g_largest.load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, wire::compact_errors::kEndOfBuffer);
  EXPECT_LE(largest, std::size_t{1} << 20);
}

}  // namespace
