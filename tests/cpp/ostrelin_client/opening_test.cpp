// The opening's decisions, fed through the event channel directly: the protocol check, the
// wait for resources, the connection configuration and the reconnection policy.
#include <gtest/gtest.h>

#include "nodra/schema_hash.hpp"
#include "ostrelin_shared/client/client.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"
#include "wire/uuid.hpp"

namespace ostrelin_shared::client {
namespace {

using ostrelin_protocol::SSE;
using shared_tracing::Level;
using test_support::ScopedLogCapture;

// Schema text travels as a SessionEvent holding a plain string, protocol events as one holding an
// SSE. These two helpers build the two kinds, so a test can put either one anywhere in the
// sequence.
SessionEvent raw(std::string text) {
  return SessionEvent{std::move(text)};
}
SessionEvent event(SSE e) {
  return SessionEvent{std::move(e)};
}

const wire::Uuid kId = *wire::parse_uuid("0190b6a4-58c4-7c3e-9a6f-1c2d3e4f5a6b");

class Opening : public ::testing::Test {
 protected:
  // Feeds `items` into a fresh event channel; `end` drops the sender after them.
  rt::Receiver<SessionEvent> channel(std::vector<SessionEvent> items, bool end = true) {
    // When `end` is true, tx dies as this function returns: the receiver still gets the queued
    // items and then sees the channel closed.
    auto [tx, rx] = rt::unbounded_channel<SessionEvent>();
    for (auto& item : items) tx.send(std::move(item));
    // With the sender kept alive the channel never reports its end, so a wait that returns was
    // stopped by an event. One sender is kept at a time: a second call with end=false replaces the
    // first and so ends that channel.
    if (!end) keep_ = std::move(tx);
    // rx is a structured binding, which is not moved implicitly on return, so the move is spelled
    // out.
    return std::move(rx);
  }
  // co_spawn wants a default-constructible value; a result is wrapped for the trip.
  template <class T>
  T run(asio::awaitable<T> task) {
    // The task is passed as a parameter and not captured, so it lives in the coroutine's own frame
    // for as long as the coroutine runs.
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return std::move(*rt::block_on(runtime_, wrapped(std::move(task))));
  }

  rt::Runtime runtime_{1, "opening-test"};
  std::optional<rt::Sender<SessionEvent>> keep_;
};

TEST_F(Opening, ProtocolCheck) {
  const std::string schema = "schema text";
  const std::string hash = nodra::hash_schema(schema);
  struct Case {
    const char* name;
    std::vector<SessionEvent> items;
    std::optional<std::string> text;  // the opening's error text, none for success
  };
  std::vector<Case> cases;
  cases.push_back({"matching schema text", {}, std::nullopt});
  cases.back().items.push_back(raw(schema));
  cases.push_back({"other schema text", {}, ""});
  // One trailing space is enough to change the hash: the check compares the exact text, not its
  // meaning.
  cases.back().items.push_back(raw(schema + " "));
  cases.back().text =
      "Cannot establish connection: mismatch between the corvane client protocol "
      "(hash=" +
      hash + ") and the corvan server (hash=" + nodra::hash_schema(schema + " ") +
      "). The user might want to update its corvane client. ";
  // The right schema text comes second here and doesn't save the opening: the first event alone
  // decides.
  cases.push_back({"a Log first", {}, std::string(kProtocolErrorText)});
  cases.back().items.push_back(event(SSE::log("hello")));
  cases.back().items.push_back(raw(schema));
  cases.push_back({"SessionId first", {}, std::string(kProtocolErrorText)});
  cases.back().items.push_back(event(SSE::session_id(kId)));
  // With no items and the sender gone, the receiver ends at once, which has a text of its own,
  // apart from the protocol error.
  cases.push_back({"channel ended", {}, "Connection closed while waiting for resources"});

  for (auto& c : cases) {
    auto events = channel(std::move(c.items));
    // check_protocol returns the error, so an empty result means the schema matched.
    auto failed = run(check_protocol(events, hash));
    // This has to be an ASSERT: the comparison below dereferences c.text, which is only valid when
    // both sides agree that there was a failure.
    ASSERT_EQ(failed.has_value(), c.text.has_value()) << c.name;
    if (failed) {
      EXPECT_EQ(failed->text(), *c.text) << c.name;
    }
  }
}

TEST_F(Opening, WaitForResourcesLogsIgnoresRepeatedSchemaAndLearnsTheId) {
  ScopedLogCapture capture;
  std::vector<SessionEvent> items;
  items.push_back(event(SSE::log("queued: 3 jobs ahead")));
  items.push_back(event(SSE::log("allocating 2 GPUs")));
  items.push_back(raw("schema text again"));
  items.push_back(event(SSE::session_id(kId)));
  // This error sits behind the session id. The wait succeeds all the same, which shows that it
  // stops reading at the id.
  items.push_back(event(SSE::error("never read")));
  auto events = channel(std::move(items), /*end=*/false);
  SessionIdCell cell;

  auto id = run(wait_for_resources(events, cell));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, kId);
  // The caller gets the id as a Uuid while the cell stores its text form, the one the reconnection
  // URI needs.
  EXPECT_EQ(cell.get(), "0190b6a4-58c4-7c3e-9a6f-1c2d3e4f5a6b");
  // The whole list is compared, so this also shows that the repeated schema text logs nothing at
  // info level and that the server's lines keep their order.
  EXPECT_EQ(capture->messages(Level::info, kLogTarget),
            (std::vector<std::string>{
                "queued: 3 jobs ahead", "allocating 2 GPUs",
                "Resource acquired: session id = 0190b6a4-58c4-7c3e-9a6f-1c2d3e4f5a6b"}));
}

TEST_F(Opening, WaitForResourcesFailures) {
  // One cell serves all three blocks, and their order matters: the last block needs it still
  // without an id after the first two failures.
  SessionIdCell cell;
  {
    std::vector<SessionEvent> items;
    items.push_back(event(SSE::log("x")));
    items.push_back(event(SSE::error("no GPU of that kind in pool \"p\"")));
    auto events = channel(std::move(items));
    auto id = run(wait_for_resources(events, cell));
    ASSERT_FALSE(id);
    ASSERT_NE(id.error().get_if<build_error::CriticalError>(), nullptr);
    // The server's text reaches the caller unchanged, with no prefix added.
    EXPECT_EQ(id.error().text(), "no GPU of that kind in pool \"p\"");
  }
  {
    std::vector<SessionEvent> items;
    items.push_back(event(SSE::log("x")));
    auto events = channel(std::move(items));
    auto id = run(wait_for_resources(events, cell));
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().get_if<build_error::ConnectionClosed>(), nullptr);
  }
  EXPECT_FALSE(cell.get());
  {
    // The connection was lost, and the reconnection refused, before the id was read.
    ASSERT_FALSE(cell.may_reconnect());
    // may_reconnect() returned false on the empty cell, and from then on the cell refuses an id.
    // The SessionId below therefore ends in ConnectionClosed, although it arrives and the channel
    // is still open.
    std::vector<SessionEvent> items;
    items.push_back(event(SSE::session_id(kId)));
    auto events = channel(std::move(items), /*end=*/false);
    auto id = run(wait_for_resources(events, cell));
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().get_if<build_error::ConnectionClosed>(), nullptr);
    EXPECT_FALSE(cell.get());
  }
}

TEST(SessionConfig, UriEncodingHeadersAndBearerLast) {
  SessionSettings s;
  s.address = "wss://w.example";
  s.num_gpus = 8;
  s.project = "a b&c";
  // The map sorts by name, so x-a comes out before x-b whatever order they are written in.
  s.headers = std::map<std::string, std::string>{{"x-b", "2"}, {"x-a", "1"}};
  s.api_key = "k3y";
  auto config = session_config(s, std::make_shared<SessionIdCell>());
  ASSERT_TRUE(config);
  // The space becomes "+" and the "&" becomes "%26", so the project name can't split into a second
  // query parameter.
  EXPECT_EQ(config->uri, "wss://w.example/api/v1/recipe?project=a+b%26c&num_gpus=8");
  EXPECT_EQ(config->content_type, nodra::ContentType::Compact);
  EXPECT_FALSE(config->heartbeat_interval_s);
  EXPECT_EQ(config->headers, (nodra::client::HeaderList{{"user-agent", "corvane-client/0.1.0"},
                                                        {"x-a", "1"},
                                                        {"x-b", "2"},
                                                        {"Authorization", "Bearer k3y"}}));

  SessionSettings bare;
  bare.address = "ws://h";
  bare.num_gpus = 4;
  auto plain = session_config(bare, std::make_shared<SessionIdCell>());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->uri, "ws://h/api/v1/recipe?num_gpus=4");
  // With neither headers nor an api_key set, the list is empty: even the user-agent entry of the
  // first case is absent.
  EXPECT_TRUE(plain->headers.empty());

  // "localhost" has no scheme and fails as a relative URL; "ws:" below has a scheme but no host
  // and fails differently. Both are caught while building the configuration, before anything
  // connects.
  bare.address = "localhost";
  auto bad = session_config(bare, std::make_shared<SessionIdCell>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "InvalidUrl: relative URL without a base");
  bare.address = "ws:";
  bad = session_config(bare, std::make_shared<SessionIdCell>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "InvalidUri: missing authority");
}

TEST(ReconnectionPolicy, RewritesOnlyOnceTheSessionIdIsKnown) {
  const std::string id = "0190b6a4-58c4-7c3e-9a6f-1c2d3e4f5a6b";
  const auto lost = nodra::client::Outcome{nodra::client::error::HeartbeatLoss{}};
  for (bool job_id_given : {false, true}) {
    SessionSettings s;
    s.address = "ws://a";
    s.num_gpus = 2;
    s.project = "p1";
    s.compute_pool = "default";
    if (job_id_given) s.job_id = "j9";

    // Before the session id: the rewrite changes nothing, and there is nothing to resume, so no
    // reconnection; an id arriving afterwards is refused.
    auto early_cell = std::make_shared<SessionIdCell>();
    auto early = session_config(s, early_cell);
    ASSERT_TRUE(early);
    const std::string first = early->uri;
    ASSERT_TRUE(early->on_reconnect_fn(*early));
    EXPECT_EQ(early->uri, first);
    // The refusal has a lasting effect on the cell, so it must come before the set() below, which
    // fails because of it.
    EXPECT_FALSE(early->should_reconnect_fn(lost));
    EXPECT_FALSE(early_cell->set(id));

    // A fresh cell is needed, since the early one no longer accepts an id.
    auto cell = std::make_shared<SessionIdCell>();
    auto config = session_config(s, cell);
    ASSERT_TRUE(config);
    ASSERT_TRUE(cell->set(id));
    EXPECT_TRUE(config->should_reconnect_fn(lost));
    // Once the id is known, even a connection that ended without an error is resumed.
    EXPECT_TRUE(config->should_reconnect_fn(nodra::client::Outcome::ok()));
    // Without a job_id in the settings the session id doubles as the job id; with "j9" given, only
    // session_id is appended.
    const std::string expected =
        first + "&session_id=" + id + (job_id_given ? "" : "&job_id=" + id);
    // The second pass starts from the URI already rewritten and must give the same result, so
    // repeated reconnections don't pile up parameters.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(config->on_reconnect_fn(*config));
      EXPECT_EQ(config->uri, expected) << "reconnection " << i;
    }
  }
}

}  // namespace
}  // namespace ostrelin_shared::client
