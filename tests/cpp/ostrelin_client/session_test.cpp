// Whole sessions over a real connection: the transport against the scripted worker service.
#include <gtest/gtest.h>

#include "nodra/protocol.hpp"
#include "nodra/schema_hash.hpp"
#include "ostrelin_shared/client/client.hpp"
#include "session_server.hpp"
#include "support/log_capture.hpp"
#include "task_util.hpp"
#include "wire/uuid.hpp"

namespace ostrelin_shared::client {
namespace {

using namespace std::chrono_literals;
using responses::Response;
using responses::WorkerReply;
using shared_tracing::Level;
using test_support::ScopedLogCapture;
using testing::ServerScript;
using testing::SessionServer;

class Sessions : public testing::SessionTest {
 protected:
  // The fake model answers whatever the server is asked.
  testing::RequestHandler answer() const {
    // The lambda holds its own shared pointer to the model, so the model lives as long as the
    // server's handler does.
    return [m = model_](const requests::Request& r) { return testing::answer(*m, r); };
  }

  // The address has to come from the running server, because its port is chosen by the system at
  // startup.
  SessionSettings settings(const SessionServer& server) {
    SessionSettings s;
    s.address = server.url();
    s.num_gpus = 2;
    s.project = "p1";
    s.compute_pool = "default";
    return s;
  }

  ScopedLogCapture capture_;
};

TEST_F(Sessions, OpensWithAddressHeadersJobRequestAndSessionId) {
  ServerScript script;
  script.logs = {"queued", "allocating 2 GPUs"};
  SessionServer server(script, answer());
  auto s = settings(server);
  s.headers = std::map<std::string, std::string>{{"x-team", "a b"}};
  s.api_key = "secret-key";

  auto client = open(s);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(wire::to_string(client->session_id()), server.session_id());

  auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/api/v1/recipe?project=p1&compute_pool=default&num_gpus=2");
  EXPECT_EQ(handshakes[0].subprotocol, "application/x-nodra-compact");
  // The handshake also carries the headers of the WebSocket upgrade itself. Only the configured
  // ones are picked out, in the order they arrived, so the comparison covers their order too.
  testing::Headers configured;
  for (const auto& [name, value] : handshakes[0].headers)
    if (name == "user-agent" || name == "x-team" || name == "Authorization")
      configured.emplace_back(name, value);
  EXPECT_EQ(configured, (testing::Headers{{"user-agent", "corvane-client/0.1.0"},
                                          {"x-team", "a b"},
                                          {"Authorization", "Bearer secret-key"}}));
  EXPECT_EQ(capture_->messages(Level::info, kLogTarget),
            (std::vector<std::string>{"queued", "allocating 2 GPUs",
                                      "Resource acquired: session id = " + server.session_id()}));
  close(*client);
}

// Each case gives a script and the exact error text that open() must return for it.
TEST_F(Sessions, OpeningFailures) {
  struct Case {
    const char* name;
    ServerScript script;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"schema text of another protocol", {}, ""});
  // Any text other than the protocol's own will do; its hash appears in the expected message as
  // the server's.
  cases.back().script.schema_text = "{}";
  cases.back().text =
      "Cannot establish connection: mismatch between the corvane client protocol (hash=" +
      nodra::schema_hash<Protocol>() + ") and the corvan server (hash=" + nodra::hash_schema("{}") +
      "). The user might want to update its corvane client. ";
  cases.push_back({"a Log before the schema text", {}, std::string(kProtocolErrorText)});
  cases.back().script.log_before_schema = true;
  cases.push_back({"an Error event", {}, "no capacity in pool \"default\""});
  cases.back().script.logs = {"looking"};
  cases.back().script.error = "no capacity in pool \"default\"";
  // The text is built from the general prefix, the status with its reason phrase, and the server's
  // "x-error-message" header.
  cases.push_back({"401 refusal",
                   {},
                   "Connection closed while waiting for resources: connection failed with HTTP "
                   "401 Unauthorized: bad key"});
  cases.back().script.refuse_status = 401;
  cases.back().script.refuse_message = "bad key";
  // Here the server acknowledges the job request and then cuts the connection. The text carries no
  // further detail, unlike the refusal above.
  cases.push_back({"connection lost before the session id",
                   {},
                   "Connection closed while waiting for resources"});
  cases.back().script.drop_before_session_id = true;

  for (auto& c : cases) {
    // A new server for each case starts the handshake count at zero, so the check for exactly one
    // below holds per case.
    SessionServer server(c.script, answer());
    auto client = open(settings(server));
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().text(), c.text) << c.name;
    // None of these reconnects: a refusal ends the client, and a session without its id
    // cannot be resumed.
    EXPECT_EQ(server.handshakes().size(), 1u) << c.name;
    if (c.script.error) {
      // The opening closes the session it could not use.
      EXPECT_TRUE(server.wait_for([&] { return server.closed_received(); }, 10s)) << c.name;
    }
  }
}

// The server drops the connection when frame 2 arrives, before handling it. The client must
// reconnect, send the frame again and still complete the call, without the caller noticing.
TEST_F(Sessions, RequestInFlightSurvivesADroppedConnection) {
  for (bool job_id_given : {false, true}) {
    ServerScript script;
    script.drop_on_request = 2;  // frame 1 is the job request
    SessionServer server(script, answer());
    auto s = settings(server);
    if (job_id_given) s.job_id = "job-7";
    auto client = open(s);
    ASSERT_TRUE(client) << client.error().text();

    auto tokens = call<Response::kIntArray>(*client, requests::TokenizeRequest{"m", "hi"});
    ASSERT_TRUE(tokens) << tokens.error().text();
    // The fake model adds 10 to each character code: 'h' is 104 and gives 114, 'i' is 105 and
    // gives 115.
    EXPECT_EQ(*tokens, (std::vector<std::uint32_t>{'h' + 10u, 'i' + 10u}));
    EXPECT_EQ(server.connections_dropped(), 1u);
    // Frame 2 reached the server twice but the handler once, since the first arrival was dropped
    // before it got that far.
    EXPECT_EQ(server.requests().size(), 1u);

    auto handshakes = server.handshakes();
    ASSERT_EQ(handshakes.size(), 2u);
    const std::string id = server.session_id();
    // The second handshake repeats the first target with the session id appended; without a job_id
    // of its own, the session also sends that id as job_id.
    EXPECT_EQ(handshakes[1].target,
              handshakes[0].target + "&session_id=" + id + (job_id_given ? "" : "&job_id=" + id));

    // The session goes on after the reconnection.
    auto again = call<Response::kIntArray>(*client, requests::TokenizeRequest{"m", "x"});
    ASSERT_TRUE(again) << again.error().text();
    // The count rises by exactly one, so the new connection didn't replay the earlier request into
    // the handler.
    EXPECT_EQ(server.requests().size(), 2u);
    close(*client);
  }
}

// The model "s" is not loaded beforehand, unlike "m", so this goes through a real stream: three
// progress items, one unit result, then the end of the stream.
TEST_F(Sessions, SpawnProgressOverTheWire) {
  SessionServer server({}, answer());
  auto client = open(settings(server));
  ASSERT_TRUE(client) << client.error().text();
  testing::SpawnItems items;
  // A failed ASSERT inside the helper only leaves the helper; this wrapper makes it stop the test
  // as well, before half-filled items are examined.
  ASSERT_NO_FATAL_FAILURE(testing::spawn_to_the_end(*client, items));
  EXPECT_EQ(items.progress, (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_EQ(items.results.size(), 1u);
  EXPECT_TRUE(from_unit_result(items.results[0]));
  close(*client);
}

TEST_F(Sessions, CloseThenCallsFail) {
  SessionServer server({}, answer());
  auto client = open(settings(server));
  ASSERT_TRUE(client) << client.error().text();
  close(*client);
  // No wait is needed: the server records the close before it answers, and close() has waited for
  // that answer.
  EXPECT_TRUE(server.closed_received());
  // An answered close leaves no warning, in contrast to the silent server in the next test.
  EXPECT_TRUE(capture_->messages(Level::warn, kLogTarget).empty());

  auto after = call<Response::kIntArray>(*client, requests::TokenizeRequest{"m", "x"});
  ASSERT_FALSE(after);
  // The call fails with an error value and doesn't hang or throw, although the connection is gone.
  EXPECT_EQ(after.error().text(), "WebSocketDisconnectionError: channel closed");
  // The session id stays readable on a closed client.
  EXPECT_EQ(wire::to_string(client->session_id()), server.session_id());
}

TEST_F(Sessions, CloseWithASilentServerStillReturns) {
  ServerScript script;
  // The server still records the client's Closed but sends nothing back, so close() can only end
  // through a time limit.
  script.answer_close = false;
  SessionServer server(script, answer());
  auto timing = testing::fast_timing();
  // Replaces the 5 s limit of fast_timing(), which would make the test wait that long for an
  // answer that never comes.
  timing.close = 200ms;
  auto client = open(settings(server), timing);
  ASSERT_TRUE(client) << client.error().text();
  close(*client);
  EXPECT_TRUE(server.closed_received());
  // Which limit runs out first, the transport's or the client's, is a matter of scheduling;
  // the transport always reports the missing answer.
  EXPECT_TRUE(server.wait_for(
      [&] {
        for (const auto& e : capture_->events())
          if (e.level == Level::warn && e.target == "nodra::client") return true;
        return false;
      },
      10s));
}

// The example program, run against the scripted service: it opens, spawns, tokenizes,
// generates and closes.
TEST_F(Sessions, ExampleProgramRuns) {
  SessionServer server({}, answer());
  // The example runs as a separate process, so its log can't be captured here; its output and
  // error streams are read together as one text.
  const auto [status, output] = testing::run_session_demo(server.url(), "hi");
  // The status comes from pclose(), so zero means that the program exited normally with code 0.
  // The output is printed on failure, as it is the only trace of what went wrong.
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("session " + server.session_id()), std::string::npos) << output;
  EXPECT_NE(output.find("spawn progress 3/3"), std::string::npos) << output;
  // The same tokens as in the dropped connection test: "hi" becomes 114 and 115.
  EXPECT_NE(output.find("tokens: 114 115"), std::string::npos) << output;
  EXPECT_NE(output.find("generated: echo:hi"), std::string::npos) << output;
  EXPECT_NE(output.find("closed"), std::string::npos) << output;
  EXPECT_TRUE(server.closed_received());
}

}  // namespace
}  // namespace ostrelin_shared::client
