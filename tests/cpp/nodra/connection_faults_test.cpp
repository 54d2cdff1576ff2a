// The transport under connection faults against the local worker service over 127.0.0.1: the
// k-th read, write, ping or connection attempt fails (reset, close, error) with many calls in
// flight; random resets under 300 concurrent calls; a server whose numbering leaves a gap that
// never fills (memory stays bounded, the missing-number check ends the client); and a
// reconnection during a burst (each unacknowledged frame reaches the worker at most twice).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim_session.hpp"

namespace connection_faults_test {

using namespace std::chrono_literals;
using sim_session::answer_by_echo;
using sim_session::get_logs;
using sim_session::Protocol;
using sim_session::text_of;
using Client = nodra::client::Client<Protocol>;
using Handle = nodra::client::ClientHandle<Protocol>;
using nodra::client::Config;
using nodra::client::FaultPlan;
namespace op = ostrelin_shared::ostrelin_protocol;
using ostrelin_shared::responses::WorkerReply;
using Slot = rt::OneshotReceiver<WorkerReply>;

// Sanitizers keep freed memory in quarantine and add shadow memory: resident size says nothing
// about the transport there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// The sanitizers run this transport many times slower: a tenth of the out-of-order frames
// still arrive after the gap, in the same order, within the test's time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kOutOfOrderFrames = 2'000;
#else
constexpr std::size_t kOutOfOrderFrames = 20'000;
#endif

// Resident memory of this process.
std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Samples the resident memory until stopped; the largest growth over the start.
class RssWatch {
 public:
  RssWatch()
      : start_(rss_bytes()), thread_([this] {
          while (!stop_.load()) {
            const std::size_t now = rss_bytes();
            if (now > start_) peak_growth_.store(std::max(peak_growth_.load(), now - start_));
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~RssWatch() { finish(); }
  std::size_t finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_growth_.load();
  }

 private:
  std::size_t start_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_growth_{0};
  std::thread thread_;
};

class ConnectionFaults : public ::testing::Test {
 protected:
  // The missing numbers' age is checked often: the gap cases end by it.
  static Config config(worker_sim::WorkerSim& sim, bool reconnect = true) {
    Config c = sim_session::config(sim, reconnect);
    c.timing.missing_check = 5ms;
    return c;
  }
  // With `refusal_ok`, a session that has already ended (no reconnection) refuses the rest.
  static std::vector<Slot> queue_calls(const Handle& handle, std::size_t n,
                                       const std::string& prefix, bool refusal_ok = false) {
    std::vector<Slot> slots;
    slots.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto rx = handle.request(get_logs(prefix + std::to_string(i)));
      if (!rx) {
        EXPECT_TRUE(refusal_ok) << "call " << i << " refused";
        break;
      }
      slots.push_back(std::move(*rx));
    }
    return slots;
  }
  // Every slot gets its own reply (or, when `closed_ok`, reports the client's end); returns
  // the number of replies.
  static std::size_t expect_each_reply(std::vector<Slot>& slots, const std::string& prefix,
                                       bool closed_ok = false) {
    std::size_t replies = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      std::optional<WorkerReply> r;
      const auto st = slots[i].recv_for(30s, r);
      if (closed_ok && st == rt::WaitStatus::closed) continue;
      EXPECT_EQ(st, rt::WaitStatus::ready) << "call " << i;
      if (st != rt::WaitStatus::ready) return replies;
      EXPECT_EQ(text_of(r), "logs of " + prefix + std::to_string(i));
      ++replies;
    }
    return replies;
  }
  // The worker processed each request once.
  static void expect_processed_once(const worker_sim::Recording& rec) {
    std::map<std::pair<std::string, std::uint64_t>, int> seen;
    for (const auto& r : rec.requests) ++seen[{r.session, r.seq}];
    for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << "request " << key.second;
  }

  rt::Runtime runtime{3, "corvane-client", rt::Runtime::Scheduling::per_thread};
};

struct FaultCase {
  FaultPlan::Op op;
  std::uint64_t max_k;
};

const char* op_name(FaultPlan::Op o) {
  switch (o) {
    case FaultPlan::Op::Connect:
      return "connect";
    case FaultPlan::Op::Read:
      return "read";
    case FaultPlan::Op::Write:
      return "write";
    case FaultPlan::Op::Ping:
      return "ping";
  }
  return "?";
}

const char* how_name(FaultPlan::How h) {
  switch (h) {
    case FaultPlan::How::Reset:
      return "reset";
    case FaultPlan::How::Close:
      return "close";
    case FaultPlan::How::Error:
      return "error";
  }
  return "?";
}

// The k-th operation fails while 64 calls are in flight. With reconnection every call gets its
// reply once and the worker processes each request once; without it every call gets its reply
// or learns that the client has ended. The client always closes without hanging.
TEST_F(ConnectionFaults, KthOperationFailsWithManyCallsInFlight) {
  const FaultCase cases[] = {{FaultPlan::Op::Write, 16},
                             {FaultPlan::Op::Ping, 4},  // the write side failing first
                             {FaultPlan::Op::Read, 16},
                             {FaultPlan::Op::Connect, 3}};
  const FaultPlan::How hows[] = {FaultPlan::How::Reset, FaultPlan::How::Close,
                                 FaultPlan::How::Error};
  for (const auto& c : cases) {
    for (auto how : hows) {
      for (std::uint64_t k = 1; k <= c.max_k; ++k) {
        for (bool reconnect : {true, false}) {
          if (!reconnect && (how != FaultPlan::How::Reset || c.op == FaultPlan::Op::Connect))
            continue;
          SCOPED_TRACE(std::string(op_name(c.op)) + " " + how_name(how) +
                       " k=" + std::to_string(k) + (reconnect ? "" : " without reconnection"));
          worker_sim::WorkerSim sim;
          answer_by_echo(sim);
          auto cfg = config(sim, reconnect);
          cfg.faults = std::make_shared<FaultPlan>(c.op, how, k);
          auto [handle, events] = Client::connect_with_sse(std::move(cfg), runtime);
          // Without reconnection a first ping failing within its 25 ms may already have
          // ended the session: then it refuses this too.
          const bool notified = static_cast<bool>(handle.notify(op::CSE(op::JobRequest{1})));
          if (reconnect) {
            ASSERT_TRUE(notified);
          }
          auto slots = queue_calls(handle, 64, "c", !reconnect);
          const auto replies = expect_each_reply(slots, "c", !reconnect);
          if (reconnect) {
            EXPECT_EQ(replies, slots.size());
          }
          handle.close();
          EXPECT_TRUE(handle.wait_closed_for(30s));
          expect_processed_once(sim.snapshot());
          if (HasFatalFailure() || HasNonfatalFailure()) return;
        }
      }
    }
  }
}

// 300 calls at once, the connection reset at a random read or write, again and again.
TEST_F(ConnectionFaults, RandomResetsUnderThreeHundredConcurrentCalls) {
  worker_sim::WorkerSim sim;
  answer_by_echo(sim);
  std::mt19937_64 random(20261212);
  for (int rep = 0; rep < 100; ++rep) {
    const auto op = random() % 2 ? FaultPlan::Op::Read : FaultPlan::Op::Write;
    const std::uint64_t k = 1 + random() % 400;
    SCOPED_TRACE("repetition " + std::to_string(rep) + ": " + op_name(op) +
                 " k=" + std::to_string(k));
    auto cfg = config(sim);
    cfg.faults = std::make_shared<FaultPlan>(op, FaultPlan::How::Reset, k);
    auto [handle, events] = Client::connect_with_sse(std::move(cfg), runtime);
    ASSERT_TRUE(handle.notify(op::CSE(op::JobRequest{1})));
    const std::string prefix = "r" + std::to_string(rep) + "-";
    auto slots = queue_calls(handle, 300, prefix);
    ASSERT_EQ(expect_each_reply(slots, prefix), slots.size());
    handle.close();
    ASSERT_TRUE(handle.wait_closed_for(30s));
  }
  expect_processed_once(sim.snapshot());
}

struct GapCase {
  const char* name;
  std::uint64_t jump;
  std::size_t calls;
};

// The worker's numbering jumps ahead, so one number or a million never arrive. Replies arrive
// out of order and the worker resends what the Acks list, yet memory stays bounded and, once
// the missing numbers are older than the limit, the check ends the client for good.
TEST_F(ConnectionFaults, GapThatNeverFillsEndsTheClientWithBoundedMemory) {
  const GapCase cases[] = {{"one skipped number", 1, 50},
                           {"many out-of-order frames", 1, kOutOfOrderFrames},
                           {"a frame a million ahead", 1'000'000, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RssWatch rss;
    worker_sim::WorkerSim sim;
    answer_by_echo(sim);
    auto clock = std::make_shared<rt::FakeClock>();
    auto cfg = config(sim);
    cfg.clock = clock;
    auto [handle, events] = Client::connect_with_sse(std::move(cfg), runtime);
    ASSERT_TRUE(handle.notify(op::CSE(op::JobRequest{1})));
    // The session opening goes through in order; the gap comes with the replies.
    ASSERT_TRUE(
        sim.wait_for([](const worker_sim::Recording& r) { return !r.acks_received.empty(); }, 10s));
    worker_sim::TransportFaults f;
    f.jump_seq = c.jump;
    sim.set_transport_faults(f);
    auto slots = queue_calls(handle, c.calls, "g");
    ASSERT_TRUE(sim.wait_for(
        [&](const worker_sim::Recording& r) { return r.requests.size() >= c.calls; }, 60s));
    // What the worker sends again (the Acks list the buffered replies too) keeps arriving
    // while the missing numbers age; it is old news, so it does not make them younger.
    // A reply still on its way when the clock moves re-stamps the gap; it ages again after.
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
      clock->advance(121s);
      ended = handle.wait_closed_for(100ms);
    }
    EXPECT_TRUE(ended);
    // Nothing after the gap was delivered; the client's end tells every waiting call.
    std::optional<WorkerReply> r;
    EXPECT_EQ(slots.front().recv_for(10s, r), rt::WaitStatus::closed);
    const std::size_t growth = rss.finish();
    if (kMeasuresMemory) {
      EXPECT_LT(growth, 100u << 20) << "grew by " << (growth >> 20) << " MiB";
    }
  }
}

// The connection goes during a burst of 3,000 calls; after the reconnection every call is
// answered, and no frame reaches the worker more than twice (once before, once after).
TEST_F(ConnectionFaults, ReconnectionDuringABurstResendsEachFrameOnce) {
  worker_sim::WorkerSim sim;
  answer_by_echo(sim);
  worker_sim::TransportFaults f;
  f.drop_after_answering = 1500;
  sim.set_transport_faults(f);
  auto cfg = config(sim);
  // The round trip that frees a frame for another resend is a ping's. The worker queues its
  // Acks behind replies but answers pings at once, so with pings every few milliseconds a
  // pong may overtake an Ack written before the resend arrived.
  cfg.timing.ping = 1s;
  auto [handle, events] = Client::connect_with_sse(std::move(cfg), runtime);
  ASSERT_TRUE(handle.notify(op::CSE(op::JobRequest{1})));
  auto slots = queue_calls(handle, 3000, "b");
  ASSERT_EQ(expect_each_reply(slots, "b"), slots.size());
  handle.close();
  ASSERT_TRUE(handle.wait_closed_for(30s));
  auto rec = sim.snapshot();
  ASSERT_GE(rec.handshakes.size(), 2u);
  ASSERT_EQ(rec.receipts.size(), 1u);
  for (const auto& [seq, n] : rec.receipts.begin()->second) EXPECT_LE(n, 2u) << "frame " << seq;
  expect_processed_once(rec);
}

}  // namespace connection_faults_test
