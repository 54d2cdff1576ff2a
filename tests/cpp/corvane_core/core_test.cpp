/*
 * Checks the parts that need no worker first (error texts, model paths, builder defaults, spawn
 * commands), then calls and releases against a Session with a scripted worker. The Session's
 * handler maps a request to its replies, and an empty list leaves the request parked without an
 * answer. A call queues its request on the link, and its continuation runs when the reply comes or
 * the slot closes, unless the Caller has left. The release tests steer the drop of an InnerModel
 * through state kept in the shared bundle, release_limit and release_gave_up, so the limit is set
 * before the drop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>

#include "corvane_core/model.hpp"
#include "support/fake_worker.hpp"
#include "support/log_capture.hpp"

namespace corvane_core {
namespace {

namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;
using testing::FakeLink;
using namespace testing::worker;

// text() is the one-line message and pretty_debug() the indented form that the release tests below
// find in the log. A ClientError keeps quotes around its message in text() while an OstrelinError
// does not, and an empty WorkerError list prints as [] on one line in both forms.
TEST(CallErrorTest, TextsAndDebugForms) {
  struct Case {
    CallError e;
    const char* message;
    const char* pretty;
  };
  const Case cases[] = {
      {CallError(call_error::WebSocketDisconnectionError{}),
       "WebSocketDisconnectionError: channel closed",
       "WebSocketDisconnectionError(\n    SendError { .. },\n)"},
      {CallError(call_error::WebSocketReceiveError{}), "WebSocketReceiveError: channel closed",
       "WebSocketReceiveError(\n    RecvError(\n        (),\n    ),\n)"},
      {CallError(call_error::OstrelinError{"boom"}), "OstrelinError: boom",
       "OstrelinError(\n    \"boom\",\n)"},
      {CallError::client_error("No response"), "ClientError: \"No response\"",
       "ClientError(\n    \"No response\",\n)"},
      {CallError(call_error::WorkerError{{"a", "b"}}), "WorkerError: [\n    \"a\",\n    \"b\",\n]",
       "WorkerError(\n    [\n        \"a\",\n        \"b\",\n    ],\n)"},
      {CallError(call_error::WorkerError{}), "WorkerError: []", "WorkerError(\n    [],\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.message);
    EXPECT_EQ(c.e.pretty_debug(), c.pretty);
  }
  // debug() stays on one line and escapes quotes inside the message.
  EXPECT_EQ(CallError::client_error("a\"b").debug(), "ClientError(\"a\\\"b\")");
}

// A bare name gets the model_registry scheme, and a registry path keeps its query without any key
// being read from it. Other schemes are cut down to scheme and host in lower case, losing port,
// path, query and fragment.
TEST(ModelPathTest, Normalisation) {
  struct Case {
    const char* in;
    const char* path;
    std::optional<std::string> key;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"model_registry://x?api_key=k", "model_registry://x?api_key=k", {}, {}},
      {"llama-3", "model_registry://llama-3", {}, {}},
      {"", "model_registry://", {}, {}},
      {"openai://gpt-4o/v1?api_key=a&api_key=b&endpoint=https%3A%2F%2Fh%2Fx", "openai://gpt-4o",
       "b", "https://h/x"},
      {"HTTPS://Example.com:8443/p?q=1#f", "https://example.com", {}, {}},
      {"llama:7b", "llama://", {}, {}},
      {"org/llama:7b", "model_registry://org/llama:7b", {}, {}},
      {"anthropic://claude?api_key=a+b", "anthropic://claude", "a b", {}},
  };
  for (const auto& c : cases) {
    auto r = resolve_model_path(c.in);
    EXPECT_EQ(r.path, c.path) << c.in;
    EXPECT_EQ(r.api_key, c.key) << c.in;
    EXPECT_EQ(r.endpoint, c.endpoint) << c.in;
  }
}

TEST(ModelBuilderTest, DefaultsOfANewBuilder) {
  // The two numbers are easy to swap: the third argument becomes kv_cache_len and the fourth
  // max_num_tokens.
  auto b = new_builder(nullptr, "m", 131072, 2048);
  const auto& p = b.inf_info.create_params;
  EXPECT_EQ(p.max_ttft_ms, 36000000u);
  EXPECT_EQ(p.max_num_tokens, 2048u);
  EXPECT_EQ(b.inf_info.kv_cache_len, 131072u);
  EXPECT_EQ(p.min_num_tokens, 0u);
  EXPECT_FALSE(b.tp);
  EXPECT_FALSE(b.adapter_mode);
}

// A request needs one sequence more than its draft steps: 127 steps make 128 sequences and just
// fit, 128 steps make 129 and do not. An empty result means the number is accepted.
TEST(ModelBuilderTest, DraftStepLimits) {
  EXPECT_EQ(draft_steps_error(0), "num_draft_steps must be at least 1 (got 0)");
  EXPECT_FALSE(draft_steps_error(1));
  EXPECT_FALSE(draft_steps_error(127));
  EXPECT_EQ(draft_steps_error(128),
            "num_draft_steps (128) must be less than MAX_CONCURRENT_INFERENCE_COMMANDS (128). "
            "Each speculative decoding request creates (num_draft_steps + 1) sequences during "
            "verification. With num_draft_steps=128, a single request would require 129 "
            "sequences, exceeding the limit of 128.");
}

TEST(ModelBuilderTest, ExtraParams) {
  auto b = new_builder(nullptr, "m", 1, 1);
  auto obj = [](const char* text) { return boost::json::parse(text).as_object(); };

  // The endpoint is taken out of the object and kept in its own field. Erasing it moves the last
  // member into the gap, so a, endpoint, b, c becomes a, c, b; the expected text depends on that
  // order.
  set_extra_params(b, obj(R"({"a":1,"external_model_endpoint":"http://e","b":2,"c":3})"));
  EXPECT_EQ(b.extra_params, R"({"a":1,"c":3,"b":2})");
  EXPECT_EQ(b.external_model_endpoint, "http://e");

  set_extra_params(b, obj("{}"));  // no keywords: nothing changes
  EXPECT_EQ(b.extra_params, R"({"a":1,"c":3,"b":2})");

  // An endpoint that is not a string is still removed from the parameters, but the earlier
  // endpoint stays. The object was not empty when passed in, so the stored text is replaced by {}
  // instead of being left alone as in the step before.
  set_extra_params(b, obj(R"({"external_model_endpoint":5})"));
  EXPECT_EQ(b.extra_params, "{}");
  EXPECT_EQ(b.external_model_endpoint, "http://e");

  // Each non-empty object replaces the stored text as a whole; nothing is merged with earlier
  // parameters.
  set_extra_params(b, obj(R"({"b":2})"));
  EXPECT_EQ(b.extra_params, R"({"b":2})");
}

TEST(SpawnCommandTest, TrainingAndInferenceFields) {
  auto b = new_builder(nullptr, "m", 4096, 16);
  b.api_key = "k";
  b.extra_params = "{\"x\":1}";
  b.adapter_mode = true;
  b.tp = 2;
  b.draft_model_path = "draft";
  b.num_draft_steps = 3;

  // The token limit in the third argument is what makes the command a training one. Such a command
  // leaves out extra_params, and the builder's own key does not slip in when the fourth argument
  // is empty.
  auto train = spawn_command(b, "t", 512u, std::nullopt);
  EXPECT_EQ(train.model_tag, "t");
  EXPECT_EQ(train.model_path, "model_registry://m");
  EXPECT_TRUE(train.is_trainable);
  EXPECT_EQ(train.max_tokens_in_train_batch, 512u);
  EXPECT_EQ(train.num_adapters, 4u);
  EXPECT_EQ(train.spawn_lora, true);
  EXPECT_EQ(train.tp, 2u);
  EXPECT_FALSE(train.extra_params);
  EXPECT_FALSE(train.api_key);
  ASSERT_TRUE(train.spec_dec);
  EXPECT_EQ(train.spec_dec->draft_model_path, "draft");
  EXPECT_EQ(train.spec_dec->num_draft_steps, 3u);

  // A registry path gets no provider key, whatever the builder holds.
  EXPECT_FALSE(provider_key(b));
  // Without a token limit the same builder gives an inference command, which does carry
  // extra_params, as the unchanged text.
  auto inf = spawn_command(b, "i", std::nullopt, provider_key(b));
  EXPECT_FALSE(inf.is_trainable);
  EXPECT_EQ(inf.extra_params, "{\"x\":1}");
  EXPECT_FALSE(inf.api_key);

  // With adapter_mode unset the command asks for 0 adapters, against 4 when it is true, and
  // spawn_lora and tp stay unset instead of turning into false or 0.
  b.adapter_mode.reset();
  b.tp.reset();
  auto plain = spawn_command(b, "i", std::nullopt, std::nullopt);
  EXPECT_EQ(plain.num_adapters, 0u);
  EXPECT_FALSE(plain.spawn_lora);
  EXPECT_FALSE(plain.tp);
}

TEST(WorkerCallTest, TypedReplyKindsAndFailures) {
  Session s([](const Request& r) -> std::vector<WorkerReply> {
    // std::get throws on any other alternative, so the handler also pins down how call() wraps the
    // record: a FrontRequest around a FrontRequestWithTag around the TokenizeRequest.
    const auto& f = std::get<req::FrontRequest>(r.value);
    const auto& t = std::get<req::FrontRequestWithTag>(f.value);
    const auto& tok = std::get<req::TokenizeRequest>(t.value);
    if (tok.data == "err") return {WorkerReply::err("bad input")};
    if (tok.data == "kind") return {ok(Response(std::string("text")))};
    return {ok(Response(std::vector<std::uint32_t>{1, 2, 3}))};
  });
  auto tokenize = [&](std::string text) {
    return wait<std::vector<std::uint32_t>>([&](auto done) {
      call<Response::kIntArray>(*Caller::make(), *s.bundle->client,
                                req::TokenizeRequest{"m", std::move(text)}, done);
    });
  };
  auto good = tokenize("abc");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::vector<std::uint32_t>{1, 2, 3}));

  // An error reply from the worker turns into an OstrelinError, while a good reply of the wrong
  // kind, below, is a ClientError raised on the client's side.
  auto err = tokenize("err");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "OstrelinError: bad input");

  auto kind = tokenize("kind");
  ASSERT_FALSE(kind);
  EXPECT_TRUE(kind.error().get_if<call_error::ClientError>());
  EXPECT_NE(kind.error().text().find("did not receive the expected response type "),
            std::string::npos);

  // After close() the request can no longer be queued, so the call fails with the disconnection
  // error. A call already waiting when the session ends gets the receive error instead, as the
  // next test shows.
  s.link->close();
  auto closed = tokenize("abc");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "WebSocketDisconnectionError: channel closed");
}

TEST(WorkerCallTest, SlotClosedBySessionEnd) {
  Session s([](const Request&) { return std::vector<WorkerReply>{}; });
  std::promise<CallStatus> p;
  // The Caller here is a temporary whose handle is gone once the request is queued, yet the
  // continuation still runs later. Losing the handle is therefore not the same as leave().
  call_unit(*Caller::make(), *s.bundle->client, req::DeallocModelRequest{"m"},
            [&p](CallStatus st) { p.set_value(std::move(st)); });
  ASSERT_TRUE(s.link->wait_for_parked(1));
  auto f = p.get_future();
  // A zero wait only looks at the state: the unanswered call must still be pending before close()
  // ends it.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  s.link->close();
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "WebSocketReceiveError: channel closed");
}

// A worker whose first answer waits for the test's go-ahead; nothing else is answered.
struct Gate {
  std::promise<void> open;
  // Declared after `open` because it is initialised from it. It is shared so that handlers can
  // hold copies and wait on it more than once.
  std::shared_future<void> opened = open.get_future().share();
  FakeLink::Handler handler() {
    // The lambda keeps its own copy of the shared future and so does not depend on the Gate's
    // lifetime.
    return [f = opened](const Request&) {
      f.wait();
      return std::vector<WorkerReply>{unit_ok()};
    };
  }
};

TEST(CallerTest, LeavingStopsSendingAndDropsThePendingReply) {
  Gate gate;
  Session s(gate.handler());
  auto caller = Caller::make();
  auto held = std::make_shared<int>(0);  // stands for what the continuation keeps (a model)
  bool ran = false;
  call_unit(*caller, *s.bundle->client, req::DeallocModelRequest{"m"},
            [held, &ran](CallStatus) { ran = true; });
  // Once the worker has the request it is blocked on the gate, so the reply is still pending when
  // the caller leaves.
  ASSERT_TRUE(s.link->wait_for_requests(1));
  // One reference is the test's, the other the copy inside the waiting continuation.
  EXPECT_EQ(held.use_count(), 2);
  caller->leave();
  EXPECT_EQ(held.use_count(), 1);  // the slot and its continuation are gone at once
  EXPECT_TRUE(caller->gone());
  // A call made after leave() ends silently: its continuation is not run even with an error.
  call_unit(*caller, *s.bundle->client, req::DeallocModelRequest{"n"},
            [&ran](CallStatus) { ran = true; });
  // The gate opens before close() so that the worker can get out of its blocked handler; the
  // answer it then gives must not reach the dropped continuation.
  gate.open.set_value();
  s.link->close();
  EXPECT_FALSE(ran);
  EXPECT_EQ(s.link->requests().size(), 1u);  // nothing sent after the caller left
}

// A spawn's reader waiting on a session that stops: the read's resumption stays queued on the
// stopped runtime, and the runtime must still go (with that queue) once its owners let go;
// a reader asked again afterwards sees the end.
TEST(StreamReaderTest, AReadQueuedOnAStoppedRuntimeDoesNotKeepItAlive) {
  auto runtime = std::make_shared<rt::Runtime>(1, "corvane-test");
  // The weak pointer shows when the last owner has let go without keeping the runtime alive
  // itself.
  std::weak_ptr<rt::Runtime> gone = runtime;
  auto [tx, rx] = rt::unbounded_channel<WorkerReply>();
  auto reader = std::make_shared<StreamReader>(std::move(rx), runtime);
  std::atomic<int> woke{0};
  reader->when_ready([&woke] { ++woke; });
  // The shutdown has to come before the sender is destroyed, since the case under test is a
  // resumption posted to a runtime that no longer runs anything.
  runtime->shutdown();
  { auto closing = std::move(tx); }  // the end of the stream, delivered to a stopped runtime
  runtime.reset();
  // The reader is still alive here, so this also shows that it holds no strong reference to the
  // runtime. The queued resumption goes away without having run, hence the 0 below.
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(woke.load(), 0);
  // With the runtime gone there is nowhere to post to, so the callback runs inside when_ready(),
  // and the counter is 1 as soon as it returns.
  reader->when_ready([&woke] { ++woke; });
  EXPECT_EQ(woke.load(), 1);
  EXPECT_TRUE(reader->finished());
}

TEST(ReleaseTest, FreedExactlyOnce) {
  // The position of the request type in the variant, by which the Session counts requests. It is
  // taken from a value so that it follows any reordering of the alternatives.
  constexpr auto kDealloc = Request::variant_type{req::DeallocModelRequest{}}.index();
  {
    Session s;
    s.worker->model().add_model("a");
    auto inner = std::make_shared<InnerModel>("a", new_builder(s.bundle, "m", 1, 1));
    auto copy = inner;
    auto first = wait<bool>([&](Done<bool> done) {
      copy->dealloc(*Caller::make(), [done](CallStatus st) {
        if (!st) return done(wire::unexpected(st.error()));
        done(true);
      });
    });
    ASSERT_TRUE(first);
    // A second release reports success without sending anything, because the first one has already
    // claimed the model; the count of 1 at the end covers this call as well.
    std::promise<CallStatus> again;
    inner->dealloc(*Caller::make(), [&again](CallStatus st) { again.set_value(std::move(st)); });
    EXPECT_TRUE(again.get_future().get());
    inner.reset();
    copy.reset();  // already claimed: the drop sends nothing
    EXPECT_EQ(s.count(kDealloc), 1u);
  }
  {
    Session s;
    s.worker->model().add_model("b");
    auto inner = std::make_shared<InnerModel>("b", new_builder(s.bundle, "m", 1, 1));
    inner.reset();  // blocks until the worker answered
    EXPECT_EQ(s.count(kDealloc), 1u);
  }
}

// A drop has no caller to hand its error to, so the failure goes to the log, in the multi-line
// pretty_debug() form but as one captured entry.
TEST(ReleaseTest, DropFailureIsLogged) {
  test_support::ScopedLogCapture capture;
  Session s([](const Request&) { return std::vector<WorkerReply>{unit_error({"gone"})}; });
  auto inner = std::make_shared<InnerModel>("c", new_builder(s.bundle, "m", 1, 1));
  inner.reset();
  EXPECT_THAT(
      capture->lines(),
      ::testing::ElementsAre(
          "corvane_client::model Error when deallocating model in drop: WorkerError(\n    [\n"
          "        \"gone\",\n    ],\n)"));
}

TEST(ReleaseTest, GivesUpAfterTheLimitAndLaterReleasesDoNotWait) {
  test_support::ScopedLogCapture capture;
  // The worker never answers (a frozen one).
  Session s([](const Request&) { return std::vector<WorkerReply>{}; });
  s.bundle->release_limit = std::chrono::milliseconds(20);
  auto first = std::make_shared<InnerModel>("f", new_builder(s.bundle, "m", 1, 1));
  // Blocks for about 20 ms, then gives up and sets release_gave_up in the bundle, which the models
  // of this session share.
  first.reset();
  EXPECT_TRUE(s.bundle->release_gave_up.load());
  // Were this one to wait, the test would hang.
  s.bundle->release_limit = std::chrono::hours(1);
  auto second = std::make_shared<InnerModel>("g", new_builder(s.bundle, "m", 1, 1));
  // The flag set by the first release makes this one queue its request and return without waiting,
  // despite the limit of an hour. It logs the same receive error.
  second.reset();
  constexpr auto kDealloc = Request::variant_type{req::DeallocModelRequest{}}.index();
  EXPECT_EQ(s.count(kDealloc), 2u);  // both requests are still queued for a worker that wakes
  const std::string expected =
      "corvane_client::model Error when deallocating model in drop: WebSocketReceiveError(\n"
      "    RecvError(\n        (),\n    ),\n)";
  EXPECT_THAT(capture->lines(), ::testing::ElementsAre(expected, expected));
}

// Without a connection, at the start of the release or while it waits, the release returns
// with the request left queued; had it waited out the limit, it would have given up.
TEST(ReleaseTest, NoConnectionEndsTheWait) {
  for (const bool lost_while_waiting : {false, true}) {
    SCOPED_TRACE(lost_while_waiting ? "lost while waiting" : "none at the start");
    test_support::ScopedLogCapture capture;
    Session s([](const Request&) { return std::vector<WorkerReply>{}; });
    s.bundle->release_limit = std::chrono::seconds(5);
    auto inner = std::make_shared<InnerModel>("n", new_builder(s.bundle, "m", 1, 1));
    std::thread loss;
    if (lost_while_waiting) {
      loss = std::thread([&s] {
        // Waiting for the parked request makes the loss come after the release has sent it, not
        // before.
        s.link->wait_for_parked(1);
        s.link->set_connected(false);
      });
    } else {
      s.link->set_connected(false);
    }
    inner.reset();
    // The thread refers to the Session and must end before it; destroying a std::thread that is
    // still joinable would also terminate the program.
    if (loss.joinable()) loss.join();
    // This tells the two ways out apart: a release that had sat out the five seconds would have
    // set the flag.
    EXPECT_FALSE(s.bundle->release_gave_up.load());
    constexpr auto kDealloc = Request::variant_type{req::DeallocModelRequest{}}.index();
    EXPECT_EQ(s.count(kDealloc), 1u);
    EXPECT_THAT(
        capture->lines(),
        ::testing::ElementsAre("corvane_client::model Error when deallocating model in drop: "
                               "WebSocketReceiveError(\n    RecvError(\n        (),\n    ),\n)"));
  }
}

TEST(ReleaseTest, EndedSessionReturnsAtOnce) {
  test_support::ScopedLogCapture capture;
  Session s([](const Request&) { return std::vector<WorkerReply>{}; });
  // With a limit of an hour, a release that waited on the closed session would show up as a
  // hanging test.
  s.bundle->release_limit = std::chrono::hours(1);
  auto inner = std::make_shared<InnerModel>("h", new_builder(s.bundle, "m", 1, 1));
  s.link->close();
  inner.reset();
  EXPECT_THAT(capture->lines(),
              ::testing::ElementsAre("corvane_client::model Error when deallocating model in drop: "
                                     "WebSocketDisconnectionError(\n    SendError { .. },\n)"));
}

}  // namespace
}  // namespace corvane_core
