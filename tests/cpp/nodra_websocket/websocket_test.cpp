// The WebSocket client against the in-process worker service in echo mode: plain and TLS
// connections, refused handshakes, subprotocol rules and requests rejected before connecting.
#include "nodra/client/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "support/io_runtime.hpp"
#include "support/scoped_env.hpp"
#include "worker_sim/test_pki.hpp"
#include "worker_sim/worker_sim.hpp"

namespace {

using namespace std::chrono_literals;
using nodra::client::HandshakeRequest;
using nodra::client::WebSocket;
using nodra::client::WsError;
using nodra::client::WsMessage;
namespace asio = boost::asio;

// The same limit goes to the IoRuntime and to the waits on the service's recording, so it has to
// stay far above the 20 ms timer that the cancelled read is meant to lose against.
constexpr auto kWait = 10s;

using Socket = std::shared_ptr<WebSocket>;

// Each test gets its own directory, CA, environment and runtime, and starts its own WorkerSim as a
// local, so the service and the sockets are gone before the fixture's runtime is. The helpers run
// one coroutine at a time through block_on, which lets a test read as a plain sequence of steps.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trust only the test CA; each test may point it elsewhere.
    ca_.write_cert(dir_.path() / "ca.pem");
    // OpenSSL's default lookup reads both variables. Setting only the file would leave the default
    // directory in play, and a system root could then decide the outcome of a TLS test.
    env_.set("SSL_CERT_FILE", (dir_.path() / "ca.pem").string())
        .set("SSL_CERT_DIR", (dir_.path() / "no-such-dir").string());
  }

  worker_sim::Options echo_options() {
    worker_sim::Options o;
    o.mode = worker_sim::Mode::Echo;
    return o;
  }

  // The result is handed back unchecked because many tests expect an error. Mind the order: this
  // helper takes the headers before the subprotocol, while HandshakeRequest takes the subprotocol
  // first.
  nodra::client::WsResult<Socket> connect(const std::string& uri,
                                          nodra::client::HeaderList headers = {},
                                          std::string subprotocol = "application/json") {
    return rt_.block_on(
        WebSocket::connect(HandshakeRequest{uri, std::move(subprotocol), std::move(headers)}));
  }

  // An error is recorded as a test failure and a default message is returned, so the test runs on.
  // A test that expects a read error therefore calls read() through block_on itself, as the
  // dropped connection does.
  WsMessage read(const Socket& ws) {
    auto r = rt_.block_on(ws->read());
    if (!r) {
      ADD_FAILURE() << r.error().debug();
      return {};
    }
    return *r;
  }

  // ASSERT_TRUE needs a function returning void, and it leaves only this helper: after a failed
  // write the calling test still goes on to its next line.
  void write_text(const Socket& ws, std::string text) {
    auto s = rt_.block_on(ws->write_text(std::move(text)));
    ASSERT_TRUE(s) << s.error().debug();
  }

  // Members are destroyed in reverse order: the runtime first and the directory last, after env_,
  // whose variables name paths inside it.
  worker_sim::TempDir dir_;
  worker_sim::TestCa ca_{"corvane test CA"};
  corvane_testing::ScopedEnv env_;
  // Two threads, so the connection's strand is really exercised.
  test_support::IoRuntime rt_{2, kWait};
};

TEST_F(WebSocketTest, PlainConnectionCarriesTextBinaryAndControlMessages) {
  worker_sim::WorkerSim sim(echo_options());
  auto ws = connect(sim.url() + "/api/v1/recipe?project=p+1&x=%26&x=2",
                    {{"user-agent", "corvane-client/0.1.0"}, {"X-Dup", "a"}, {"X-Dup", "b"}});
  ASSERT_TRUE(ws) << ws.error().debug();
  EXPECT_EQ((*ws)->handshake().status, 101u);
  EXPECT_EQ((*ws)->handshake().subprotocol, "application/json");

  auto rec = sim.snapshot();
  ASSERT_EQ(rec.handshakes.size(), 1u);
  const auto& hs = rec.handshakes[0];
  EXPECT_EQ(hs.target, "/api/v1/recipe?project=p+1&x=%26&x=2");
  EXPECT_EQ(hs.path, "/api/v1/recipe");
  // The target above is kept exactly as sent, while the query is decoded: `p+1` becomes `p 1` and
  // `%26` becomes `&`. The repeated x stays as two entries in their order, which a map would lose.
  EXPECT_EQ(hs.query, (worker_sim::HeaderList{{"project", "p 1"}, {"x", "&"}, {"x", "2"}}));
  EXPECT_EQ(hs.subprotocol, "application/json");
  // Configured headers follow the standard ones, in order, duplicates kept, nothing added.
  worker_sim::HeaderList extra;
  int user_agents = 0;
  // Only the lower-case spelling is collected, but both spellings are counted. If a default
  // `User-Agent` were sent beside the configured one, the count would be 2 even though the
  // collected list still matched.
  for (const auto& [n, v] : hs.headers) {
    if (n == "X-Dup" || n == "user-agent") extra.emplace_back(n, v);
    if (n == "User-Agent" || n == "user-agent") ++user_agents;
  }
  EXPECT_EQ(extra, (worker_sim::HeaderList{
                       {"user-agent", "corvane-client/0.1.0"}, {"X-Dup", "a"}, {"X-Dup", "b"}}));
  EXPECT_EQ(user_agents, 1);
  EXPECT_EQ(hs.headers.front().first, "Host");
  EXPECT_EQ(hs.headers.front().second, "127.0.0.1:" + std::to_string(sim.port()));

  write_text(*ws, "hello");
  auto m = read(*ws);
  EXPECT_EQ(m.kind, WsMessage::Kind::Text);
  EXPECT_EQ(m.data, "hello");

  // The explicit length is needed because the first byte is zero, and a plain C string would end
  // up empty. The byte 0xff is never valid UTF-8, so this payload could not travel as a text
  // message.
  std::string bytes("\x00\x01\xff", 3);
  ASSERT_TRUE(rt_.block_on((*ws)->write_binary(bytes)));
  m = read(*ws);
  EXPECT_EQ(m.kind, WsMessage::Kind::Binary);
  EXPECT_EQ(m.data, bytes);

  // Control messages come out of read() like data: the answer to the client's ping is the next
  // message, with the ping's payload.
  ASSERT_TRUE(rt_.block_on((*ws)->ping("ping")));
  m = read(*ws);
  EXPECT_EQ(m.kind, WsMessage::Kind::Pong);
  EXPECT_EQ(m.data, "ping");
  EXPECT_TRUE(sim.wait_for([](const auto& r) { return r.pings.size() == 1; }, kWait));
  EXPECT_EQ(sim.snapshot().pings[0].payload, "ping");

  // In echo mode a text starting with `!` is carried out instead of echoed. Here the service sends
  // a ping whose payload is the rest of the text.
  write_text(*ws, "!ping from-server");
  m = read(*ws);
  EXPECT_EQ(m.kind, WsMessage::Kind::Ping);
  EXPECT_EQ(m.data, "from-server");
}

TEST_F(WebSocketTest, PeerCloseAndLostConnectionEndTheStream) {
  worker_sim::WorkerSim sim(echo_options());
  struct Case {
    std::string command;
    WsMessage::Kind kind;
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  // A close frame may carry no code at all, and the client has to report that as an empty
  // optional, not as a number. The first case has both a code and a reason, the second neither.
  for (const Case& c : {Case{"!close 4001 going away", WsMessage::Kind::Close, 4001, "going away"},
                        Case{"!close", WsMessage::Kind::Close, std::nullopt, ""}}) {
    SCOPED_TRACE(c.command);
    auto ws = connect(sim.url());
    ASSERT_TRUE(ws) << ws.error().debug();
    // The write may see the connection end before its own completion; the read tells.
    (void)rt_.block_on((*ws)->write_text(c.command));
    auto m = read(*ws);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.close_code, c.code);
    EXPECT_EQ(m.data, c.reason);
    // Ended is a lasting state: reading again gives Ended once more instead of waiting or failing,
    // so a read loop may ask again after the close.
    EXPECT_EQ(read(*ws).kind, WsMessage::Kind::Ended);
    EXPECT_EQ(read(*ws).kind, WsMessage::Kind::Ended);
    EXPECT_FALSE(rt_.block_on((*ws)->write_text("late")));
  }

  // A connection dropped without a close handshake is an error, then the end.
  auto ws = connect(sim.url());
  ASSERT_TRUE(ws);
  (void)rt_.block_on((*ws)->write_text("!drop"));
  // The error is reported once, by this read; the next one gives Ended. It must be retryable, so
  // that a caller can connect again.
  auto r = rt_.block_on((*ws)->read());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().retryable());
  EXPECT_EQ(read(*ws).kind, WsMessage::Kind::Ended);
}

TEST_F(WebSocketTest, ClientCloseIsAnsweredByThePeer) {
  worker_sim::WorkerSim sim(echo_options());
  auto ws = connect(sim.url());
  ASSERT_TRUE(ws);
  // Closing does not end reading. The peer's answering close frame, with the same code, still
  // arrives as a message before the stream ends.
  ASSERT_TRUE(rt_.block_on((*ws)->close(1000, "bye")));
  auto m = read(*ws);
  EXPECT_EQ(m.kind, WsMessage::Kind::Close);
  EXPECT_EQ(m.close_code, 1000);
  EXPECT_EQ(read(*ws).kind, WsMessage::Kind::Ended);
  EXPECT_TRUE(sim.wait_for([](const auto& r) { return r.open_connections == 0; }, kWait));
}

TEST_F(WebSocketTest, CancelledReadLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  worker_sim::WorkerSim sim(echo_options());
  auto ws = connect(sim.url());
  ASSERT_TRUE(ws);
  Socket socket = *ws;
  // The coroutine reaches the socket through the closure object, so the lambda has to outlive it.
  // Keeping it in a named local does that, as block_on returns before the local goes away.
  auto timed_read = [socket]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    // The `||` operator waits for whichever finishes first and cancels the other. The index is 0
    // when the read won and 1 when the timer did.
    auto r = co_await (socket->read() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  };
  EXPECT_FALSE(rt_.block_on(timed_read()));  // nothing to read: the timer wins
  // The text is sent only after the read was cancelled, so the next read shows that cancelling
  // neither closed the stream nor left an old read behind to swallow the message.
  write_text(socket, "after");
  auto m = read(socket);
  EXPECT_EQ(m.kind, WsMessage::Kind::Text);
  EXPECT_EQ(m.data, "after");
}

TEST_F(WebSocketTest, TlsConnectionVerifiesTheServerAgainstTheTrustRoots) {
  auto options = echo_options();
  // The certificate lists a DNS name and an address because the loop connects by each: a host
  // given as a name is checked against the first list, a host given as an address against the
  // second.
  options.tls = ca_.issue("localhost", {"localhost"}, {"127.0.0.1"});
  worker_sim::WorkerSim sim(options);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto ws = connect(sim.url(true, host) + "/api/v1/recipe");
    ASSERT_TRUE(ws) << ws.error().debug();
    write_text(*ws, "over tls");
    EXPECT_EQ(read(*ws).data, "over tls");
  }
  EXPECT_TRUE(sim.snapshot().handshakes.back().tls);

  // The trust roots are read at every attempt: without the CA the same server is refused.
  env_.set("SSL_CERT_FILE", (dir_.path() / "missing.pem").string());
  // The service and its certificate are unchanged here; only the client's trust differs, so the
  // Tls error can come from nothing else.
  auto refused = connect(sim.url(true, "localhost"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), WsError::Kind::Tls) << refused.error().debug();
  EXPECT_TRUE(refused.error().retryable());
}

TEST_F(WebSocketTest, TlsFailsForUntrustedOrMisnamedCertificates) {
  // This CA is never written to the file SSL_CERT_FILE names, so the client has no root for what
  // it issues.
  worker_sim::TestCa stranger("untrusted CA");
  struct Case {
    const char* name;
    worker_sim::TlsIdentity identity;
    std::string detail;
  };
  // Each identity is wrong in one way only: the first has the right names from an unknown issuer,
  // the second a known issuer and another name. That ties each expected text to its own check.
  const Case cases[] = {
      {"untrusted issuer", stranger.issue("localhost", {"localhost"}, {"127.0.0.1"}),
       "certificate verify failed"},
      {"other host name", ca_.issue("worker.invalid", {"worker.invalid"}, {}), "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = echo_options();
    options.tls = c.identity;
    worker_sim::WorkerSim sim(options);
    auto ws = connect(sim.url(true, "localhost"));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().kind(), WsError::Kind::Tls);
    EXPECT_NE(ws.error().description().find(c.detail), std::string::npos)
        << ws.error().description();
    // Verification fails before the HTTP upgrade request is sent, so the service records no
    // handshake and sees none of the request's headers.
    EXPECT_TRUE(sim.snapshot().handshakes.empty());
  }
}

// The server is named by its certificate's subjectAltName only: a subject CN that matches the
// host never stands in for a missing or different subjectAltName.
TEST_F(WebSocketTest, TlsNamesTheServerBySubjectAltNameOnly) {
  struct Case {
    const char* name;
    std::string host;
    worker_sim::TlsIdentity identity;
    std::string refusal;  // empty: accepted
  };
  // The texts of any name mismatch (OpenSSL's reason and verification result).
  const std::string dns_mismatch =
      "TLS error: certificate verify failed (SSL routines) (hostname mismatch)";
  const std::string ip_mismatch =
      "TLS error: certificate verify failed (SSL routines) (IP address mismatch)";
  const Case cases[] = {
      {"CN only", "localhost", ca_.issue("localhost", {}, {}), dns_mismatch},
      {"CN and subjectAltName", "localhost", ca_.issue("localhost", {"localhost"}, {}), ""},
      {"CN right, subjectAltName for another name", "localhost",
       ca_.issue("localhost", {"worker.invalid"}, {}), dns_mismatch},
      {"CN right, subjectAltName for the address only", "localhost",
       ca_.issue("localhost", {}, {"127.0.0.1"}), dns_mismatch},
      {"IP host, CN only", "127.0.0.1", ca_.issue("127.0.0.1", {}, {}), ip_mismatch},
      {"IP host, CN and subjectAltName", "127.0.0.1", ca_.issue("127.0.0.1", {}, {"127.0.0.1"}),
       ""},
      {"IP host, CN right, subjectAltName for another address", "127.0.0.1",
       ca_.issue("127.0.0.1", {}, {"127.0.0.2"}), ip_mismatch},
      {"IP host, the address as a DNS name", "127.0.0.1", ca_.issue("127.0.0.1", {"127.0.0.1"}, {}),
       ip_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = echo_options();
    options.tls = c.identity;
    worker_sim::WorkerSim sim(options);
    auto ws = connect(sim.url(true, c.host));
    if (c.refusal.empty()) {
      // A wrong outcome is recorded and the loop continues, where an ASSERT would leave the test
      // and hide the results of the remaining cases.
      if (!ws) {
        ADD_FAILURE() << "refused: " << ws.error().debug();
        continue;
      }
      write_text(*ws, "named");
      EXPECT_EQ(read(*ws).data, "named");
      continue;
    }
    if (ws) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(ws.error().kind(), WsError::Kind::Tls);
    EXPECT_EQ(ws.error().description(), c.refusal);
    EXPECT_TRUE(sim.snapshot().handshakes.empty());
  }
}

TEST_F(WebSocketTest, RefusedHandshakeKeepsStatusHeadersAndBody) {
  struct Case {
    worker_sim::Refusal refusal;
    std::string description;
  };
  // The middle value tells an absent X-Error-Message (nullopt, the 503) from one that is present
  // but empty (the 429). The checks below keep the two apart: a null pointer for the first, a
  // pointer to an empty string for the second.
  const Case cases[] = {
      {{401, "bad key", "denied"}, "HTTP error: 401 Unauthorized"},
      {{503, std::nullopt, ""}, "HTTP error: 503 Service Unavailable"},
      {{429, "", "slow down"}, "HTTP error: 429 Too Many Requests"},
  };
  worker_sim::WorkerSim sim(echo_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    sim.set_handshake_faults({.refuse = c.refusal});
    auto ws = connect(sim.url());
    ASSERT_FALSE(ws);
    const WsError& e = ws.error();
    EXPECT_EQ(e.kind(), WsError::Kind::Http);
    EXPECT_EQ(e.description(), c.description);
    EXPECT_TRUE(e.retryable());
    ASSERT_NE(e.http(), nullptr);
    EXPECT_EQ(e.http()->status, c.refusal.status);
    const std::string* message = e.http()->header("X-Error-Message");
    if (c.refusal.error_message) {
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(*message, *c.refusal.error_message);
    } else {
      EXPECT_EQ(message, nullptr);
    }
    // An empty body is reported as no body, unlike an empty header, which is still reported as
    // present.
    if (c.refusal.body.empty()) {
      EXPECT_FALSE(e.http()->body.has_value());
    } else {
      EXPECT_EQ(e.http()->body, c.refusal.body);
    }
  }

  // Refused twice, then accepted.
  sim.set_handshake_faults({.refuse = worker_sim::Refusal{503}, .refuse_times = 2});
  // Each connect makes a single attempt. If it retried by itself, it would use up both refusals
  // sooner and one of these two calls would succeed.
  EXPECT_FALSE(connect(sim.url()));
  EXPECT_FALSE(connect(sim.url()));
  EXPECT_TRUE(connect(sim.url()));
}

TEST_F(WebSocketTest, TheOfferedSubprotocolMustComeBack) {
  worker_sim::WorkerSim sim(echo_options());
  const std::pair<worker_sim::SubprotocolAnswer, std::string> cases[] = {
      {worker_sim::SubprotocolAnswer::None, "did not select the subprotocol `application/json`"},
      {worker_sim::SubprotocolAnswer::Other, "selected the subprotocol `x-unexpected` instead"},
  };
  // The handshake itself is not refused here; the client turns the answer down because of its
  // subprotocol, hence a Protocol error and not an Http one.
  for (const auto& [answer, text] : cases) {
    SCOPED_TRACE(text);
    sim.set_handshake_faults({.subprotocol = answer});
    auto ws = connect(sim.url());
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().kind(), WsError::Kind::Protocol);
    EXPECT_NE(ws.error().description().find(text), std::string::npos) << ws.error().description();
    EXPECT_TRUE(ws.error().retryable());
  }
}

TEST_F(WebSocketTest, UnusableRequestsFailBeforeConnecting) {
  worker_sim::WorkerSim sim(echo_options());
  const std::string base = sim.url();
  struct Case {
    std::string uri;
    nodra::client::HeaderList headers;
    std::string subprotocol = "application/json";
  };
  const Case cases[] = {
      {"http" + base.substr(2), {}},
      {"ftp://127.0.0.1/", {}},
      {"not a uri", {}},
      {"ws:///no-host", {}},
      {"ws://127.0.0.1:99999/", {}},
      {"ws://127.0.0.1:0/", {}},
      {base, {{"x-token", "secret\r\nX-Injected: 1"}}},
      {base, {{"x-token", "secret\nmore"}}},
      {base, {{"x-token", std::string("sec\0ret", 7)}}},
      {base, {{"x-token", "del\x7f"}}},
      {base, {{"bad name", "v"}}},
      {base, {{"", "v"}}},
      {base, {{"x:y", "v"}}},
      {base, {}, ""},
      {base, {}, "json\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto ws = connect(c.uri, c.headers, c.subprotocol);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().kind(), WsError::Kind::InvalidRequest) << ws.error().debug();
    // Sending the same request again would fail the same way, so a retry loop has to stop here,
    // unlike for the network, TLS and HTTP errors above.
    EXPECT_FALSE(ws.error().retryable());
    // Header values can hold credentials, so the description must not quote the value it rejects.
    EXPECT_EQ(ws.error().description().find("secret"), std::string::npos);
  }
  EXPECT_TRUE(sim.snapshot().handshakes.empty());
}

TEST_F(WebSocketTest, RefusedConnectionIsRetryable) {
  // The service lives only in the inner block. Its port is closed when the block ends, which
  // leaves a well-formed address where nothing listens.
  std::string url;
  {
    worker_sim::WorkerSim sim(echo_options());
    url = sim.url();
  }
  auto ws = connect(url);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind(), WsError::Kind::Io);
  EXPECT_TRUE(ws.error().retryable());
  EXPECT_NE(ws.error().description().find("refused"), std::string::npos)
      << ws.error().description();
}

TEST(WebSocketRequest, EndpointsAndHeaderRules) {
  // Without a port, wss gives 443, and the Host header leaves the default port out. The fragment
  // is dropped from the target, the query is kept.
  auto ep = nodra::client::parse_endpoint("wss://example.com/a/b?q=1#frag");
  ASSERT_TRUE(ep);
  EXPECT_TRUE(ep->tls);
  EXPECT_EQ(ep->port, "443");
  EXPECT_EQ(ep->host_header, "example.com");
  EXPECT_EQ(ep->target, "/a/b?q=1");

  // The scheme is matched without regard to case. The brackets are removed from the host used to
  // connect but kept in the Host header, where they separate the address from the port; an empty
  // path becomes `/`.
  ep = nodra::client::parse_endpoint("WS://[::1]:8080");
  ASSERT_TRUE(ep);
  EXPECT_FALSE(ep->tls);
  EXPECT_EQ(ep->host, "::1");
  EXPECT_EQ(ep->port, "8080");
  EXPECT_EQ(ep->host_header, "[::1]:8080");
  EXPECT_EQ(ep->target, "/");

  // A tab and bytes above 0x7f are allowed in a value, and so is an empty value, whereas an empty
  // name is rejected.
  EXPECT_TRUE(nodra::client::valid_header_value("tab\tand blank and \xc3\xa9"));
  EXPECT_TRUE(nodra::client::valid_header_value(""));
  EXPECT_TRUE(nodra::client::valid_header_name("x-error-message"));
  EXPECT_EQ(nodra::client::status_text(403), "403 Forbidden");
  EXPECT_EQ(nodra::client::status_text(299), "299 <unknown status code>");
}

}  // namespace
