// The client's programming interface: configuration builders, queueing through the handle with
// and without a client state, and the transport error's texts and debug forms.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nodra/client/config.hpp"
#include "nodra/client/error.hpp"
#include "nodra/client/handle.hpp"
#include "test_protocol.hpp"

namespace client_api_test {

using namespace std::chrono_literals;
using nodra::client::Config;
using nodra::client::Error;
namespace err = nodra::client::error;

// Runs the client's interface without opening a connection. Configurations are built and read
// back, and open() wires a handle by hand to a client state, whose writer_rx receives what the
// handle queues. The handle tests then end one side, by dropping the state, closing or dropping
// the handle, or setting the latch, and look at what the other side sees. The last test compares
// the plain and debug texts of the transport errors.
TEST(Config, BuildersAppendHeadersAndReplaceCallbacks) {
  int which = 0;
  Config c = Config{"ws://h/x"}
                 .with_header("a", "1")
                 .with_header("b", "2")
                 .with_auth_bearer("tok")
                 .with_auth_bearer("tok2")
                 .on_reconnect([&](Config&) -> wire::Status<std::string> {
                   which = 1;
                   return {};
                 })
                 .on_reconnect([&](Config&) -> wire::Status<std::string> {
                   which = 2;
                   return {};
                 });
  // Headers are only ever appended, in call order. A second bearer token therefore adds another
  // Authorization entry and leaves the first in place.
  EXPECT_EQ(c.headers, (nodra::client::HeaderList{{"a", "1"},
                                                  {"b", "2"},
                                                  {"Authorization", "Bearer tok"},
                                                  {"Authorization", "Bearer tok2"}}));
  // The callback returns an empty status, which counts as success. Only the one registered last
  // runs, so the result is 2 and the first callback's 1 never appears.
  ASSERT_TRUE(c.on_reconnect_fn(c));
  EXPECT_EQ(which, 2);
  c.set_uri("wss://other/y");
  c.content_type = nodra::ContentType::Compact;
  // The request is built from the configuration as it stands at this call, so the new address and
  // content type are included.
  auto req = nodra::client::builder(c);
  EXPECT_EQ(req.uri, "wss://other/y");
  EXPECT_EQ(req.subprotocol, nodra::content_type_text(nodra::ContentType::Compact));
  EXPECT_EQ(req.headers, c.headers);
}

TEST(Config, PingPeriodDefaultsAndZeroMeansDefault) {
  Config c;
  EXPECT_EQ(c.ping_period(), 5s);
  c.heartbeat_interval_s = 7;
  EXPECT_EQ(c.ping_period(), 7s);
  c.heartbeat_interval_s = 0;
  EXPECT_EQ(c.ping_period(), 5s);
  // This replaces the 5 s default and applies here because the interval is still 0. A non-zero
  // interval takes precedence, as the next step shows with the 20 ms still set.
  c.timing.ping = 20ms;
  EXPECT_EQ(c.ping_period(), 20ms);
  // So many seconds do not fit a 64-bit count of a finer unit and would wrap to a small or
  // negative period. The check asks only for more than a day, which leaves the exact upper limit
  // open.
  c.heartbeat_interval_s = UINT64_MAX;  // no overflow
  EXPECT_GT(c.ping_period(), 24h);
}

using Handle = nodra::client::ClientHandle<tp::Protocol>;
using State = nodra::client::ClientState<tp::Protocol>;
using WMsg = nodra::client::WriterMsg<tp::Protocol>;

// Holds both ends of the client, so a test can end one of them and watch the other.
struct Opened {
  // Resetting this pointer stands for the end of the client's tasks.
  std::shared_ptr<State> state;
  rt::Receiver<nodra::client::MessageOrRaw<tp::Protocol>> events;
  rt::CancellationToken token;
  rt::Latch closed;
  // Optional because it can be built only once the token and latch exist, and so that a test can
  // destroy it on its own.
  std::optional<Handle> handle;
};

Opened open() {
  auto [state, tx, events] = State::create();
  Opened o{std::move(state), std::move(events), {}, {}, std::nullopt};
  // The handle shares the token and the latch with the struct: cancelling through the handle shows
  // in o.token, and setting o.closed wakes waits on the handle.
  o.handle.emplace("ws://h", std::move(tx), o.token, o.closed);
  return o;
}

TEST(Handle, QueuesInOrderBeforeAnyConnection) {
  auto o = open();
  auto r1 = o.handle->request(tp::Req(std::string("a")));
  auto s1 = o.handle->stream_request(tp::Req(tp::Add{1, 2}));
  ASSERT_TRUE(o.handle->notify(tp::CSE(tp::JobRequest{4})));
  ASSERT_TRUE(r1);
  ASSERT_TRUE(s1);
  std::vector<std::size_t> kinds;
  // Nothing reads the queue while the calls are made, so all three must succeed without a
  // connection. The indexes 0, 1 and 2 stand for request, stream request and notification in the
  // message variant.
  while (auto m = o.state->writer_rx.try_recv())
    kinds.push_back(std::get<nodra::client::Msg<tp::Protocol>>(m->value).value.index());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(Handle, AfterTheClientStateIsGoneEveryOperationHandsItsValueBack) {
  auto o = open();
  auto pending = o.handle->request(tp::Req(std::string("waiting")));
  auto stream = o.handle->stream_request(tp::Req(std::string("s")));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(stream);
  // The two messages are still in the queue and own the sending ends for their replies. Destroying
  // the state destroys them too, which closes the receivers held by the callers.
  o.state.reset();  // supervisor and tasks gone
  // Callers still waiting learn it.
  std::optional<tp::Reply> reply;
  // A wait of 0 s shows that the closing is already visible and does not depend on a timeout.
  EXPECT_EQ(pending->recv_for(0s, reply), rt::WaitStatus::closed);
  std::optional<tp::Reply> item;
  EXPECT_EQ(stream->recv_for(0s, item), rt::WaitStatus::closed);
  std::optional<nodra::client::MessageOrRaw<tp::Protocol>> ev;
  EXPECT_EQ(o.events.recv_for(0s, ev), rt::WaitStatus::closed);

  auto r = o.handle->request(tp::Req(std::string("late")));
  ASSERT_FALSE(r);
  // The refused request comes back inside the error unchanged, so a caller can use it again
  // without having kept a copy.
  EXPECT_EQ(r.error().value, tp::Req(std::string("late")));
  EXPECT_EQ(r.error().text(), "channel closed");
  auto s = o.handle->stream_request(tp::Req(tp::Add{5, 6}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().value, tp::Req(tp::Add{5, 6}));
  auto n = o.handle->notify(tp::CSE(tp::JobRequest{3}));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().value, tp::CSE(tp::JobRequest{3}));
}

TEST(Handle, CloseAndDropCancelTheClient) {
  auto o = open();
  o.handle->close();
  EXPECT_TRUE(o.token.is_cancelled());
  // The state is still alive here, so the refusal comes from closing the handle and not from a
  // missing receiver.
  EXPECT_FALSE(o.handle->request(tp::Req(std::string("x"))));
  auto d = open();
  // Destroying the handle without calling close() must cancel the client as well.
  d.handle.reset();
  EXPECT_TRUE(d.token.is_cancelled());
}

TEST(Handle, CloseWhileOtherThreadsQueue) {
  auto o = open();
  std::atomic<int> queued{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (o.handle->request(tp::Req(std::string("x"))))
          ++queued;
        else
          ++refused;
      }
    });
  // Runs while the threads are still sending, so how many requests get in depends on timing. Only
  // the total is fixed: each of the 4 * 500 calls is either queued or refused.
  o.handle->close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(queued + refused, 2000);
  // Once close() has returned, nothing more gets in, whichever thread asks.
  EXPECT_FALSE(o.handle->notify(tp::CSE(tp::JobRequest{1})));
}

TEST(Handle, ClosedIsALatchEveryWaitCompletesOnceEnded) {
  auto o = open();
  EXPECT_FALSE(o.handle->wait_closed_for(1ms));
  // The latch stays set, so a wait does not use it up and the later ones also succeed with a limit
  // of 0 s.
  o.closed.set();
  EXPECT_TRUE(o.handle->wait_closed_for(0s));
  EXPECT_TRUE(o.handle->wait_closed_for(0s));  // a second close does not wait its full limit
}

TEST(Handle, BodyFromAskStreamOnlyForStreams) {
  using M = nodra::client::Msg<tp::Protocol>;
  auto [tx, rx] = rt::unbounded_channel<tp::Reply>();
  M stream{nodra::client::AskStream<tp::Protocol>{tp::Req(std::string("b")), std::move(tx)}};
  EXPECT_EQ(M::body_from_ask_stream(std::move(stream)), tp::Req(std::string("b")));
  // Taking the request out of the message also destroys the reply sender inside it, so the
  // receiver learns that no reply will come.
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(M::body_from_ask_stream(M{nodra::client::CloseMsg{}}), std::nullopt);
}

TEST(TransportError, TextsAndDebugForms) {
  using Kind = nodra::SerializationDeserializationError::Kind;
  struct Case {
    Error error;
    std::string text;
    std::string debug;
  };
  // The plain text adds what helps a reader, such as the reason phrase after 503. The debug form
  // nests the names of the variants and puts quotes around strings.
  const std::vector<Case> cases = {
      {err::WebSocketError{nodra::client::WsError(nodra::client::WsError::Kind::Io,
                                                  "IO error: Connection refused")},
       "WebSocketError: IO error: Connection refused",
       "WebSocketError(Io(\"IO error: Connection refused\"))"},
      {err::CriticalDoubleRegistrationError{4}, "CriticalDoubleRegistrationError: id=4",
       "CriticalDoubleRegistrationError(4)"},
      {err::CriticalMissingResponseReceiver{9}, "CriticalMissingResponseReceiver: id=9",
       "CriticalMissingResponseReceiver(9)"},
      {nodra::SerializationDeserializationError{Kind::JsonError, "bad"},
       "SerializationDeserializationError: JsonError: bad",
       "SerializationDeserializationError(JsonError(\"bad\"))"},
      {err::ConnectionError{503}, "ConnectionError: 503 Service Unavailable",
       "ConnectionError(503)"},
      {err::WriterReceiverClosed{}, "Writer receiver closed", "WriterReceiverClosed"},
      {nodra::LockError{}, "Lock error: critical poison mutex error",
       "LockError(\"critical poison mutex error\")"},
      {err::HeartbeatLoss{}, "lost the heartbeat from the server", "HeartbeatLoss"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Success carries an empty value, which the debug form shows as the inner pair of parentheses.
  EXPECT_EQ(nodra::client::Outcome::ok().debug(), "Ok(())");
  EXPECT_EQ((nodra::client::Outcome{Error(err::HeartbeatLoss{})}.debug()), "Err(HeartbeatLoss)");
}

}  // namespace client_api_test
