#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include <boost/json/parse.hpp>

#include "corvane_core/fake_link.hpp"
#include "corvane_core/model.hpp"
#include "shared_tracing/event.hpp"

namespace corvane_core {
namespace {

namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;
using testing::FakeLink;

WorkerReply ok(Response r) {
  return WorkerReply::ok(std::move(r));
}
WorkerReply progress(std::uint64_t current, std::uint64_t total) {
  return ok(Response(resp::ProgressResponse{current, total, resp::Unit::Elements}));
}
WorkerReply unit_ok() {
  return ok(Response(UnitResult::ok()));
}
WorkerReply unit_error(std::vector<std::string> msgs) {
  return ok(Response(UnitResult(resp::WorkerError{std::move(msgs), {}, {}})));
}

// A small deterministic model: tokens are code points + 10, spawns report three steps.
std::vector<WorkerReply> fake_model(const Request& r) {
  if (std::holds_alternative<req::Spawn>(r.value)) {
    return {progress(1, 3), progress(2, 3), progress(3, 3), unit_ok()};
  }
  if (std::holds_alternative<req::Load>(r.value)) return {progress(1, 2), unit_ok()};
  if (std::holds_alternative<req::DeallocModelRequest>(r.value)) return {unit_ok()};
  if (const auto* f = std::get_if<req::FrontRequest>(&r.value)) {
    if (const auto* t = std::get_if<req::FrontRequestWithTag>(&f->value)) {
      if (const auto* tok = std::get_if<req::TokenizeRequest>(&t->value)) {
        std::vector<std::uint32_t> ids;
        for (unsigned char c : tok->data) ids.push_back(c + 10u);
        return {ok(Response(std::move(ids)))};
      }
      if (std::holds_alternative<req::GetModelInfoRequest>(t->value)) {
        return {ok(Response(resp::ModelInfoResponse{true}))};
      }
    }
  }
  return {WorkerReply::err("unsupported in simulator")};
}

struct Session {
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(3, "corvane-test");
  FakeLink* link = nullptr;
  std::shared_ptr<ClientAndRT> bundle;

  explicit Session(FakeLink::Handler h = fake_model) {
    auto l = std::make_unique<FakeLink>(runtime, std::move(h));
    link = l.get();
    bundle = std::make_shared<ClientAndRT>("proj", std::move(l), runtime);
  }
  std::size_t count(std::size_t variant) const {
    std::size_t n = 0;
    for (const auto& r : link->requests()) n += r.value.index() == variant;
    return n;
  }
};

template <class T>
CallResult<T> wait(std::function<void(Done<T>)> call) {
  std::promise<CallResult<T>> p;
  call([&p](CallResult<T> r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

TEST(CallErrorTest, TextsAndDebugForms) {
  struct Case {
    CallError e;
    const char* message;
    const char* pretty;
  };
  const Case cases[] = {
      {CallError::disconnected(), "WebSocketDisconnectionError: channel closed",
       "WebSocketDisconnectionError(\n    SendError { .. },\n)"},
      {CallError::receive_closed(), "WebSocketReceiveError: channel closed",
       "WebSocketReceiveError(\n    RecvError(\n        (),\n    ),\n)"},
      {CallError::ostrelin("boom"), "OstrelinError: boom", "OstrelinError(\n    \"boom\",\n)"},
      {CallError::client("No response"), "ClientError: \"No response\"",
       "ClientError(\n    \"No response\",\n)"},
      {CallError::worker({"a", "b"}), "WorkerError: [\n    \"a\",\n    \"b\",\n]",
       "WorkerError(\n    [\n        \"a\",\n        \"b\",\n    ],\n)"},
      {CallError::worker({}), "WorkerError: []", "WorkerError(\n    [],\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.pretty_debug(), c.pretty);
  }
  EXPECT_EQ(CallError::client("a\"b").debug(), "ClientError(\"a\\\"b\")");
}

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
  auto b = new_builder(nullptr, "m", 131072, 2048);
  const auto& p = b.inf_info.create_params;
  EXPECT_EQ(p.max_ttft_ms, 36000000u);
  EXPECT_EQ(p.max_num_tokens, 2048u);
  EXPECT_EQ(b.inf_info.kv_cache_len, 131072u);
  EXPECT_EQ(p.min_num_tokens, 0u);
  EXPECT_FALSE(b.tp);
  EXPECT_FALSE(b.adapter_mode);
}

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

  set_extra_params(b, obj(R"({"a":1,"external_model_endpoint":"http://e","b":2,"c":3})"));
  EXPECT_EQ(b.extra_params, R"({"a":1,"c":3,"b":2})");
  EXPECT_EQ(b.external_model_endpoint, "http://e");

  set_extra_params(b, obj("{}"));  // no keywords: nothing changes
  EXPECT_EQ(b.extra_params, R"({"a":1,"c":3,"b":2})");

  set_extra_params(b, obj(R"({"external_model_endpoint":5})"));
  EXPECT_EQ(b.extra_params, "{}");
  EXPECT_EQ(b.external_model_endpoint, "http://e");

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
  auto inf = spawn_command(b, "i", std::nullopt, provider_key(b));
  EXPECT_FALSE(inf.is_trainable);
  EXPECT_EQ(inf.extra_params, "{\"x\":1}");
  EXPECT_FALSE(inf.api_key);

  b.adapter_mode.reset();
  b.tp.reset();
  auto plain = spawn_command(b, "i", std::nullopt, std::nullopt);
  EXPECT_EQ(plain.num_adapters, 0u);
  EXPECT_FALSE(plain.spawn_lora);
  EXPECT_FALSE(plain.tp);
}

TEST(WorkerCallTest, TypedReplyKindsAndFailures) {
  Session s([](const Request& r) -> std::vector<WorkerReply> {
    const auto& f = std::get<req::FrontRequest>(r.value);
    const auto& t = std::get<req::FrontRequestWithTag>(f.value);
    const auto& tok = std::get<req::TokenizeRequest>(t.value);
    if (tok.data == "err") return {WorkerReply::err("bad input")};
    if (tok.data == "kind") return {ok(Response(std::string("text")))};
    return {ok(Response(std::vector<std::uint32_t>{1, 2, 3}))};
  });
  auto call = [&](std::string text) {
    return wait<std::vector<std::uint32_t>>([&](auto done) {
      better_push<std::vector<std::uint32_t>>(*s.bundle->client,
                                              req::TokenizeRequest{"m", std::move(text)}, done);
    });
  };
  auto good = call("abc");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::vector<std::uint32_t>{1, 2, 3}));

  auto err = call("err");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "OstrelinError: bad input");

  auto kind = call("kind");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().kind(), CallError::Kind::ClientError);
  EXPECT_NE(kind.error().message().find("did not receive the expected response type "),
            std::string::npos);

  s.link->close();
  auto closed = call("abc");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "WebSocketDisconnectionError: channel closed");
}

TEST(WorkerCallTest, SlotClosedBySessionEnd) {
  Session s([](const Request&) { return std::vector<WorkerReply>{}; });
  std::promise<CallStatus> p;
  unit_push(*s.bundle->client, req::DeallocModelRequest{"m"},
            [&p](CallStatus st) { p.set_value(std::move(st)); });
  ASSERT_TRUE(s.link->wait_for_parked(1));
  auto f = p.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  s.link->close();
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "WebSocketReceiveError: channel closed");
}

TEST(SpawnProgressTest, ItemsBecomeProgressOrErrors) {
  SpawnFuture f;
  struct Case {
    std::optional<WorkerReply> item;
    std::optional<float> progress;
    const char* error;
  };
  const Case cases[] = {
      {progress(1, 4), 0.25f, nullptr},
      {unit_error({"a", "b"}), std::nullopt, "ClientError: \"a; b\""},
      {WorkerReply::err("raw text"), std::nullopt, "raw text"},
      {ok(Response(std::string("x"))), std::nullopt, "ClientError: \"Internal Error, wrong type\""},
      {std::nullopt, std::nullopt, "ClientError: \"No response\""},
      {unit_ok(), 1.0f, nullptr},
  };
  for (const auto& c : cases) {
    auto r = apply_progress(f, c.item);
    if (c.progress) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.progress);
      EXPECT_EQ(f.progress, *c.progress);
    } else {
      ASSERT_FALSE(r);
      const auto& cause = r.error().cause;
      std::string text = std::holds_alternative<std::string>(cause)
                             ? std::get<std::string>(cause)
                             : std::get<CallError>(cause).message();
      EXPECT_EQ(text, c.error);
      EXPECT_EQ(f.progress, 0.25f);  // failures leave the progress alone
    }
  }
  SpawnFuture zero;
  auto nan = apply_progress(zero, progress(0, 0));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Reads a spawn stream to its end through the reader, as the spawn future does.
std::vector<float> read_spawn(SpawnFuture& f) {
  std::vector<float> seen;
  while (f.progress != 1.0f) {
    std::promise<void> ready;
    f.stream->when_ready([&ready] { ready.set_value(); });
    ready.get_future().wait();
    auto r = apply_progress(f, f.stream->take());
    if (!r) break;
    seen.push_back(*r);
  }
  return seen;
}

TEST(SpawnTest, StreamsProgressThenModelInfo) {
  Session s;
  auto b = new_builder(s.bundle, "m", 1024, 8);
  auto f = spawn(b, "tag", std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->progress, 0.0f);
  // 3/3 already ends the wait; the unit result stays unread.
  EXPECT_EQ(read_spawn(*f), (std::vector<float>{1.0f / 3, 2.0f / 3, 1.0f}));
  auto scalar = wait<bool>([&](auto done) { model_info(*f->inner, done); });
  ASSERT_TRUE(scalar);
  EXPECT_TRUE(*scalar);
}

TEST(ReleaseTest, FreedExactlyOnce) {
  constexpr auto kDealloc = Request::variant_type{req::DeallocModelRequest{}}.index();
  {
    Session s;
    auto inner = std::make_shared<InnerModel>("a", new_builder(s.bundle, "m", 1, 1));
    auto copy = inner;
    auto first = wait<bool>([&](Done<bool> done) {
      copy->dealloc([done](CallStatus st) {
        if (!st) return done(wire::unexpected(st.error()));
        done(true);
      });
    });
    ASSERT_TRUE(first);
    std::promise<CallStatus> again;
    inner->dealloc([&again](CallStatus st) { again.set_value(std::move(st)); });
    EXPECT_TRUE(again.get_future().get());
    inner.reset();
    copy.reset();  // already claimed: the drop sends nothing
    EXPECT_EQ(s.count(kDealloc), 1u);
  }
  {
    Session s;
    auto inner = std::make_shared<InnerModel>("b", new_builder(s.bundle, "m", 1, 1));
    inner.reset();  // blocks until the worker answered
    EXPECT_EQ(s.count(kDealloc), 1u);
  }
}

class Capture : public shared_tracing::Subscriber {
 public:
  bool enabled(shared_tracing::Level, std::string_view) const override { return true; }
  void on_event(const shared_tracing::Event& e) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(e.target) + " " + std::string(e.message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(ReleaseTest, DropFailureIsLogged) {
  auto capture = std::make_shared<Capture>();
  shared_tracing::testing::ScopedSubscriber scope(capture);
  Session s([](const Request&) { return std::vector<WorkerReply>{unit_error({"gone"})}; });
  auto inner = std::make_shared<InnerModel>("c", new_builder(s.bundle, "m", 1, 1));
  inner.reset();
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0],
            "corvane_client::model Error when deallocating model in drop: WorkerError(\n    [\n"
            "        \"gone\",\n    ],\n)");
}

TEST(LoadTest, SkipsProgressUntilTheResult) {
  Session s;
  InferenceModel m{
      {}, std::nullopt, std::make_shared<InnerModel>("l", new_builder(s.bundle, "m", 1, 1)), false};
  auto r = wait<bool>([&](Done<bool> done) {
    load(m, "/w", [done](OpResult<bool> o) {
      if (!o) return done(wire::unexpected(CallError::client("failed")));
      done(true);
    });
  });
  EXPECT_TRUE(r);

  Session empty([](const Request&) { return std::vector<WorkerReply>{progress(1, 2)}; });
  InferenceModel e{{},
                   std::nullopt,
                   std::make_shared<InnerModel>("e", new_builder(empty.bundle, "m", 1, 1)),
                   false};
  std::promise<OpResult<bool>> p;
  load(e, "/w", [&p](OpResult<bool> o) { p.set_value(std::move(o)); });
  auto res = p.get_future().get();
  ASSERT_FALSE(res);
  EXPECT_EQ(std::get<CallError>(res.error().cause).message(), "ClientError: \"No response\"");
  e.inner->claim_release();  // nothing answers frees in this session
}

}  // namespace
}  // namespace corvane_core
