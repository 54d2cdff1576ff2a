// The transport end to end against a scripted server on 127.0.0.1: pings, replies, ordering,
// acknowledgements and resends, reconnection policy, graceful close, failures and their logs.
// Periods are shortened through Timing; every wait has a deadline.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "nodra/client/supervisor.hpp"
#include "shared_tracing/event.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "test_peer.hpp"
#include "test_protocol.hpp"
#include "worker_sim/test_pki.hpp"
#include "worker_sim/worker_sim.hpp"

namespace transport_test {

using namespace std::chrono_literals;
using nodra::client::Config;
using L = shared_tracing::Level;
using tp::ClientMsg;
using tp::ServerFrame;
using tp::ServerMsg;
using Client = nodra::client::Client<tp::Protocol>;

// Matches the messages that begin with `prefix`.
test_support::LogCapture::Match starting(std::string prefix) {
  // rfind with position 0 compares at the start alone, so text that holds the prefix further on
  // does not match. The prefix is moved into the closure because the matcher outlives this call.
  return [prefix = std::move(prefix)](const std::string& s) { return s.rfind(prefix, 0) == 0; };
}

// The two numbers are independent: seq is the server's own message numbering, which decides
// delivery order and Acks, while req_id is the number of the client message being answered. So
// response(1, 99, 0) is next in order and yet answers no request.
ServerFrame response(std::uint64_t seq, std::uint64_t req_id, std::uint64_t value) {
  return ServerFrame(ServerMsg(ServerMsg::Response{{seq, {tp::Reply(value), req_id}}}));
}
// One value of a stream; the stream stays open until finish() is sent with the same req_id. Both
// take a seq of their own, as in item(3, 3, 30) followed by finish(4, 3).
ServerFrame item(std::uint64_t seq, std::uint64_t req_id, std::uint64_t value) {
  return ServerFrame(ServerMsg(
      ServerMsg::StreamResponse{{seq, {nodra::StreamItem<tp::Reply>(tp::Reply(value)), req_id}}}));
}
ServerFrame finish(std::uint64_t seq, std::uint64_t req_id) {
  return ServerFrame(ServerMsg(
      ServerMsg::StreamResponse{{seq, {nodra::StreamItem<tp::Reply>(nodra::Finish{}), req_id}}}));
}
ServerFrame server_closed(std::uint64_t seq) {
  return ServerFrame(ServerMsg(ServerMsg::Closed{{seq, {}}}));
}

// A missing reply and an Err reply both give nullopt, so a comparison with the expected number
// fails cleanly instead of std::get throwing.
std::optional<std::uint64_t> value_of(const std::optional<tp::Reply>& r) {
  if (!r || r->index() != 0) return std::nullopt;
  return std::get<0>(r->value);
}

// Gives each test a fresh server, client runtime and log capture. Members are destroyed in reverse
// order, so the runtime that runs the clients goes before the server they talk to.
class Transport : public ::testing::Test {
 protected:
  // An empty uri means the fixture's own server. No reconnect policy is set, so an established
  // connection that ends also ends the client. The silence and close limits of 30 s are longer
  // than the 10 s test deadlines, so a client seen to end within a deadline was not ended by them.
  Config config(std::string uri = {}) {
    Config c;
    c.uri = uri.empty() ? peer.url() + "/api/v1/recipe" : uri;
    c.content_type = nodra::ContentType::Compact;
    c.timing.retry = 20ms;
    c.timing.ping = 1h;  // tests that look at pings shorten it
    c.timing.silence = 30s;
    c.timing.close = 30s;
    return c;
  }
  // Accepts every outcome, a clean end included, and leaves the configuration unchanged, so the
  // next connection goes to the same address.
  static Config reconnecting(Config c) {
    return std::move(c)
        .should_reconnect([](const nodra::client::Outcome&) { return true; })
        .on_reconnect([](Config&) -> wire::Status<std::string> { return {}; });
  }
  // The next client frame on `conn`, which must be one.
  tp::ClientFrame frame(peer::Connection& conn) {
    auto f = conn.next_frame<tp::Protocol>();
    EXPECT_TRUE(f.has_value());
    // The substitute is an Ack, so a caller's check of data() fails too instead of reading an
    // absent frame.
    return f ? std::move(*f) : tp::ClientFrame(nodra::Ack{});
  }
  nodra::Ack ack(peer::Connection& conn) {
    auto f = frame(conn);
    EXPECT_TRUE(f.ack()) << "not an Ack";
    // No test expects this number, so the caller's comparison fails as well.
    return f.ack() ? *f.ack() : nodra::Ack{UINT64_MAX, {}};
  }

  peer::Peer peer;  // outlives every client
  rt::Runtime runtime{3, "corvane-client"};
  test_support::ScopedLogCapture logs{"nodra::client"};
};

TEST_F(Transport, PingAtOnceThenEveryPeriod) {
  auto c = config();
  c.timing.ping = 20ms;
  auto [handle, events] = Client::connect_with_sse(std::move(c), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  // The client offers its content type as the WebSocket subprotocol, which the server recorded
  // from the upgrade request.
  EXPECT_EQ(conn->subprotocol(), nodra::content_type_text(nodra::ContentType::Compact));
  auto first = conn->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, peer::Incoming::Kind::Ping);
  EXPECT_EQ(first->data, "ping");
  int pings = 1;
  // Three more pings after the first. Other messages are skipped, and a stop shows when next()
  // runs into its own deadline.
  while (pings < 4) {
    auto m = conn->next();
    ASSERT_TRUE(m) << "pings stopped after " << pings;
    if (m->kind == peer::Incoming::Kind::Ping) ++pings;
  }
}

TEST_F(Transport, PongsKeepASilentConnectionAlive) {
  auto c = config();
  c.timing.ping = 20ms;
  // Thirty pongs at one per 20 ms take about 600 ms, four times this limit, so the connection
  // survives just because pongs count as a sign of life.
  c.timing.silence = 150ms;
  auto [handle, events] = Client::connect_with_sse(std::move(c), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  // The server sends nothing but the pongs its WebSocket layer answers with, for well over the
  // silence limit.
  ASSERT_TRUE(logs->wait(L::trace, starting("pong received with value "), 30));
  // The numbers are the bytes of "ping" in decimal. Equal counts mean that each pong logged
  // carried exactly the payload that was sent.
  EXPECT_EQ(logs->count_text(L::trace, "pong received with value [112, 105, 110, 103]"),
            logs->count(L::trace, starting("pong")));
  EXPECT_EQ(logs->count(L::info, starting("read task")), 0u) << logs->dump();
}

TEST_F(Transport, RequestQueuedBeforeConnectingIsSentNumberedAndAnswered) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  // Made before the server has accepted anything, so the request has to wait in the client until
  // the connection is up.
  auto reply = handle.request(tp::Req(std::string("a")));
  ASSERT_TRUE(reply);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  auto f = frame(*conn);
  ASSERT_TRUE(f.data());
  EXPECT_EQ(*f.data(), ClientMsg(ClientMsg::Request{{1, tp::Req(std::string("a"))}}));
  conn->send<tp::Protocol>(response(1, 1, 42));
  std::optional<tp::Reply> r;
  ASSERT_EQ(reply->recv_for(10s, r), rt::WaitStatus::ready);
  EXPECT_EQ(value_of(r), 42u);
  EXPECT_EQ(ack(*conn), (nodra::Ack{1, {}}));
  // The next message continues the numbering.
  ASSERT_TRUE(handle.notify(tp::CSE(tp::JobRequest{2})));
  auto ev = frame(*conn);
  ASSERT_TRUE(ev.data());
  // The Ack sent in between took no number: the request was 1 and this event is 2.
  EXPECT_EQ(ev.data()->seq(), 2u);
}

TEST_F(Transport, ReorderedAndDuplicatedServerMessagesAreDeliveredOnceInOrder) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  auto r1 = handle.request(tp::Req(std::string("one")));
  auto r2 = handle.request(tp::Req(std::string("two")));
  auto stream = handle.stream_request(tp::Req(std::string("s")));
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  // Takes the three requests, numbered 1 to 3, off the connection so that the reads below meet
  // nothing but Acks.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame(*conn).data());

  // Message 3 comes first, so it is held back: nothing is contiguous yet and 1 and 2 are missing.
  conn->send<tp::Protocol>(item(3, 3, 30));
  EXPECT_EQ(ack(*conn), (nodra::Ack{0, {1, 2}}));
  // Message 2 is now buffered but not delivered, and the Ack goes on listing it until 1 arrives.
  conn->send<tp::Protocol>(response(2, 2, 20));
  EXPECT_EQ(ack(*conn), (nodra::Ack{0, {1, 2}}));
  conn->send<tp::Protocol>(response(2, 2, 20));  // copy of a buffered one
  EXPECT_EQ(ack(*conn), (nodra::Ack{0, {1, 2}}));
  // Message 1 releases 1, 2 and 3 together, and one Ack covers all three.
  conn->send<tp::Protocol>(response(1, 1, 10));
  EXPECT_EQ(ack(*conn), (nodra::Ack{3, {}}));
  conn->send<tp::Protocol>(response(1, 1, 10));  // copy of a delivered one: no Ack
  // An Ack for the copy above would be read first, as {3, {}}, and fail the comparison with {4,
  // {}}.
  conn->send<tp::Protocol>(finish(4, 3));
  EXPECT_EQ(ack(*conn), (nodra::Ack{4, {}}));

  std::optional<tp::Reply> v;
  ASSERT_EQ(r1->recv_for(10s, v), rt::WaitStatus::ready);
  EXPECT_EQ(value_of(v), 10u);
  ASSERT_EQ(r2->recv_for(10s, v), rt::WaitStatus::ready);
  EXPECT_EQ(value_of(v), 20u);
  ASSERT_EQ(stream->recv_for(10s, v), rt::WaitStatus::ready);
  EXPECT_EQ(value_of(v), 30u);
  // The finish message closes this stream's channel after its last item, while the client itself
  // stays open.
  EXPECT_EQ(stream->recv_for(10s, v), rt::WaitStatus::closed);
  EXPECT_FALSE(handle.is_closed());
}

TEST_F(Transport, EventsAndRawTextReachTheEventChannelInOrder) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  conn->send_text("schema text");
  // The raw text before it carries no sequence number, so this event is still number 1.
  conn->send<tp::Protocol>(
      ServerFrame(ServerMsg(ServerMsg::Event{{1, tp::SSE(tp::LogLine{"up"})}})));
  std::optional<nodra::client::MessageOrRaw<tp::Protocol>> e;
  ASSERT_EQ(events.recv_for(10s, e), rt::WaitStatus::ready);
  ASSERT_TRUE(e->raw());
  EXPECT_EQ(*e->raw(), "schema text");
  ASSERT_EQ(events.recv_for(10s, e), rt::WaitStatus::ready);
  ASSERT_TRUE(e->message());
  EXPECT_EQ(*e->message(), tp::SSE(tp::LogLine{"up"}));
}

TEST_F(Transport, HeartbeatLossReconnectsAndResendsEachReplyDeliveredOnce) {
  auto c = reconnecting(config());
  // Pings are an hour apart here, so after the first pong nothing more arrives and this limit runs
  // out.
  c.timing.silence = 300ms;
  auto [handle, events] = Client::connect_with_sse(std::move(c), runtime);
  auto reply = handle.request(tp::Req(std::string("survives")));
  auto conn1 = peer.accept();
  ASSERT_TRUE(conn1);
  // Read with next() rather than frame() to keep the raw bytes for the comparison with the resend.
  // On a timeout the loop ends with an empty value, which the assertion below catches.
  std::optional<peer::Incoming> sent1;
  do sent1 = conn1->next();
  while (sent1 && sent1->kind == peer::Incoming::Kind::Ping);
  ASSERT_TRUE(sent1);
  conn1->pause_reading();  // silent: no messages, no pongs

  ASSERT_TRUE(logs->wait_text(L::warn, "client error: HeartbeatLoss. will attempt reconnection"))
      << logs->dump();
  EXPECT_TRUE(logs->wait_text(L::info, "on reconnect policy found"));
  auto conn2 = peer.accept();
  ASSERT_TRUE(conn2);
  std::optional<peer::Incoming> sent2;
  do sent2 = conn2->next();
  while (sent2 && sent2->kind == peer::Incoming::Kind::Ping);
  ASSERT_TRUE(sent2);
  EXPECT_EQ(sent2->data, sent1->data);  // the stored frame, byte for byte
  // The first connection never delivered a server message, so the client still expects number 1.
  // The receiver obtained before the loss gets its reply through the second connection.
  conn2->send<tp::Protocol>(response(1, 1, 7));
  std::optional<tp::Reply> r;
  ASSERT_EQ(reply->recv_for(10s, r), rt::WaitStatus::ready);
  EXPECT_EQ(value_of(r), 7u);
  EXPECT_EQ(ack(*conn2), (nodra::Ack{1, {}}));
  // Acknowledged now: a later connection resends nothing of it.
  conn2->send<tp::Protocol>(ServerFrame(nodra::Ack{1, {}}));
  EXPECT_TRUE(handle.notify(tp::CSE(tp::JobRequest{1})));
  auto f = frame(*conn2);
  ASSERT_TRUE(f.data());
  // Frame 1 would have come first had it been sent once more; the next data frame is already
  // number 2.
  EXPECT_EQ(f.data()->seq(), 2u);
}

TEST_F(Transport, ClientErrorAnswerEndsTheClientWithoutRetrying) {
  // A hundred refusals make sure that a retry would be refused and counted too, so one handshake
  // at the end proves that there was none. The header's text is logged in place of the body.
  peer.refuse({401, {{"x-error-message", "bad key"}}, "ignored body"}, 100);
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  auto pending = handle.request(tp::Req(std::string("never")));
  ASSERT_TRUE(handle.wait_closed_for(10s));
  EXPECT_EQ(logs->count_text(L::error, "connection failed with HTTP 401 Unauthorized: bad key"), 1u)
      << logs->dump();
  EXPECT_EQ(
      logs->count_text(L::info, "Client trying to connect to " + peer.url() + "/api/v1/recipe"),
      1u);
  EXPECT_EQ(peer.handshakes(), 1u);
  std::optional<tp::Reply> r;
  // A request still waiting is released with a closed channel rather than left hanging, and a
  // request made after the end fails at once.
  EXPECT_EQ(pending->recv_for(10s, r), rt::WaitStatus::closed);
  std::optional<nodra::client::MessageOrRaw<tp::Protocol>> e;
  EXPECT_EQ(events.recv_for(10s, e), rt::WaitStatus::closed);
  EXPECT_FALSE(handle.request(tp::Req(std::string("late"))));
}

TEST_F(Transport, ServerErrorAnswersAreRetriedUntilAccepted) {
  // Two refusals, then success: two error lines and three attempts. No reconnect policy is needed
  // for this, since it concerns a connection that was never established.
  peer.refuse({503, {}, ""}, 2);
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(logs->count_text(L::error, "connection failed with HTTP 503 Service Unavailable"), 2u);
  EXPECT_EQ(
      logs->count_text(L::info, "Client trying to connect to " + peer.url() + "/api/v1/recipe"),
      3u);
}

TEST_F(Transport, RefusedConnectionsAreRetried) {
  std::uint16_t port;
  {
    // Binding to port 0 finds a free port, and leaving the scope closes it again, so connecting
    // there is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto [handle, events] =
      Client::connect_with_sse(config("ws://127.0.0.1:" + std::to_string(port) + "/x"), runtime);
  // Waits for three failures to show that the retries go on. Just the start of the line is
  // compared, because the rest depends on the system's error text.
  EXPECT_TRUE(logs->wait(L::error, starting("error while trying to connect: WebSocketError: "), 3))
      << logs->dump();
  EXPECT_FALSE(handle.is_closed());
}

TEST_F(Transport, RequestsThatCanNeverBeSentAreNotRetried) {
  // Neither request can be put on the wire: one address is not a WebSocket URL, the other has a
  // line break in a header value. Each client must end by itself after a single error, hence two
  // errors for two clients.
  for (auto c :
       {config("http://127.0.0.1:1/x"), config().with_header("x-evil", "a\r\nInjected: yes")}) {
    auto [handle, events] = Client::connect_with_sse(std::move(c), runtime);
    ASSERT_TRUE(handle.wait_closed_for(10s));
  }
  EXPECT_EQ(logs->count(L::error, starting("error while trying to connect: WebSocketError: ")), 2u);
  // The second configuration points at this server, so a count of zero shows that it failed before
  // a request was sent.
  EXPECT_EQ(peer.handshakes(), 0u);
}

TEST_F(Transport, GracefulCloseEndsOnTheServersClosed) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  handle.close();
  auto f = frame(*conn);
  ASSERT_TRUE(f.data());
  // The closing message is an ordinary numbered message and takes the next number, here 1.
  EXPECT_EQ(*f.data(), ClientMsg(ClientMsg::Closed{{1, {}}}));
  conn->send<tp::Protocol>(server_closed(1));
  // The wait is 30 s; the server's answer ends it long before.
  ASSERT_TRUE(handle.wait_closed_for(10s));
  EXPECT_TRUE(handle.wait_closed_for(0s));  // and stays ended
  EXPECT_EQ(logs->count_text(L::info, "Closing connection because of cancellation"), 1u);
  EXPECT_EQ(logs->count_text(L::info, "sending final close message"), 1u);
  EXPECT_EQ(logs->count_text(L::info, "done canceling read and write task"), 1u);
  EXPECT_EQ(logs->count_text(L::warn, "did not receive graceful close message from the server"),
            0u);
}

TEST_F(Transport, GracefulCloseGivesUpWithoutTheServersAnswer) {
  auto c = config();
  // The server keeps the connection open and never sends Closed, so this limit is what ends the
  // wait.
  c.timing.close = 100ms;
  auto [handle, events] = Client::connect_with_sse(std::move(c), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  { auto dropped = std::move(handle); }  // dropping the handle closes like close()
  ASSERT_TRUE(logs->wait_text(L::warn, "did not receive graceful close message from the server"));
  EXPECT_TRUE(logs->wait_text(L::info, "done canceling read and write task"));
}

TEST_F(Transport, UndecodableBinaryMessageEndsTheConnection) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  conn->send_binary("\x07\x07");
  ASSERT_TRUE(handle.wait_closed_for(10s));
  // The log wraps this in Ok: the read task itself ran to its end, and the inner Err is the reason
  // why the connection ended. A failure of the task itself is logged as a bare Err, as in
  // LongMissingNumberEndsTheClientForGood.
  const std::string err =
      "Err(SerializationDeserializationError(CompactError(\"Deserialization of a value "
      "failed\")))";
  EXPECT_EQ(logs->count_text(
                L::info, "read task returned with value: Ok(" + err + "). canceling write task"),
            1u)
      << logs->dump();
  EXPECT_EQ(logs->count_text(L::info, "done canceling write task"), 1u);
  EXPECT_EQ(logs->count_text(L::info, "exiting client with reason `" + err + "`"), 1u);
}

TEST_F(Transport, UnknownReplyNumberStillDeliversTheRestOfTheBatch) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  auto r1 = handle.request(tp::Req(std::string("one")));
  auto r2 = handle.request(tp::Req(std::string("two")));
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(frame(*conn).data());
  // The requests took numbers 1 and 2. Message 2 waits for message 1, which then releases both;
  // the unknown number 99 in the first must not keep the second from reaching r2, although the
  // client ends afterwards.
  conn->send<tp::Protocol>(response(2, 2, 20));  // buffered
  conn->send<tp::Protocol>(response(1, 99, 0));  // names no request; releases the batch
  std::optional<tp::Reply> v;
  ASSERT_EQ(r2->recv_for(10s, v), rt::WaitStatus::ready);
  EXPECT_EQ(value_of(v), 20u);
  ASSERT_TRUE(handle.wait_closed_for(10s));
  EXPECT_EQ(logs->count_text(
                L::info, "exiting client with reason `Err(CriticalMissingResponseReceiver(99))`"),
            1u)
      << logs->dump();
  // Request 1 was never answered, so its channel closes when the client ends.
  EXPECT_EQ(r1->recv_for(10s, v), rt::WaitStatus::closed);
}

TEST_F(Transport, SequenceNumberFarAheadEndsTheConnection) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  // Number 1 is expected, so this lies beyond the largest gap the receive order accepts and is
  // refused instead of buffered.
  conn->send<tp::Protocol>(server_closed(5'000'000));
  ASSERT_TRUE(handle.wait_closed_for(10s));
  EXPECT_EQ(
      logs->count(L::info,
                  starting("exiting client with reason `Err(SerializationDeserializationError(")),
      1u)
      << logs->dump();
}

TEST_F(Transport, LongMissingNumberEndsTheClientForGood) {
  auto clock = std::make_shared<rt::FakeClock>();
  // The policy would accept any outcome, yet the single handshake counted at the end shows that
  // this failure does not consult it.
  auto c = reconnecting(config());
  c.clock = clock;
  auto [handle, events] = Client::connect_with_sse(std::move(c), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  conn->send<tp::Protocol>(server_closed(2));  // 1 is missing
  EXPECT_EQ(ack(*conn), (nodra::Ack{0, {1}}));
  // One second past the 120 s that a number may stay missing.
  clock->advance(121s);
  // Gives the client something to receive after the clock has jumped. A ping carries no sequence
  // number, so number 1 stays missing.
  conn->ping("x");
  ASSERT_TRUE(handle.wait_closed_for(10s));
  EXPECT_EQ(logs->count_text(L::info,
                             "read task returned with value: Err(Something is going really wrong, "
                             "unable to retrieve some mising msg). canceling write task"),
            1u)
      << logs->dump();
  EXPECT_EQ(logs->count_text(L::error, "critical join error"), 1u);
  EXPECT_EQ(peer.handshakes(), 1u);
}

// A server that takes connections and drops them at once gets one per retry period, not a storm.
TEST_F(Transport, ConnectionDroppedRightAfterOpeningWaitsTheRetryPeriod) {
  auto c = reconnecting(config());
  c.timing.retry = 1h;
  auto [handle, events] = Client::connect_with_sse(std::move(c), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  conn->drop();
  // Waits until the client has decided to reconnect, so the 300 ms below fall within its retry
  // wait and not before it.
  ASSERT_TRUE(
      logs->wait(L::info, [](const std::string& s) { return s == "on reconnect policy found"; }));
  EXPECT_FALSE(peer.accept(300ms));
  EXPECT_EQ(peer.handshakes(), 1u);
}

TEST_F(Transport, ServersClosedWithoutACloseRequestReconnectsWithoutWarning) {
  auto [handle, events] = Client::connect_with_sse(reconnecting(config()), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  conn->send<tp::Protocol>(server_closed(1));
  // A second connection is the proof of reconnecting: the policy accepts a clean end as well, and
  // the inner Ok(()) in the log says that this was one.
  ASSERT_TRUE(peer.accept());
  EXPECT_EQ(
      logs->count_text(L::info, "read task returned with value: Ok(Ok(())). canceling write task"),
      1u);
  EXPECT_EQ(logs->count(L::warn, [](const std::string&) { return true; }), 0u);
}

TEST_F(Transport, ServerCloseFrameEndsTheConnection) {
  auto [handle, events] = Client::connect_with_sse(config(), runtime);
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  conn->close(1000, "bye");
  ASSERT_TRUE(handle.wait_closed_for(10s));
  EXPECT_EQ(logs->count_text(L::info,
                             "close received with code 1000 and reason `bye`. Dropping "
                             "connection"),
            1u)
      << logs->dump();
  // A close frame is a clean end, and without a reconnect policy the client finishes with Ok.
  EXPECT_EQ(logs->count_text(L::info, "exiting client with reason `Ok(())`"), 1u);
}

TEST_F(Transport, SecureConnectionTrustsOnlyTheConfiguredRoots) {
  worker_sim::TempDir dir;
  worker_sim::TestCa ca("transport test CA");
  worker_sim::TestCa stranger("untrusted CA");
  ca.write_cert(dir.path() / "ca.pem");
  corvane_testing::ScopedEnv env;
  // OpenSSL reads its default roots from these two variables. The directory named does not exist,
  // so the system's own certificates cannot join in and the test CA is the sole root.
  env.set("SSL_CERT_FILE", (dir.path() / "ca.pem").string())
      .set("SSL_CERT_DIR", (dir.path() / "none").string());

  // The trusted round has to come first: both rounds share one log capture, and the first checks
  // that no error has been logged at all.
  for (bool trusted : {true, false}) {
    worker_sim::Options o;
    o.mode = worker_sim::Mode::Echo;
    // Both certificates carry the same names and address and differ in the issuer alone, so a
    // failure can only come from trust.
    o.tls = (trusted ? ca : stranger).issue("localhost", {"localhost"}, {"127.0.0.1"});
    worker_sim::WorkerSim sim(o);
    auto c = config(sim.url(true, "localhost") + "/api/v1/recipe");
    auto [handle, events] = Client::connect_with_sse(std::move(c), runtime);
    if (trusted) {
      EXPECT_TRUE(sim.wait_for(
          [](const worker_sim::Recording& r) {
            return r.handshakes.size() == 1 && r.handshakes[0].tls && r.handshakes[0].status == 101;
          },
          10s));
      EXPECT_EQ(logs->count(L::error, [](const std::string&) { return true; }), 0u) << logs->dump();
    } else {
      // Waiting for two errors shows that a TLS failure is retried, unlike a 4xx answer.
      EXPECT_TRUE(logs->wait(
          L::error, starting("error while trying to connect: WebSocketError: TLS error"), 2))
          << logs->dump();
      // TLS fails before the upgrade request is sent, so the server has no handshake to record.
      EXPECT_TRUE(sim.snapshot().handshakes.empty());
    }
    handle.close();
  }
}

TEST(ConnectErrorText, HttpAnswersAndOtherErrors) {
  using nodra::client::HttpAnswer;
  using nodra::client::WsError;
  auto http = [](unsigned status, nodra::client::HeaderList h, std::optional<std::string> body) {
    return nodra::client::Error(nodra::client::error::WebSocketError{WsError(
        WsError::Kind::Http, "HTTP error", HttpAnswer{status, std::move(h), std::move(body)})});
  };
  // One error with its expected log text and whether it counts as a client error, which ends the
  // attempts instead of repeating them.
  struct Case {
    nodra::client::Error error;
    std::string text;
    bool client_error;
  };
  // A readable header message wins over the body, and a tab in it is allowed. An empty header
  // still suppresses the body, as with 403, while one holding an unprintable byte falls back to
  // it, as with 400. An empty or non-UTF-8 body adds nothing. An HTTP answer of 4xx is a client
  // error even when its code is unknown, as 460 is; 399 is not, nor is a ConnectionError that
  // carries 404.
  const std::vector<Case> cases = {
      {http(401, {{"x-error-message", "V"}}, "b"),
       "connection failed with HTTP 401 Unauthorized: V", true},
      {http(403, {{"X-Error-Message", ""}}, "body"), "connection failed with HTTP 403 Forbidden",
       true},
      {http(400, {{"x-error-message", "bad\x7f"}}, "the body"),
       "connection failed with HTTP 400 Bad Request: the body", true},
      {http(460, {{"x-error-message", "tab\tok"}}, std::nullopt),
       "connection failed with HTTP 460 <unknown status code>: tab\tok", true},
      {http(503, {}, ""), "connection failed with HTTP 503 Service Unavailable", false},
      {http(502, {}, std::string("\xff")), "connection failed with HTTP 502 Bad Gateway", false},
      {http(500, {}, "oops"), "connection failed with HTTP 500 Internal Server Error: oops", false},
      {http(399, {}, std::nullopt), "connection failed with HTTP 399 <unknown status code>", false},
      {nodra::client::Error(nodra::client::error::WebSocketError{
           WsError(WsError::Kind::Io, "IO error: Connection refused")}),
       "error while trying to connect: WebSocketError: IO error: Connection refused", false},
      {nodra::client::Error(nodra::client::error::ConnectionError{404}),
       "error while trying to connect: ConnectionError: 404 Not Found", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodra::client::format_connect_error(c.error), c.text);
    EXPECT_EQ(nodra::client::is_client_error(c.error), c.client_error) << c.text;
  }
}

}  // namespace transport_test
