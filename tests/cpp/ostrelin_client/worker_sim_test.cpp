// Whole sessions against the local worker service, with its transport faults.
#include <gtest/gtest.h>

#include "ostrelin_shared/client/client.hpp"
#include "task_util.hpp"
#include "wire/uuid.hpp"
#include "worker_sim/worker_sim.hpp"

namespace ostrelin_shared::client {
namespace {

using namespace std::chrono_literals;
using responses::Response;
using responses::WorkerReply;
using worker_sim::Recording;
using worker_sim::WorkerSim;

// Fixture that gives each test its own simulator in `sim_`, which answers requests through the
// fake model held by the base fixture. The client under test talks to it over the address from
// `settings()`, and the tests then read what the simulator recorded.
class AgainstWorkerSim : public testing::SessionTest {
 protected:
  // `sim_` is fully constructed before this body runs, so the responder is in place before a test
  // opens its first connection.
  AgainstWorkerSim() { sim_.set_responder(responder()); }

  // The fake model answers, with "m" there from the start.
  worker_sim::Responder responder() const {
    // The lambda captures its own copy of `model_` instead of `this`, so the same responder can
    // also be given to simulators that a test creates itself.
    return [m = model_](const requests::Request& r, bool stream) { return m->answer(r, stream); };
  }

  // The project contains a space on purpose: the handshake test expects it back as "p q", so the
  // value has to survive being carried in a query.
  SessionSettings settings() {
    SessionSettings s;
    s.address = sim_.url();
    s.num_gpus = 1;
    s.project = "p q";
    return s;
  }
  static rt::Timing timing() { return testing::fast_timing(); }
  // The template argument names the reply kind the call expects. The fake model answers with one
  // number per character, the character code plus 10, so "ab" gives 107 and 108.
  wire::Result<std::vector<std::uint32_t>, Error> tokenize(const Client& c, std::string text) {
    return call<Response::kIntArray>(c, requests::TokenizeRequest{"m", std::move(text)});
  }

  WorkerSim sim_;
};

TEST_F(AgainstWorkerSim, OpensCallsAndCloses) {
  auto client = open(settings());
  ASSERT_TRUE(client) << client.error().text();
  auto rec = sim_.snapshot();
  // The sizes are asserted before the elements are read, because indexing an empty recording would
  // be undefined.
  ASSERT_EQ(rec.sessions.size(), 1u);
  EXPECT_EQ(wire::to_string(client->session_id()), rec.sessions[0]);
  ASSERT_EQ(rec.handshakes.size(), 1u);
  EXPECT_EQ(rec.handshakes[0].path, "/api/v1/recipe");
  // The comparison covers the order of the pairs as well as their values: project first, then
  // num_gpus.
  EXPECT_EQ(rec.handshakes[0].query,
            (worker_sim::HeaderList{{"project", "p q"}, {"num_gpus", "1"}}));
  // Opening sends exactly one event, the job request. This is why later tests count the first call
  // as frame 2.
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0], R"({"JobRequest":{"num_gpus":1}})");

  auto tokens = tokenize(*client, "ab");
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_EQ(*tokens, (std::vector<std::uint32_t>{'a' + 10u, 'b' + 10u}));
  close(*client);
  // Waiting, rather than taking a snapshot at once, allows for the simulator recording the close a
  // little after the client side has finished.
  EXPECT_TRUE(sim_.wait_for([](const Recording& r) { return r.closed_received == 1; }, 10s));
}

// Drops the connection around the first call, on either side of the answer. In both cases the
// caller must get its tokens, the worker must record one request, and the second handshake must
// resume the same session.
TEST_F(AgainstWorkerSim, RepliesSurviveDroppedConnectionsOnce) {
  struct Case {
    const char* name;
    worker_sim::TransportFaults faults;
  };
  std::vector<Case> cases(2);
  cases[0].name = "dropped before answering";
  cases[0].faults.drop_before_answering = 2;  // frame 1 is the job request
  cases[1].name = "dropped after answering, before acknowledging";
  cases[1].faults.drop_after_answering = 2;
  for (auto& c : cases) {
    // A fresh simulator per case keeps the recorded counts separate, so the address from
    // `settings()`, which points at `sim_`, has to be replaced below.
    WorkerSim sim;
    sim.set_responder(responder());
    sim.set_transport_faults(c.faults);
    SessionSettings s = settings();
    s.address = sim.url();
    auto opening = testing::start(runtime_, get_client_with_auth(s, timing()));
    auto client = testing::join(opening);
    ASSERT_TRUE(client) << c.name << ": " << client.error().text();

    auto tokens = tokenize(*client, "x");
    ASSERT_TRUE(tokens) << c.name << ": " << tokens.error().text();
    EXPECT_EQ(*tokens, (std::vector<std::uint32_t>{'x' + 10u})) << c.name;
    // After an answered request the reconnection may still be under way.
    ASSERT_TRUE(sim.wait_for(
        [](const Recording& r) { return r.handshakes.size() == 2 && r.open_connections == 1; },
        10s))
        << c.name;
    auto rec = sim.snapshot();
    // Two handshakes but one recorded request: the reconnection must not make the worker take the
    // same command twice.
    EXPECT_EQ(rec.requests.size(), 1u) << c.name;
    const std::string id = rec.sessions.at(0);
    auto query = rec.handshakes[1].query;
    // Needed before the next line, where `size() - 2` would wrap around for a shorter query.
    ASSERT_GE(query.size(), 2u) << c.name;
    EXPECT_EQ(query[query.size() - 2], (std::pair<std::string, std::string>{"session_id", id}));
    // The resuming handshake ends with session_id and then job_id, and both carry the id of the
    // first session. Earlier pairs are not checked here.
    EXPECT_EQ(query.back(), (std::pair<std::string, std::string>{"job_id", id}));

    // A second call shows that the resumed connection still carries new requests, not just the
    // pending reply.
    auto again = tokenize(*client, "y");
    ASSERT_TRUE(again) << c.name << ": " << again.error().text();
    close(*client);
  }
}

TEST_F(AgainstWorkerSim, SpawnStreamSurvivesADroppedConnection) {
  worker_sim::TransportFaults faults;
  // Frame 1 is the job request, so the spawn command is the frame that meets the drop.
  faults.drop_before_answering = 2;
  sim_.set_transport_faults(faults);
  auto client = open(settings());
  ASSERT_TRUE(client) << client.error().text();
  testing::SpawnItems items;
  // A fatal assertion inside a helper only returns from that helper, so this macro is what stops
  // the test before it checks half-filled items.
  ASSERT_NO_FATAL_FAILURE(testing::spawn_to_the_end(*client, items));
  // Equality with 1, 2, 3 rules out both a lost and a repeated progress step across the
  // reconnection.
  EXPECT_EQ(items.progress, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(items.results.size(), 1u);
  auto rec = sim_.snapshot();
  EXPECT_EQ(rec.handshakes.size(), 2u);
  EXPECT_EQ(rec.requests.size(), 1u);
  close(*client);
}

// Until a session id has arrived there is nothing to resume, so a lost connection ends the opening
// with an error and no second handshake is made.
TEST_F(AgainstWorkerSim, LostBeforeTheSessionIdEndsTheOpening) {
  worker_sim::SessionScript script;
  script.never_send_session_id = true;
  sim_.set_session_script(script);
  auto opening = testing::start(runtime_, get_client_with_auth(settings(), timing()));
  // Waiting for the job request puts the drop at a known point: the handshake is done and the
  // client is still without its session id.
  ASSERT_TRUE(sim_.wait_for([](const Recording& r) { return r.events.size() == 1; }, 10s));
  sim_.drop_connections();
  auto client = testing::join(opening);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "Connection closed while waiting for resources");
  EXPECT_EQ(sim_.snapshot().handshakes.size(), 1u);
}

// Each row makes the opening fail in a different way. The error text must start with the given
// prefix, and the client must not try a second handshake.
TEST_F(AgainstWorkerSim, OpeningFailures) {
  struct Case {
    const char* name;
    worker_sim::SessionScript script;
    std::optional<worker_sim::Refusal> refusal;
    std::string prefix;  // of the error text
  };
  std::vector<Case> cases(4);
  cases[0] = {"Error event", {}, std::nullopt, "no GPUs left"};
  cases[0].script.error = "no GPUs left";
  cases[1] = {"schema text of another protocol",
              {},
              std::nullopt,
              "Cannot establish connection: mismatch between the corvane client protocol"};
  cases[1].script.schema_text = "other";
  cases[2] = {"Log before the schema text", {}, std::nullopt, std::string(kProtocolErrorText)};
  cases[2].script.log_before_schema = true;
  cases[3] = {"401",
              {},
              worker_sim::Refusal{401, "bad key", "no"},
              "Connection closed while waiting for resources: connection failed with HTTP 401 "
              "Unauthorized: bad key"};
  for (auto& c : cases) {
    WorkerSim sim;
    sim.set_session_script(c.script);
    // Only the row with a refusal fails at the handshake; the others connect and fail through
    // their session script.
    if (c.refusal) {
      worker_sim::HandshakeFaults faults;
      faults.refuse = c.refusal;
      sim.set_handshake_faults(faults);
    }
    SessionSettings s = settings();
    s.address = sim.url();
    auto opening = testing::start(runtime_, get_client_with_auth(s, timing()));
    auto client = testing::join(opening);
    ASSERT_FALSE(client) << c.name;
    // `rfind` with position 0 can match only at the very start, so a result of 0 means that the
    // text begins with the prefix.
    EXPECT_EQ(client.error().text().rfind(c.prefix, 0), 0u)
        << c.name << ": " << client.error().text();
    EXPECT_EQ(sim.snapshot().handshakes.size(), 1u) << c.name;
  }
}

// The example program against the service's own fake model.
TEST(ExampleAgainstWorkerSim, SpawnsTokenizesGeneratesAndCloses) {
  // No responder is installed here, so the simulator's built-in answers are used.
  WorkerSim sim;
  const auto [status, output] = testing::run_session_demo(sim.url(), "Hi");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("spawn progress 3/3"), std::string::npos) << output;
  // The fake model adds 10 to each character code: 'H' is 72 and gives 82, 'i' is 105 and gives
  // 115.
  EXPECT_NE(output.find("tokens: 82 115"), std::string::npos) << output;
  EXPECT_NE(output.find("generated: echo:Hi"), std::string::npos) << output;
  EXPECT_NE(output.find("closed"), std::string::npos) << output;
  EXPECT_TRUE(sim.wait_for([](const Recording& r) { return r.closed_received == 1; }, 10s));
}

}  // namespace
}  // namespace ostrelin_shared::client
