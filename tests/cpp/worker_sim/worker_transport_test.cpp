// The local worker service's side of the transport, driven frame by frame by a bare peer:
// session opening, numbering across reconnections, ordering, acknowledgements, byte-exact
// resends, one answer per request, Closed, and the transport faults.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "nodra/client/websocket.hpp"
#include "nodra/frames.hpp"
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"
#include "support/io_runtime.hpp"
#include "worker_sim/worker_sim.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nodra::client::WebSocket;
using nodra::client::WsMessage;
using Protocol = ostrelin_shared::ostrelin_protocol::OstrelinProtocol;
using ClientMsg = nodra::ClientMessage<Protocol>;
using ServerMsg = nodra::ServerMessage<Protocol>;
using ServerFrame = nodra::Frame<ServerMsg>;
using ostrelin_shared::ostrelin_protocol::CSE;
using ostrelin_shared::ostrelin_protocol::JobRequest;
using ostrelin_shared::requests::Request;
using ostrelin_shared::responses::Response;
using ostrelin_shared::responses::WorkerReply;

// Upper limit for waiting on the sim's record. The sim handles frames on its own time, so a test
// waits for a condition to become true instead of reading the record straight after sending.
constexpr auto kWait = 10s;

using Runtime = test_support::IoRuntime;

// The fixture's responder ignores the request body, so the kind does not matter here; the tag is
// what tells requests apart in the recorded JSON.
Request get_logs(std::string tag) {
  return Request(ostrelin_shared::requests::GetLogsRequest{tag});
}

WorkerReply text_reply(std::string text) {
  // The index picks the string alternative explicitly instead of leaving the choice to conversion
  // from std::string.
  return WorkerReply::ok(Response(std::in_place_index<Response::kStringResponse>, std::move(text)));
}

// A bare client: sends frames it builds itself and reads every message the sim sends.
class Peer {
 public:
  // The runtime is held by reference and must outlive the peer. In these tests it is a fixture
  // member and the peers are locals, which go first.
  Peer(Runtime& rt, std::shared_ptr<WebSocket> ws, nodra::ContentType ct)
      : rt_(rt), ws_(std::move(ws)), ct_(ct) {}

  // Returns null after recording a failure, so callers assert on the pointer before using it. The
  // content type used to connect is kept, because later frames are encoded and decoded with it.
  static std::unique_ptr<Peer> open(Runtime& rt, const std::string& url,
                                    nodra::ContentType ct = nodra::ContentType::Compact) {
    auto ws = rt.block_on(WebSocket::connect({url, nodra::content_type_text(ct), {}}));
    if (!ws) {
      ADD_FAILURE() << ws.error().debug();
      return nullptr;
    }
    return std::make_unique<Peer>(rt, *ws, ct);
  }

  void send(const nodra::Frame<ClientMsg>& frame) {
    auto bytes = nodra::to_bytes(frame, ct_);
    // A fatal assertion leaves only this function; the calling test runs on, with the failure
    // recorded.
    ASSERT_TRUE(bytes);
    send_bytes(*bytes);
  }
  // The write's result is dropped. A test learns that the connection has ended from the next read,
  // which then returns nothing.
  void send_bytes(std::string bytes) { (void)rt_.block_on(ws_->write_binary(std::move(bytes))); }
  void job_request(std::uint64_t seq) {
    // Uses up a client sequence number just as a request does. The tests give it 1, so their first
    // request is 2. The 2 in the body is the num_gpus seen in the recorded event.
    send(ClientMsg(ClientMsg::Event{{seq, CSE(JobRequest{2})}}));
  }
  // The caller picks the number, which lets a test leave a gap, send out of order or repeat a
  // number.
  void request(std::uint64_t seq, Request body) {
    send(ClientMsg(ClientMsg::Request{{seq, std::move(body)}}));
  }
  // The first argument is the number up to which everything has arrived; the list asks for single
  // messages to be sent again.
  void ack(std::uint64_t rx_contig, std::vector<std::uint64_t> missing = {}) {
    send(nodra::Frame<ClientMsg>(nodra::Ack{rx_contig, std::move(missing)}));
  }

  // The next text or binary message, raw; nullopt when the connection ends.
  std::optional<WsMessage> next_message() {
    // Other kinds of message are passed over. A failed read, an end and a close frame all come out
    // as nullopt, so callers cannot tell them apart.
    for (;;) {
      auto m = rt_.block_on(ws_->read());
      if (!m || m->kind == WsMessage::Kind::Ended || m->kind == WsMessage::Kind::Close) {
        return std::nullopt;
      }
      if (m->kind == WsMessage::Kind::Text || m->kind == WsMessage::Kind::Binary) return *m;
    }
  }

  // The next frame; a text that is not a frame comes as Raw.
  std::optional<ServerFrame> next() {
    auto m = next_message();
    if (!m) return std::nullopt;
    auto f = nodra::decode_server_message<Protocol>(m->data, m->kind == WsMessage::Kind::Text, ct_);
    // An undecodable message marks the test as failed. Tests that expect one read with
    // next_message and decode it themselves.
    if (!f) {
      ADD_FAILURE() << "not a frame: " << f.error().text();
      return std::nullopt;
    }
    return std::move(*f);
  }

  // The next numbered message, skipping acknowledgements.
  std::optional<ServerMsg> next_data() {
    for (;;) {
      auto f = next();
      if (!f) return std::nullopt;
      // An acknowledgement has no data part, so the loop goes on to the next frame.
      if (f->data()) return *f->data();
    }
  }

  // Skips the schema text, JobRequest's Logs and SessionId; returns the session id text.
  std::string open_session() {
    // Nothing is sent before the schema text has been read, as the sim sends it first on a new
    // connection.
    auto schema = next_data();
    EXPECT_TRUE(schema && schema->get_if<ServerMsg::Raw>());
    job_request(1);
    // With the default script this reads server messages 1 and 2, the Logs, and 3, the SessionId,
    // so the next numbered message is 4. Nothing is acknowledged here: a test that resumes gets
    // all three again unless it sends its own ack. An ended connection gives an empty id.
    for (;;) {
      auto m = next_data();
      if (!m) return {};
      if (auto* ev = m->get_if<ServerMsg::Event>(); ev && ev->body.session()) {
        return wire::to_string(*ev->body.session());
      }
    }
  }

  // Reads nothing for `quiet`: true when no message of any kind came.
  bool quiet_for(std::chrono::milliseconds quiet) {
    using namespace asio::experimental::awaitable_operators;
    auto ws = ws_;
    // The captures live in the lambda object, not in the coroutine's frame. The lambda therefore
    // has a name and stays alive until block_on returns; a temporary could be gone while the
    // coroutine still used ws and quiet.
    auto run = [ws, quiet]() -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
      // Whichever finishes first cancels the other, and index 1 means the timer won. The pending
      // read is then cancelled, and both callers do nothing further with that peer afterwards.
      auto r = co_await (ws->read() || timer.async_wait(asio::use_awaitable));
      co_return r.index() == 1;
    };
    return rt_.block_on(run());
  }

  WebSocket& ws() { return *ws_; }

 private:
  Runtime& rt_;
  std::shared_ptr<WebSocket> ws_;
  nodra::ContentType ct_;
};

std::uint64_t seq_of(const ServerMsg& m) {
  // A message without a number gives 0, which cannot match an expected value, since numbers in
  // these tests start at 1.
  return m.seq().value_or(0);
}

// Each test gets its own sim and runtime, so the sim's counters and session records start afresh.
// Within a test they add up over all its connections.
class WorkerTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replies depend only on whether the request streams: two items or one. Any difference a test
    // sees in numbering or order therefore comes from the transport.
    sim_.set_responder([](const Request&, bool stream) {
      if (stream) return std::vector<WorkerReply>{text_reply("1/2"), text_reply("2/2")};
      return std::vector<WorkerReply>{text_reply("ok")};
    });
  }
  // The address already has a query, which is why resuming tests append the session id with "&".
  std::string url() const { return sim_.url() + "/api/v1/recipe?project=p"; }

  worker_sim::WorkerSim sim_;
  Runtime rt_;
};

TEST_F(WorkerTransportTest, SessionOpensWithSchemaTextLogsAndSessionId) {
  for (auto ct : {nodra::ContentType::Compact, nodra::ContentType::Json}) {
    SCOPED_TRACE(nodra::content_type_text(ct));
    auto peer = Peer::open(rt_, url(), ct);
    ASSERT_TRUE(peer);
    // Read raw, because the schema is compared as exact text and its message kind matters too.
    auto first = peer->next_message();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, WsMessage::Kind::Text);
    EXPECT_EQ(first->data, Protocol::schema_text());

    peer->job_request(1);
    // Uses next() and not next_data(), which would skip the acknowledgement. It arrives ahead of
    // the events that the JobRequest sets off.
    auto ack = peer->next();
    ASSERT_TRUE(ack && ack->ack());
    EXPECT_EQ(*ack->ack(), (nodra::Ack{1, {}}));
    std::vector<std::size_t> kinds;
    // Neither the schema text nor the acknowledgement takes a number, so the first Log is 1.
    for (std::uint64_t n = 1; n <= 3; ++n) {
      auto m = peer->next_data();
      ASSERT_TRUE(m);
      EXPECT_EQ(seq_of(*m), n);
      auto* ev = m->get_if<ServerMsg::Event>();
      ASSERT_NE(ev, nullptr);
      kinds.push_back(ev->body.index());
    }
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 0, 1}));  // Log, Log, SessionId
  }
  auto rec = sim_.snapshot();
  // Each connection without a session id opens a new session, hence two. Their events are recorded
  // as the same JSON although one came in over the Compact encoding.
  EXPECT_EQ(rec.sessions.size(), 2u);
  EXPECT_EQ(rec.events, (std::vector<std::string>{R"({"JobRequest":{"num_gpus":2}})",
                                                  R"({"JobRequest":{"num_gpus":2}})"}));
}

TEST_F(WorkerTransportTest, SessionScriptVariants) {
  sim_.set_session_script({.log_events = 0, .error = "no capacity"});
  auto peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_data());  // schema text
  peer->job_request(1);
  // With no Logs the error is the first event, in the place where the SessionId would otherwise
  // come.
  auto m = peer->next_data();
  ASSERT_TRUE(m);
  auto* ev = m->get_if<ServerMsg::Event>();
  ASSERT_TRUE(ev && ev->body.error_text());
  EXPECT_EQ(*ev->body.error_text(), "no capacity");

  sim_.set_session_script({.schema_text = "{}", .log_before_schema = true});
  peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  // The order is turned round: the Log is read first and the schema text after it, here with the
  // scripted content.
  m = peer->next_data();
  ASSERT_TRUE(m && m->get_if<ServerMsg::Event>());
  EXPECT_TRUE(m->get_if<ServerMsg::Event>()->body.log_text());
  auto schema = peer->next_message();
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->data, "{}");
}

TEST_F(WorkerTransportTest, EachRequestIsAnsweredOnceInClientOrder) {
  auto peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  peer->open_session();
  // 3 arrives before 2: acknowledged with 2 missing, answered only once 2 is there.
  peer->request(3, get_logs("b"));
  auto ack = peer->next();
  ASSERT_TRUE(ack && ack->ack());
  // JobRequest was 1 and the new arrival is 3, so the unbroken run still ends at 1 and 2 is listed
  // as missing.
  EXPECT_EQ(*ack->ack(), (nodra::Ack{1, {2}}));
  peer->request(2, get_logs("a"));
  ack = peer->next();
  ASSERT_TRUE(ack && ack->ack());
  // The late 2 closes the gap, so the acknowledged run jumps from 1 to 3 at once.
  EXPECT_EQ(*ack->ack(), (nodra::Ack{3, {}}));
  std::vector<std::uint64_t> answered;
  for (int i = 0; i < 2; ++i) {
    auto m = peer->next_data();
    ASSERT_TRUE(m);
    auto* r = m->get_if<ServerMsg::Response>();
    ASSERT_NE(r, nullptr);
    answered.push_back(r->body.req_id);
    EXPECT_EQ(r->body.resp, text_reply("ok"));
  }
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{2, 3}));

  // A request sent again after it was answered is not processed twice.
  peer->request(2, get_logs("a"));
  // A dropped duplicate causes no reply to wait for, so the test watches the sim's counter
  // instead.
  EXPECT_TRUE(sim_.wait_for([](const auto& r) { return r.duplicates_dropped == 1; }, kWait));
  auto rec = sim_.snapshot();
  ASSERT_EQ(rec.requests.size(), 2u);
  // Recorded in client order, 2 before 3, although 3 arrived first.
  EXPECT_EQ(rec.requests[0].seq, 2u);
  EXPECT_EQ(rec.requests[0].json, R"({"GetLogs":{"model_tag":"a"}})");
  EXPECT_EQ(rec.requests[1].seq, 3u);
}

TEST_F(WorkerTransportTest, StreamRequestGetsItemsThenFinish) {
  auto peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  peer->open_session();
  peer->send(ClientMsg(ClientMsg::StreamRequest{{2, get_logs("s")}}));
  std::vector<bool> finish;
  // Two items from the responder and the Finish that the sim adds, all under the request's own
  // number, 2.
  for (int i = 0; i < 3; ++i) {
    auto m = peer->next_data();
    ASSERT_TRUE(m);
    auto* s = m->get_if<ServerMsg::StreamResponse>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->body.req_id, 2u);
    finish.push_back(s->body.item.is_finish());
  }
  EXPECT_EQ(finish, (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(sim_.snapshot().requests.at(0).stream);
}

TEST_F(WorkerTransportTest, ListedMissingNumbersAreResentByteForByte) {
  auto peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_message());  // schema text
  peer->job_request(1);
  std::vector<std::string> sent;
  // Keeps the raw bytes of the three numbered messages and leaves acknowledgements out, so message
  // n is at sent[n - 1].
  while (sent.size() < 3) {
    auto m = peer->next_message();
    ASSERT_TRUE(m);
    auto f = nodra::decode_server_message<Protocol>(m->data, false, nodra::ContentType::Compact);
    ASSERT_TRUE(f);
    if (f->data()) sent.push_back(m->data);
  }
  peer->ack(1, {3, 2, 9});  // 9 was never sent: skipped
  // The resends follow the order of the list, 3 and then 2. Whole messages are compared, so
  // encoding them again in any other form would fail.
  for (const auto& want : {sent[2], sent[1]}) {
    auto m = peer->next_message();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, want);
  }
  EXPECT_TRUE(sim_.wait_for([](const auto& r) { return r.resent.size() == 2; }, kWait));
  EXPECT_EQ(sim_.snapshot().resent, (std::vector<std::uint64_t>{3, 2}));
}

TEST_F(WorkerTransportTest, ResumedSessionKeepsNumberingAndResendsWhatWasNotAcknowledged) {
  auto peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  std::string id = peer->open_session();
  ASSERT_FALSE(id.empty());
  peer->ack(2);  // the Logs; the SessionId (3) stays unacknowledged
  // Without this wait the connection could go before the sim has read the ack, and the resend
  // would then start at 1 instead of 3.
  EXPECT_TRUE(sim_.wait_for([](const auto& r) { return r.acks_received.size() == 1; }, kWait));
  // Ends the old connection before the next one opens. The assignment below would do it the other
  // way round, because open() runs before the old peer is destroyed.
  peer.reset();

  peer = Peer::open(rt_, url() + "&session_id=" + id);
  ASSERT_TRUE(peer);
  auto schema = peer->next_message();
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->kind, WsMessage::Kind::Text);
  auto again = peer->next_data();
  ASSERT_TRUE(again);
  EXPECT_EQ(seq_of(*again), 3u);
  // Client numbering also runs on over the reconnection: 1 was the JobRequest of the first
  // connection, so this request is 2.
  peer->request(2, get_logs("x"));
  auto reply = peer->next_data();
  ASSERT_TRUE(reply);
  EXPECT_EQ(seq_of(*reply), 4u);
  // Resuming adds no session to the record.
  EXPECT_EQ(sim_.snapshot().sessions.size(), 1u);

  // Connects directly because Peer::open would count the refusal as a test failure. The refusal
  // comes as an HTTP status, before any WebSocket exists.
  auto unknown = rt_.block_on(WebSocket::connect(
      {url() + "&session_id=nope", nodra::content_type_text(nodra::ContentType::Compact), {}}));
  ASSERT_FALSE(unknown);
  ASSERT_NE(unknown.error().http(), nullptr);
  EXPECT_EQ(unknown.error().http()->status, 404u);
}

// One stream item as read: its number and its reply, none for Finish.
struct StreamItem {
  std::uint64_t seq;
  std::optional<WorkerReply> reply;
  friend bool operator==(const StreamItem&, const StreamItem&) = default;
};

// The connection drops after the stream's first item; the rest of the stream is numbered and
// kept all the same, so the resumed session gets the unacknowledged part of it, to the end.
TEST_F(WorkerTransportTest, StreamCutByADropIsResentToItsFinishOnResume) {
  auto peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  std::string id = peer->open_session();
  ASSERT_FALSE(id.empty());
  peer->ack(3);  // the session opening; what follows is the stream
  // The opening must be acknowledged before the drop; otherwise messages 1 to 3 would be sent
  // again ahead of the stream.
  EXPECT_TRUE(sim_.wait_for([](const auto& r) { return r.acks_received.size() == 1; }, kWait));
  // Set after the opening, so the fault meets only the stream. With 2, the first item arrives and
  // the connection ends before the second.
  sim_.set_transport_faults({.drop_during_stream = 2});
  peer->send(ClientMsg(ClientMsg::StreamRequest{{2, get_logs("s")}}));
  // Collects items up to Finish or the end of the connection. Stopping at Finish matters on the
  // resumed connection, which stays open: another read would wait for a message that does not
  // come.
  auto items = [](Peer& p) {
    std::vector<StreamItem> out;
    while (auto m = p.next_data()) {
      auto* s = m->get_if<ServerMsg::StreamResponse>();
      if (!s) continue;
      EXPECT_EQ(s->body.req_id, 2u);
      const bool finish = s->body.item.is_finish();
      // The reply is taken only when the item is not Finish, because std::get<0> would throw on
      // the other alternative.
      out.push_back(
          {seq_of(*m), finish ? std::nullopt : std::optional(std::get<0>(s->body.item.value))});
      if (finish) break;
    }
    return out;
  };
  EXPECT_EQ(items(*peer), (std::vector<StreamItem>{{4, text_reply("1/2")}}));
  EXPECT_FALSE(peer->next_message());  // the connection went after the first item

  peer = Peer::open(rt_, url() + "&session_id=" + id);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_message());  // schema text
  // Item 4 had been read but not acknowledged, so it comes again. Items 5 and 6 reach the peer for
  // the first time, with the numbers they were given in the cut stream.
  EXPECT_EQ(items(*peer), (std::vector<StreamItem>{
                              {4, text_reply("1/2")}, {5, text_reply("2/2")}, {6, std::nullopt}}));
  auto rec = sim_.snapshot();
  // The stream was answered once; the resumed session got kept messages, not a second run of the
  // request.
  EXPECT_EQ(rec.requests.size(), 1u);
  EXPECT_EQ(rec.sessions.size(), 1u);
}

TEST_F(WorkerTransportTest, ClosedIsAnsweredWithANumberedClosed) {
  auto peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  peer->open_session();
  peer->send(ClientMsg(ClientMsg::Closed{{2, {}}}));
  auto m = peer->next_data();
  ASSERT_TRUE(m);
  ASSERT_NE(m->get_if<ServerMsg::Closed>(), nullptr);
  // The reply takes the next server number, after the three messages of the opening.
  EXPECT_EQ(seq_of(*m), 4u);

  sim_.set_transport_faults({.never_answer_closed = true});
  peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  peer->open_session();
  peer->send(ClientMsg(ClientMsg::Closed{{2, {}}}));
  // The count covers both connections, so the second Closed makes it 2.
  EXPECT_TRUE(sim_.wait_for([](const auto& r) { return r.closed_received == 2; }, kWait));
  // The Closed is still acknowledged as a received message; only the answer to it is left out. The
  // ack has to be read here, or it would break the silence checked next.
  auto ack = peer->next();
  ASSERT_TRUE(ack && ack->ack());
  EXPECT_TRUE(peer->quiet_for(50ms));
  // Still 1, from the first connection.
  EXPECT_EQ(sim_.snapshot().closed_sent, 1u);
}

TEST_F(WorkerTransportTest, OrderFaultsShapeTheFramesSent) {
  auto seqs = [&](Peer& peer, std::size_t n) {
    std::vector<std::uint64_t> out;
    while (out.size() < n) {
      auto m = peer.next_data();
      // A connection that ends early gives a short list, so the comparison fails with the numbers
      // seen.
      if (!m) break;
      out.push_back(seq_of(*m));
    }
    return out;
  };
  struct Case {
    const char* name;
    worker_sim::TransportFaults faults;
    // Each opening makes three messages. The permutation lists zero-based positions in sending
    // order, so {2, 0, 1} sends 3, 1, 2. The duplicate repeats 1, the gap leaves 1 out, and the
    // jump adds 100 to each number.
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"permutation", {.permutation = {2, 0, 1}}, {3, 1, 2}},
      {"duplicate", {.duplicate_frames = 1}, {1, 1, 2, 3}},
      {"gap", {.gaps = 1}, {2, 3}},
      {"jump", {.jump_seq = 100}, {101, 102, 103}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.set_transport_faults(c.faults);
    auto peer = Peer::open(rt_, url());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_data());  // schema text
    peer->job_request(1);
    // Reads exactly as many messages as expected, since one more read would wait on a quiet
    // connection.
    EXPECT_EQ(seqs(*peer, c.expected.size()), c.expected);
  }
}

TEST_F(WorkerTransportTest, ConnectionFaults) {
  // Dropped before answering: the request counts as never received, so its resend is answered.
  sim_.set_transport_faults({.drop_before_answering = 2});
  auto peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  std::string id = peer->open_session();
  peer->request(2, get_logs("a"));
  // Reads on until the connection ends, so the drop has happened before the record is checked.
  while (peer->next()) {
  }
  EXPECT_TRUE(sim_.snapshot().requests.empty());
  peer = Peer::open(rt_, url() + "&session_id=" + id);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->next_data());  // schema text
  peer->request(2, get_logs("a"));
  std::optional<ServerMsg> m;
  // This peer acknowledged nothing, so the opening's messages come again first and are skipped
  // until the response appears.
  do {
    m = peer->next_data();
  } while (m && !m->get_if<ServerMsg::Response>());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_if<ServerMsg::Response>()->body.req_id, 2u);
  EXPECT_EQ(sim_.snapshot().requests.size(), 1u);

  // Silence: no frames and no pongs.
  sim_.set_transport_faults({.silent = true});
  peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  // Success here says only that the ping was written; the check below finds out whether anything
  // comes back.
  ASSERT_TRUE(rt_.block_on(peer->ws().ping("ping")));
  EXPECT_TRUE(peer->quiet_for(100ms));

  // Garbage after a reply: bytes that are no frame.
  sim_.set_transport_faults({.garbage_binary = 1});
  peer = Peer::open(rt_, url());
  ASSERT_TRUE(peer);
  peer->open_session();
  peer->request(2, get_logs("a"));
  std::optional<WsMessage> raw;
  // Acknowledgements and the reply decode and are passed over; the loop stops at the first message
  // that does not. next() would have marked that message as a failure.
  for (;;) {
    raw = peer->next_message();
    ASSERT_TRUE(raw);
    if (!nodra::decode_server_message<Protocol>(raw->data, false, nodra::ContentType::Compact))
      break;
  }
  EXPECT_EQ(raw->kind, WsMessage::Kind::Binary);

  // A client message that is no frame ends the connection.
  peer->send_bytes("\xff\xff\xff");
  // Drains whatever was still on its way. Leaving the loop at all shows that the sim ended the
  // connection.
  while (peer->next_message()) {
  }
  EXPECT_EQ(sim_.snapshot().frame_errors, 1u);
}

}  // namespace
