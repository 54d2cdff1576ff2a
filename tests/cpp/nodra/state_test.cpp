// Delivery state: send history, peer acknowledgements, receive order with acknowledgements,
// the missing-number age check on a fake clock, and the bound on a gap.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nodra/state.hpp"
#include "support/log_capture.hpp"
#include "test_protocol.hpp"

namespace state_test {

using namespace std::chrono_literals;
using tp::ServerMsg;
using State = nodra::State<ServerMsg>;

ServerMsg closed(std::uint64_t seq) {
  return ServerMsg(ServerMsg::Closed{{seq, {}}});
}

TEST(SendHistory, KeepsBytesUntilAcknowledgedAndResendsWhatIsListed) {
  State s;
  for (std::uint64_t n = 1; n <= 6; ++n)
    ASSERT_TRUE(s.insert_in_history(n, "f" + std::to_string(n)));
  ASSERT_TRUE(s.insert_in_history(3, "f3'"));  // same number: replaced
  EXPECT_EQ(*s.history_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  const std::uint64_t wanted[] = {6, 9, 3};
  EXPECT_EQ(*s.get_from_history(wanted), (std::vector<std::string>{"f6", "f3'"}));

  // Ack (0, []) removes nothing and asks for nothing.
  EXPECT_TRUE(s.process_peer_ack({0, {}})->empty());
  EXPECT_EQ(s.history_ids()->size(), 6u);

  test_support::ScopedLogCapture sub;
  // Ack (4, [2, 6]): 1..4 go, 2 is logged as not found, 6 is to be sent again.
  EXPECT_EQ(*s.process_peer_ack({4, {2, 6}}), (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(*s.history_ids(), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(sub->lines(), (std::vector<std::string>{"nodra missing 2 not found in history"}));
  // Only numbers already acknowledged listed missing: nothing to resend.
  EXPECT_TRUE(s.process_peer_ack({4, {1, 3}})->empty());
  EXPECT_TRUE(s.get_from_history(std::vector<std::uint64_t>{})->empty());
}

// A frame listed as missing goes out again at most once per round trip: a listing that may have
// been written before the resend arrived is ignored; a reconnection resends everything once.
TEST(SendHistory, ListedFramesAreResentAtMostOncePerRoundTrip) {
  State s;
  for (std::uint64_t n = 1; n <= 5; ++n)
    ASSERT_TRUE(s.insert_in_history(n, "f" + std::to_string(n)));
  EXPECT_EQ(*s.note_peer_ack({1, {2, 4, 9}}, 0), 2u);
  EXPECT_EQ(*s.note_peer_ack({1, {2, 4}}, 0), 0u);  // already waiting to go out
  EXPECT_TRUE(s.resends_pending());
  std::vector<std::uint64_t> ids;
  EXPECT_EQ(*s.take_resends(10, 3, &ids), (std::vector<std::string>{"f2", "f4"}));
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_FALSE(s.resends_pending());
  // Listed again before round trip 3 has come back: the listing predates the resend.
  EXPECT_EQ(*s.note_peer_ack({1, {2, 4}}, 2), 0u);
  EXPECT_TRUE(s.take_resends(10, 4)->empty());
  // Listed after it: lost again, so sent again.
  EXPECT_EQ(*s.note_peer_ack({1, {4}}, 3), 1u);
  EXPECT_EQ(*s.take_resends(10, 5), (std::vector<std::string>{"f4"}));

  // A reconnection resends the whole history; earlier marks go.
  EXPECT_EQ(*s.note_peer_ack({1, {2}}, 9), 1u);
  s.clear_resends();
  EXPECT_FALSE(s.resends_pending());
  const std::uint64_t all[] = {2, 3, 4, 5};
  EXPECT_EQ(s.get_from_history_for_resend(all, 11)->size(), 4u);
  EXPECT_EQ(*s.note_peer_ack({1, {3}}, 10), 0u);
  EXPECT_EQ(*s.note_peer_ack({1, {3}}, 11), 1u);
  // Acknowledged frames leave even when marked.
  EXPECT_EQ(*s.note_peer_ack({5, {}}, 11), 0u);
  EXPECT_TRUE(s.take_resends(10, 12)->empty());
  EXPECT_TRUE(s.history_ids()->empty());
}

struct Step {
  std::uint64_t seq;
  std::vector<std::uint64_t> delivered;  // sequence numbers, in delivery order
  bool ack;
  std::uint64_t rx_contig;
  std::vector<std::uint64_t> missing;
};

void run(const std::vector<Step>& steps) {
  State s;
  for (const auto& st : steps) {
    auto r = s.process_recv_msg(st.seq, closed(st.seq));
    ASSERT_TRUE(r);
    std::vector<std::uint64_t> got;
    for (const auto& m : r->deliver) got.push_back(*m.seq());
    EXPECT_EQ(got, st.delivered) << "after " << st.seq;
    ASSERT_EQ(r->ack.has_value(), st.ack) << "after " << st.seq;
    if (st.ack) {
      EXPECT_EQ(r->ack->rx_contig, st.rx_contig) << "after " << st.seq;
      EXPECT_EQ(r->ack->missing, st.missing) << "after " << st.seq;
    }
  }
}

TEST(ReceiveOrder, InOrderMessagesAreDeliveredAtOnce) {
  run({{1, {1}, true, 1, {}}, {2, {2}, true, 2, {}}, {3, {3}, true, 3, {}}});
}

TEST(ReceiveOrder, GapFilledLater) {
  run({{3, {}, true, 0, {1, 2}}, {1, {1}, true, 1, {2}}, {2, {2, 3}, true, 3, {}}});
}

TEST(ReceiveOrder, ReverseOrderKeepsNumbersMissingUntilDelivered) {
  run({{3, {}, true, 0, {1, 2}}, {2, {}, true, 0, {1, 2}}, {1, {1, 2, 3}, true, 3, {}}});
}

TEST(ReceiveOrder, BufferedNumbersStayListedMissing) {
  run({{3, {}, true, 0, {1, 2}}, {5, {}, true, 0, {1, 2, 3, 4}}});
}

TEST(ReceiveOrder, Duplicates) {
  // A copy of a delivered message: dropped without an Ack. Of a buffered one: dropped, Ack sent.
  run({{1, {1}, true, 1, {}},
       {1, {}, false, 0, {}},
       {3, {}, true, 1, {2}},
       {3, {}, true, 1, {2}},
       {2, {2, 3}, true, 3, {}},
       {3, {}, false, 0, {}}});
}

TEST(ReceiveOrder, DeliversBufferedMessagesThemselvesNotCopies) {
  State s;
  ASSERT_TRUE(s.process_recv_msg(2, ServerMsg(ServerMsg::Raw{"second"})));
  auto r = s.process_recv_msg(1, ServerMsg(ServerMsg::Raw{"first"}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->deliver.size(), 2u);
  EXPECT_EQ(r->deliver[0], ServerMsg(ServerMsg::Raw{"first"}));
  EXPECT_EQ(r->deliver[1], ServerMsg(ServerMsg::Raw{"second"}));
}

TEST(ReceiveOrder, GapBeyondTheBoundEndsTheConnectionInsteadOfFillingMemory) {
  State s;
  // Exactly the bound past the expected number is still buffered...
  ASSERT_TRUE(s.process_recv_msg(1 + State::kMaxGap, closed(1 + State::kMaxGap)));
  // ...one more is refused and changes nothing.
  auto r = s.process_recv_msg(2 + State::kMaxGap, closed(2 + State::kMaxGap));
  ASSERT_FALSE(r);
  const auto& gap = std::get<nodra::GapError>(r.error().error);
  EXPECT_EQ(gap.seq, 2 + State::kMaxGap);
  EXPECT_EQ(gap.expected, 1u);
  EXPECT_EQ(s.expected_for_test(), 1u);
  auto far = s.process_recv_msg(UINT64_MAX, closed(UINT64_MAX));
  EXPECT_FALSE(far);
}

TEST(SanityCheck, MissingNumberAgeOnAFakeClock) {
  auto clock = std::make_shared<rt::FakeClock>();
  State s(clock);
  EXPECT_TRUE(*s.sanity_check());                 // empty
  ASSERT_TRUE(s.process_recv_msg(3, closed(3)));  // 1 and 2 missing
  clock->advance(120s);
  EXPECT_TRUE(*s.sanity_check());  // exactly 120 s passes
  clock->advance(1ns);
  EXPECT_FALSE(*s.sanity_check());
  // A later out-of-order message re-stamps 1 and 2: their age restarts.
  ASSERT_TRUE(s.process_recv_msg(4, closed(4)));
  EXPECT_TRUE(*s.sanity_check());
  clock->advance(121s);
  EXPECT_FALSE(*s.sanity_check());
  // Delivered numbers leave the set.
  ASSERT_TRUE(s.process_recv_msg(1, closed(1)));
  ASSERT_TRUE(s.process_recv_msg(2, closed(2)));
  EXPECT_TRUE(*s.sanity_check());
}

TEST(MissingRange, StampsEachNumberAndIgnoresAnEmptyRange) {
  rt::FakeClock clock;
  nodra::MissingSet m;
  nodra::insert_missing_range(m, 5, 4, clock);
  EXPECT_TRUE(m.empty());
  nodra::insert_missing_range(m, 2, 4, clock);
  EXPECT_EQ(m.size(), 3u);
  const auto first = m.at(2);
  clock.advance(1s);
  nodra::insert_missing_range(m, 4, 4, clock);
  EXPECT_EQ(m.at(4) - first, 1s);
  EXPECT_EQ(m.at(2), first);
}

TEST(MissingRange, RangesSplitAndReStamp) {
  rt::FakeClock clock;
  nodra::MissingSet m;
  const auto t0 = clock.now();
  nodra::insert_missing_range(m, 10, 20, clock);
  m.erase(12, 14);
  EXPECT_EQ(m.size(), 8u);
  EXPECT_TRUE(m.contains(11));
  EXPECT_FALSE(m.contains(13));
  EXPECT_TRUE(m.contains(15));
  clock.advance(1s);
  nodra::insert_missing_range(m, 5, 15, clock);
  EXPECT_EQ(m.size(), 16u);  // 5..15 and 16..20
  EXPECT_EQ(m.at(13), t0 + 1s);
  EXPECT_EQ(m.at(16), t0);
  EXPECT_EQ(*m.oldest(), t0);
  std::vector<std::uint64_t> all;
  m.for_each_number([&](std::uint64_t n) { all.push_back(n); });
  EXPECT_EQ(all.size(), 16u);
  EXPECT_EQ(all.front(), 5u);
  EXPECT_EQ(all.back(), 20u);
  m.erase(0, 100);
  EXPECT_TRUE(m.empty());
}

// A message a million ahead is one range, not a million entries; the Ack built when it is
// written lists every number.
TEST(ReceiveOrder, FarAheadMessageIsOneRangeAndTheAckIsBuiltWhenAsked) {
  auto clock = std::make_shared<rt::FakeClock>();
  State s(clock);
  std::vector<ServerMsg> deliver;
  auto ack_due = s.order_recv_msg(1'000'001, closed(1'000'001), deliver);
  ASSERT_TRUE(ack_due);
  EXPECT_TRUE(*ack_due);
  EXPECT_TRUE(deliver.empty());
  auto ack = s.current_ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->rx_contig, 0u);
  ASSERT_EQ(ack->missing.size(), 1'000'000u);
  EXPECT_EQ(ack->missing.back(), 1'000'000u);
  clock->advance(121s);
  EXPECT_FALSE(*s.sanity_check());
  // An old duplicate asks for no Ack.
  ASSERT_TRUE(s.order_recv_msg(1, closed(1), deliver));
  EXPECT_EQ(deliver.size(), 1u);
  EXPECT_FALSE(*s.order_recv_msg(1, closed(1), deliver));
  EXPECT_EQ(deliver.size(), 1u);
}

TEST(StateConcurrency, HalvesAreUsedFromSeveralThreads) {
  State s;
  std::thread writer([&] {
    for (std::uint64_t n = 1; n <= 2000; ++n) ASSERT_TRUE(s.insert_in_history(n, "x"));
  });
  std::thread acker([&] {
    for (std::uint64_t n = 1; n <= 2000; ++n) ASSERT_TRUE(s.process_peer_ack({n / 2, {n}}));
  });
  std::thread reader([&] {
    for (std::uint64_t n = 2000; n >= 1; --n) ASSERT_TRUE(s.process_recv_msg(n, closed(n)));
  });
  writer.join();
  acker.join();
  reader.join();
  EXPECT_EQ(s.expected_for_test(), 2001u);
}

}  // namespace state_test
