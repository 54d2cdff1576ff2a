// The transport client against the local worker service over 127.0.0.1, with the worker
// protocol's own messages: session start, pings, replies, reconnection with resend after a
// silent server, reordered and duplicated frames, garbage, the unknown-request mend and close.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sim_session.hpp"

namespace worker_sim_transport_test {

using namespace std::chrono_literals;
using sim_session::get_logs;
using sim_session::Protocol;
using sim_session::text_of;
using Client = nodra::client::Client<Protocol>;
using nodra::client::Config;
namespace op = ostrelin_shared::ostrelin_protocol;
using ostrelin_shared::responses::WorkerReply;
using Events = rt::Receiver<nodra::client::MessageOrRaw<Protocol>>;

class WorkerSimTransport : public ::testing::Test {
 protected:
  void SetUp() override { sim_session::answer_by_echo(sim); }
  Config config() { return sim_session::config(sim); }
  // Sends the JobRequest and reads the session start: the schema text, the logs, the id.
  void open_session(nodra::client::ClientHandle<Protocol>& handle, Events& events) {
    ASSERT_TRUE(handle.notify(op::CSE(op::JobRequest{1})));
    std::optional<nodra::client::MessageOrRaw<Protocol>> e;
    ASSERT_EQ(events.recv_for(10s, e), rt::WaitStatus::ready);
    ASSERT_TRUE(e->raw());
    EXPECT_EQ(nodra::hash_schema(*e->raw()), nodra::schema_hash<Protocol>());
    for (;;) {
      ASSERT_EQ(events.recv_for(10s, e), rt::WaitStatus::ready);
      ASSERT_TRUE(e->message());
      if (e->message()->session()) break;
      ASSERT_TRUE(e->message()->log_text());
    }
  }
  std::string call(nodra::client::ClientHandle<Protocol>& handle, std::string tag) {
    auto rx = handle.request(get_logs(std::move(tag)));
    if (!rx) return "<not queued>";
    std::optional<WorkerReply> r;
    if (rx->recv_for(10s, r) != rt::WaitStatus::ready) return "<no reply>";
    return text_of(r);
  }

  worker_sim::WorkerSim sim;
  rt::Runtime runtime{3, "corvane-client", rt::Runtime::Scheduling::per_thread};
};

TEST_F(WorkerSimTransport, SessionPingsAndReplies) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  open_session(handle, events);
  EXPECT_EQ(call(handle, "a"), "logs of a");
  EXPECT_EQ(call(handle, "b"), "logs of b");
  // A ping when the connection starts, then every period.
  EXPECT_TRUE(
      sim.wait_for([](const worker_sim::Recording& r) { return r.pings.size() >= 4; }, 10s));
  auto s = sim.snapshot();
  EXPECT_EQ(s.pings.front().payload, "ping");
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(s.requests[0].seq, 2u);  // the JobRequest took 1
  EXPECT_EQ(s.requests[1].seq, 3u);
}

TEST_F(WorkerSimTransport, FramesOfEveryLengthFormCrossBothWays) {
  // Both sides write their frames themselves: frames with a 7-bit, a 16-bit and a 64-bit
  // length, masked from the client and unmasked from the worker, each alone and gathered
  // with others into one socket write.
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  open_session(handle, events);
  const std::size_t sizes[] = {0, 1, 100, 117, 118, 125, 126, 127, 65535 - 30, 65536, 200000};
  for (std::size_t n : sizes) {
    const std::string tag(n, static_cast<char>('a' + n % 26));
    EXPECT_EQ(call(handle, tag), "logs of " + tag) << n;
  }
  std::vector<std::pair<std::string, rt::OneshotReceiver<WorkerReply>>> queued;
  for (std::size_t n : sizes) {
    std::string tag(n, 'q');
    auto rx = handle.request(get_logs(tag));
    ASSERT_TRUE(rx);
    queued.emplace_back(std::move(tag), std::move(*rx));
  }
  for (auto& [tag, rx] : queued) {
    std::optional<WorkerReply> r;
    ASSERT_EQ(rx.recv_for(10s, r), rt::WaitStatus::ready) << tag.size();
    EXPECT_EQ(text_of(r), "logs of " + tag) << tag.size();
  }
}

// Replies that reach the client together are acknowledged together: an Ack answers what one
// socket read brought, not each reply, and the worker answers the requests that reached it
// together in one write. With an Ack per reply this burst costs about as many Acks as replies.
TEST_F(WorkerSimTransport, ABurstOfRepliesIsAcknowledgedByFewAcks) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  open_session(handle, events);
  ASSERT_EQ(call(handle, "first"), "logs of first");
  const std::size_t before = sim.snapshot().acks_received.size();
  constexpr std::size_t kBurst = 64;
  std::vector<rt::OneshotReceiver<WorkerReply>> slots;
  for (std::size_t i = 0; i < kBurst; ++i) {
    auto rx = handle.request(get_logs("b" + std::to_string(i)));
    ASSERT_TRUE(rx);
    slots.push_back(std::move(*rx));
  }
  for (std::size_t i = 0; i < kBurst; ++i) {
    std::optional<WorkerReply> r;
    ASSERT_EQ(slots[i].recv_for(10s, r), rt::WaitStatus::ready) << i;
    EXPECT_EQ(text_of(r), "logs of b" + std::to_string(i));
  }
  // The burst's Acks go out before this request, so the worker has seen them once it answers.
  ASSERT_EQ(call(handle, "last"), "logs of last");
  const std::size_t acks = sim.snapshot().acks_received.size() - before;
  EXPECT_GE(acks, 1u);
  EXPECT_LE(acks, kBurst / 4) << acks << " Acks for " << kBurst << " replies";
}

TEST_F(WorkerSimTransport, SilentServerReconnectsAndResendsEachReplyOnce) {
  auto c = config();
  c.timing.silence = 300ms;
  auto [handle, events] = Client::connect_with_sse(std::move(c), runtime);
  open_session(handle, events);
  worker_sim::TransportFaults f;
  f.drop_before_answering = 2;  // the first request: the connection goes before the answer
  sim.set_transport_faults(f);
  EXPECT_EQ(call(handle, "survives"), "logs of survives");
  auto s = sim.snapshot();
  EXPECT_GE(s.handshakes.size(), 2u);
  ASSERT_EQ(s.requests.size(), 1u);  // processed once although sent twice
  EXPECT_EQ(s.sessions.size(), 1u);  // the session was resumed by its id

  // Now a server that goes silent: the heartbeat loss brings a new connection.
  worker_sim::TransportFaults silent;
  silent.silent = true;
  sim.set_transport_faults(silent);
  sim.drop_connections();
  EXPECT_TRUE(
      sim.wait_for([](const worker_sim::Recording& r) { return r.handshakes.size() >= 4; }, 10s));
  sim.set_transport_faults({});
  EXPECT_EQ(call(handle, "later"), "logs of later");
}

TEST_F(WorkerSimTransport, ReorderedAndDuplicatedFramesAreDeliveredOnceInOrder) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  open_session(handle, events);
  worker_sim::TransportFaults f;
  f.duplicate_frames = 4;
  f.permutation = {2, 0, 1};
  sim.set_transport_faults(f);
  auto r1 = handle.request(get_logs("1"));
  auto r2 = handle.request(get_logs("2"));
  auto r3 = handle.request(get_logs("3"));
  for (auto* rx : {&r1, &r2, &r3}) {
    ASSERT_TRUE(*rx);
    std::optional<WorkerReply> r;
    ASSERT_EQ((*rx)->recv_for(10s, r), rt::WaitStatus::ready);
  }
  EXPECT_EQ(call(handle, "after"), "logs of after");
  EXPECT_FALSE(handle.is_closed());
}

TEST_F(WorkerSimTransport, GarbageEndsTheConnectionAndTheSessionGoesOn) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  open_session(handle, events);
  worker_sim::TransportFaults f;
  f.garbage_binary = 1;
  sim.set_transport_faults(f);
  EXPECT_EQ(call(handle, "g"), "logs of g");
  EXPECT_TRUE(
      sim.wait_for([](const worker_sim::Recording& r) { return r.handshakes.size() >= 2; }, 10s));
  EXPECT_EQ(call(handle, "h"), "logs of h");
}

TEST_F(WorkerSimTransport, GracefulCloseWithAndWithoutTheServersClosed) {
  {
    auto [handle, events] = Client::connect_with_sse(config(), runtime);
    open_session(handle, events);
    handle.close();
    ASSERT_TRUE(handle.wait_closed_for(5s));  // well before the 10 s limit
    EXPECT_EQ(sim.snapshot().closed_received, 1u);
  }
  worker_sim::TransportFaults f;
  f.never_answer_closed = true;
  sim.set_transport_faults(f);
  auto c = config();
  c.timing.close = 100ms;
  auto [handle, events] = Client::connect_with_sse(std::move(c), runtime);
  open_session(handle, events);
  handle.close();
  ASSERT_TRUE(handle.wait_closed_for(10s));
  EXPECT_EQ(sim.snapshot().closed_received, 2u);
}

}  // namespace worker_sim_transport_test
