// Spawn progress, loading, and what a caller that leaves in the middle of a multi-step
// operation leaves behind: no later request, no reply slot, no held model.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>

#include "error_text.hpp"
#include "model_calls/calls.hpp"
#include "support/fake_worker.hpp"

namespace model_calls {
namespace {

using namespace corvane_core::testing::worker;
using corvane_core::InnerModel;
using corvane_core::new_builder;
using corvane_core::Request;
using corvane_core::Response;
using corvane_core::WorkerReply;
using corvane_core::testing::FakeLink;

template <class T>
Outcome<T> run(std::function<void(Done<T>)> op) {
  std::promise<Outcome<T>> p;
  op([&p](Outcome<T> r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

// Counts the wake-ups of a stepped call.
struct Woken {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;

  Wake wake() {
    return [this] {
      std::lock_guard lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
  int seen() {
    std::lock_guard lock(mu);
    return count;
  }
};

// Steps a call the way its coroutine does: once, then again after each wake-up.
template <class T>
Outcome<T> drive(std::function<std::optional<Outcome<T>>(const Wake&)> step) {
  Woken woken;
  for (int n = 0;; ++n) {
    if (auto r = step(woken.wake())) return std::move(*r);
    if (!woken.wait_for(n + 1)) {
      ADD_FAILURE() << "never woken";
      return wire::unexpected(ModelError(CallError::client_error("never woken")));
    }
  }
}

Outcome<float> next_progress(const std::shared_ptr<SpawnFuture>& f) {
  auto caller = Caller::make();
  return drive<float>([&](const Wake& w) { return progress_step(caller, *f, w); });
}

Outcome<InferenceModel> get(const std::shared_ptr<SpawnFuture>& f) {
  GetModel g(Caller::make(), f);
  return drive<InferenceModel>([&](const Wake& w) { return g.step(w); });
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
      EXPECT_EQ(message(r.error()), c.error);
      EXPECT_EQ(f.progress, 0.25f);  // failures leave the progress alone
    }
  }
  SpawnFuture zero;
  auto nan = apply_progress(zero, progress(0, 0));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(SpawnTest, StreamsProgressThenModelInfo) {
  Session s;
  auto b = new_builder(s.bundle, "m", 1024, 8);
  b.override_with_scalar_head = true;  // the model info read after the spawn says so
  auto f = corvane_core::spawn(b, "tag", std::nullopt);
  ASSERT_TRUE(f);
  auto future = *f;
  EXPECT_EQ(future->progress, 0.0f);
  std::vector<float> seen;
  while (future->progress != 1.0f) {
    auto r = next_progress(future);
    ASSERT_TRUE(r);
    seen.push_back(*r);
  }
  // 3/3 already ends the wait; the unit result stays unread.
  EXPECT_EQ(seen, (std::vector<float>{1.0f / 3, 2.0f / 3, 1.0f}));
  auto model = get(future);
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->is_scalar);
  EXPECT_EQ(model->inner, future->inner);
}

// A caller that leaves before its next step, whether the item it waits for has come or not,
// takes nothing, sends nothing and is never woken later.
TEST(SpawnTest, ACallerThatLeavesBeforeItStepsAgainTakesNothingAndSendsNothing) {
  using Stepper = std::function<bool(const Wake&)>;  // true once the call has ended
  struct Op {
    const char* name;
    std::function<Stepper(CallerRef, std::shared_ptr<SpawnFuture>)> make;
  };
  const Op ops[] = {
      {"progress",
       [](CallerRef c, std::shared_ptr<SpawnFuture> f) -> Stepper {
         return [c, f](const Wake& w) { return progress_step(c, *f, w).has_value(); };
       }},
      {"get",
       [](CallerRef c, std::shared_ptr<SpawnFuture> f) -> Stepper {
         auto g = std::make_shared<GetModel>(c, f);
         return [g](const Wake& w) { return g->step(w).has_value(); };
       }},
  };
  constexpr auto kInfo = Request::variant_type{req::FrontRequest{}}.index();
  for (const auto& op : ops) {
    for (const bool woken_first : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (woken_first ? ", woken" : ", not woken"));
      std::promise<void> gate;
      std::shared_future<void> opened = gate.get_future().share();
      auto worker = std::make_shared<FakeWorker>();
      Session s([opened, worker](const Request& r) {
        if (std::holds_alternative<req::Spawn>(r.value)) opened.wait();
        return worker->answer(r);
      });
      auto f = corvane_core::spawn(new_builder(s.bundle, "m", 1024, 8), "tag", std::nullopt);
      ASSERT_TRUE(f);
      auto future = *f;
      auto caller = Caller::make();
      Woken woken;
      ASSERT_FALSE(op.make(caller, future)(woken.wake()));
      if (woken_first) {
        gate.set_value();
        ASSERT_TRUE(woken.wait_for(1));  // the item is there, and still unread
      }
      caller->leave();
      if (!woken_first) gate.set_value();
      // The next reader gets the first item: nothing was taken for the caller that left.
      auto first = next_progress(future);
      ASSERT_TRUE(first);
      EXPECT_EQ(*first, 1.0f / 3);
      while (future->progress != 1.0f) ASSERT_TRUE(next_progress(future));
      EXPECT_EQ(woken.seen(), woken_first ? 1 : 0);
      EXPECT_EQ(s.count(kInfo), 0u);
      future->inner->claim_release();
    }
  }
}

// The model-info request goes out from a step, once, and its reply only wakes the caller.
TEST(SpawnTest, GetSendsTheModelInfoRequestOnceFromItsStep) {
  Session s;
  auto f = corvane_core::spawn(new_builder(s.bundle, "m", 1024, 8), "tag", std::nullopt);
  ASSERT_TRUE(f);
  auto future = *f;
  constexpr auto kInfo = Request::variant_type{req::FrontRequest{}}.index();
  GetModel g(Caller::make(), future);
  Woken woken;
  int steps = 0;
  std::optional<Outcome<InferenceModel>> r;
  while (!(r = g.step(woken.wake()))) {
    ASSERT_TRUE(woken.wait_for(++steps));
  }
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->inner, future->inner);
  EXPECT_EQ(s.count(kInfo), 1u);
  // Nothing on the runtime's side holds the model core.
  EXPECT_EQ(future->inner.use_count(), 2);
}

TEST(LoadTest, SkipsProgressUntilTheResult) {
  Session s;
  InferenceModel m{
      {}, std::nullopt, std::make_shared<InnerModel>("l", new_builder(s.bundle, "m", 1, 1)), false};
  auto r = run<Unit>([&](auto done) { load(Caller::make(), m, "/w", done); });
  EXPECT_TRUE(r);

  Session empty([](const Request&) { return std::vector<WorkerReply>{progress(1, 2)}; });
  InferenceModel e{{},
                   std::nullopt,
                   std::make_shared<InnerModel>("e", new_builder(empty.bundle, "m", 1, 1)),
                   false};
  auto res = run<Unit>([&](auto done) { load(Caller::make(), e, "/w", done); });
  ASSERT_FALSE(res);
  EXPECT_EQ(message(res.error()), "ClientError: \"No response\"");
  e.inner->claim_release();  // nothing answers frees in this session
}

// A worker on one runtime thread whose first answer waits for the test's go-ahead. Each answer
// is the right kind for the first step of the operation under test, so a chain that went on
// would send its next request.
struct Chain : ::testing::Test {
  std::mutex mu;
  std::shared_future<void> current;  // the gate of the case under test
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(1, "chain-test");
  FakeLink* link = nullptr;
  std::shared_ptr<corvane_core::ClientAndRT> bundle;
  TrainingModel model;

  Chain() {
    auto l = std::make_unique<FakeLink>(runtime, [this](const Request& r) {
      std::shared_future<void> gate;
      {
        std::lock_guard lock(mu);
        gate = current;
      }
      gate.wait();
      return answer(r);
    });
    link = l.get();
    bundle = std::make_shared<corvane_core::ClientAndRT>("proj", std::move(l), runtime);
    model.base.inner = std::make_shared<InnerModel>("m", new_builder(bundle, "m", 1, 1));
    model.step_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  }
  ~Chain() override { model.base.inner->claim_release(); }

  static std::vector<WorkerReply> answer(const Request& r) {
    if (const auto* f = std::get_if<req::FrontRequest>(&r.value)) {
      if (const auto* t = std::get_if<req::FrontRequestWithTag>(&f->value)) {
        if (std::holds_alternative<req::TokenizeThreadRequest>(t->value)) {
          return {ok(Response(std::vector<TokenizedTurn>{TokenizedTurn::assistant({1, 2})}))};
        }
        SerializedThread s;
        s.tokens = {1, 2, 3, 4};
        s.weights = {0, 0, 1, 1};
        return {ok(Response(std::move(s)))};
      }
    }
    return {unit_ok()};
  }

  // Waits until the runtime's one thread has finished everything posted so far.
  void drain() {
    std::promise<void> done;
    boost::asio::post(runtime->executor(), [&done] { done.set_value(); });
    done.get_future().wait();
  }
};

TEST_F(Chain, ACallerThatLeavesStopsTheOperation) {
  using Thread = std::vector<WeightedTurn>;
  const Thread thread = {{req::Turn::user("hi"), {req::TurnWeightEnum::PerToken, 1.0f}}};
  const std::vector<WeightedTokenizedTurn> tokens = {
      {TokenizedTurn::assistant({1, 2, 3, 4}), {req::TurnWeightEnum::PerToken, 1.0f}}};
  struct Case {
    const char* name;
    std::function<void(CallerRef, std::function<void()>)> start;
  };
  const Case cases[] = {
      {"train_ppo",
       [&](CallerRef c, auto ran) {
         train(c, model.base, tokens, model_ops::loss::Ppo{{-0.5f, -0.5f}, {1, 1}, 0.2f},
               [ran](Outcome<Unit>) { ran(); });
       }},
      {"train_language_modelling",
       [&](CallerRef c, auto ran) {
         train(c, model.base, thread, model_ops::loss::LanguageModelling{},
               [ran](Outcome<Unit>) { ran(); });
       }},
      {"train_ranking",
       [&](CallerRef c, auto ran) {
         train_ranking(c, model.base, thread, thread, [ran](Outcome<Unit>) { ran(); });
       }},
      {"train_dpo",
       [&](CallerRef c, auto ran) {
         train_dpo(c, model.base, thread, thread, -1.0f, -2.0f, 0.1f,
                   [ran](Outcome<Unit>) { ran(); });
       }},
      {"generate_tokens",
       [&](CallerRef c, auto ran) {
         generate_tokens(c, model.base, {req::Turn::user("hi")},
                         [ran](Outcome<GeneratedTokens>) { ran(); });
       }},
      {"logprobs",
       [&](CallerRef c, auto ran) {
         logprobs(c, model.base, thread, [ran](Outcome<float>) { ran(); });
       }},
      {"optim_step",
       [&](CallerRef c, auto ran) {
         optim_step(c, model, 1.0f, 0.0f, 1.0f, false, [ran](Outcome<model_ops::Logs>) { ran(); });
       }},
  };
  for (const auto& c : cases) {
    const auto before = link->requests().size();
    const auto holders = model.base.inner.use_count();
    std::promise<void> gate;
    {
      std::lock_guard lock(mu);
      current = gate.get_future().share();
    }
    auto caller = Caller::make();
    std::atomic<bool> ran{false};
    c.start(caller, [&ran] { ran = true; });
    ASSERT_TRUE(link->wait_for_requests(before + 1)) << c.name;
    EXPECT_GT(model.base.inner.use_count(), holders) << c.name;
    caller->leave();
    // The pending step's continuation, and the model copy it kept, are gone at once.
    EXPECT_EQ(model.base.inner.use_count(), holders) << c.name;
    gate.set_value();
    drain();
    EXPECT_EQ(link->requests().size(), before + 1) << c.name;
    EXPECT_FALSE(ran) << c.name;
  }
}

}  // namespace
}  // namespace model_calls
