// The reading and training operations against an in-process worker: which requests are sent,
// in which order, and what the caller gets back.
#include <gtest/gtest.h>

#include <future>

#include "error_text.hpp"
#include "model_calls/calls.hpp"
#include "shared_tracing/event.hpp"
#include "support/fake_worker.hpp"
#include "support/log_capture.hpp"

namespace model_calls {
namespace {

using namespace corvane_core::testing::worker;  // the fake session and worker, req and resp
using corvane_core::Request;
using corvane_core::Response;
using corvane_core::WorkerReply;
using Floats = std::vector<float>;
using Ints = std::vector<std::uint32_t>;

// Builds the worker's answer to a serialization request. `weights` holds one entry per token, and
// `ranges` holds one list per turn with one half-open token range per fragment. The default leaves
// the ranges empty, for the tests that do not look at fragments.
resp::SerializedThread serialized(Ints tokens, Floats weights,
                                  std::vector<std::vector<wire::RangeU32>> ranges = {}) {
  resp::SerializedThread s;
  s.tokens = std::move(tokens);
  s.weights = std::move(weights);
  s.fragment_ranges = std::move(ranges);
  return s;
}

// A serialization request sits two variants deep, as a tagged request inside a front request, so
// both layers are unwrapped before the string and tokenized forms are accepted. Any other request
// gives false at the layer where it differs.
bool is_serialization(const Request& r) {
  const auto* f = std::get_if<req::FrontRequest>(&r.value);
  if (!f) return false;
  const auto* t = std::get_if<req::FrontRequestWithTag>(&f->value);
  return t && (std::holds_alternative<req::SerializeStringThreadRequest>(t->value) ||
               std::holds_alternative<req::SerializeTokenizedThreadRequest>(t->value));
}

// The fake session: worker_sim's model answers what a test did not queue a reply for.
struct ModelCalls : ::testing::Test {
  // Has to stay declared above `worker`: members are initialized in declaration order, and the
  // reference is bound by dereferencing `session.worker`.
  Session session;
  FakeWorker& worker = *session.worker;
  corvane_core::TrainingModel model;

  // Makes the worker know "m" before a test sends a request for it, and builds the client's model
  // over the same session, so that its requests land in `session.link`. The step counter starts at
  // 1, which the optimizer tests count from.
  ModelCalls() {
    worker.model().add_model("m", true);
    model.base.inner = std::make_shared<corvane_core::InnerModel>(
        "m", corvane_core::new_builder(session.bundle, "m", 1, 1));
    model.base.is_scalar = true;
    model.step_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  }

  // Replies queued under one name are consumed in the order they were queued, so a test that
  // serializes twice must queue them in the order the operation asks.
  void queue(resp::SerializedThread s) { worker.queue("serialize", {ok(Response(std::move(s)))}); }
  void reply_forward(Floats f) { worker.queue("forward", {ok(Response(std::move(f)))}); }

  // Turns a callback operation into a blocking one: the callback fills the promise and `get()`
  // waits for it. `T` can't be deduced from the lambda, so each caller names it. The promise is a
  // local captured by reference, and an operation that never calls back would hang the test here.
  template <class T, class Call>
  Outcome<T> run(Call call) {
    std::promise<Outcome<T>> p;
    call([&p](Outcome<T> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }

  std::vector<Request> sent() { return session.link->requests(); }
  // Picks out the requests whose outermost alternative is `R`, in sending order. Requests nested
  // in a front request, such as the serializations, are not found this way and have to be
  // unwrapped from `sent()`.
  template <class R>
  std::vector<R> sent_of() {
    std::vector<R> out;
    for (auto& r : sent())
      if (auto* x = std::get_if<R>(&r.value)) out.push_back(*x);
    return out;
  }
};

// User turns "t0", "t1" and so on, each weighted 2.0 per token. The weight is neither 0 nor 1, the
// values the reweighting losses write, so a test can tell a rewritten turn from an untouched one.
std::vector<req::WeightedTurn> thread_of(std::size_t n) {
  std::vector<req::WeightedTurn> t;
  for (std::size_t i = 0; i < n; ++i)
    t.emplace_back(req::Turn::user("t" + std::to_string(i)),
                   req::TurnWeight{req::TurnWeightEnum::PerToken, 2.0f});
  return t;
}

TEST_F(ModelCalls, LogprobsSerializesThenForwardsWithConstrainedSegments) {
  auto turns = thread_of(1);
  turns.emplace_back(
      req::Turn{"assistant", {req::TurnContentFragment::structured_output("{}", "{}", "S")}},
      req::TurnWeight{req::TurnWeightEnum::PerToken, 1.0f});
  // Two turns with one fragment each: the user text covers token 0, and the structured output
  // covers tokens 1 and 2, written as the range {1, 3}.
  queue(serialized({1, 2, 3}, {0.0f, 1.0f, 1.0f}, {{{0, 1}}, {{1, 3}}}));
  reply_forward({-0.5f, -0.25f});
  auto r = run<float>([&](auto done) { logprobs(Caller::make(), model.base, turns, done); });
  ASSERT_TRUE(r);
  // Three tokens bring two log-probabilities, since the first token has nothing before it to be
  // predicted from. They belong to the second and third tokens, both of weight 1, so the sum is
  // -0.5 + -0.25 = -0.75.
  EXPECT_EQ(*r, -0.75f);
  auto forwards = sent_of<req::Forward>();
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0].model_tag, "m");
  EXPECT_EQ(forwards[0].tokens, (Ints{1, 2, 3}));
  EXPECT_EQ(forwards[0].post_processor, req::PostProcessor::Logprobs);
  // The plain user text gives no segment. The structured output gives one, which pairs the range
  // the worker reported for that fragment with its schema "S".
  ASSERT_EQ(forwards[0].constrained_segments.size(), 1u);
  EXPECT_EQ(forwards[0].constrained_segments[0].first, (wire::RangeU32{1, 3}));
  EXPECT_EQ(forwards[0].constrained_segments[0].second, (req::ConstrainedDecoding{"S", "json"}));
  EXPECT_FALSE(forwards[0].adapter_idx);
}

TEST_F(ModelCalls, ScoreSendsNoSegmentsAndKeepsPositiveWeights) {
  std::vector<req::WeightedTokenizedTurn> turns = {
      {req::TokenizedTurn::assistant({1, 2, 3}), {req::TurnWeightEnum::PerToken, 1.0f}}};
  // The reply does carry a fragment range, so the absence of segments checked below is not due to
  // an empty list of ranges.
  queue(serialized({1, 2, 3}, {1.0f, 0.0f, 1.0f}, {{{0, 3}}}));
  reply_forward({0.1f, 0.2f, 0.3f});
  auto r = run<Floats>([&](auto done) { score(Caller::make(), model.base, turns, done); });
  ASSERT_TRUE(r);
  // A score reply has one value per token, with no shift by one as for log-probabilities. The
  // middle token has weight 0, so its 0.2 is dropped, while 0.1 and 0.3 come back unchanged.
  EXPECT_EQ(*r, (Floats{0.1f, 0.3f}));
  auto forwards = sent_of<req::Forward>();
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0].post_processor, req::PostProcessor::Score);
  EXPECT_TRUE(forwards[0].constrained_segments.empty());
}

TEST_F(ModelCalls, ReadingFailures) {
  // A short reply, an empty score reply and a failed serialization all end the call.
  queue(serialized({1, 2, 3}, {1, 1, 1}));
  // One value for three tokens, where every token after the first needs one: at least 3 - 1 = 2
  // are expected.
  reply_forward({-1.0f});
  auto short_reply =
      run<float>([&](auto done) { logprobs(Caller::make(), model.base, thread_of(1), done); });
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(message(short_reply.error()),
            "ClientError: \"Expected at least 2 log-probabilities for 3 tokens, got 1\"");

  queue(serialized({1}, {1}));
  reply_forward({});
  // An empty score reply has no last value to return, and is reported as its own error
  // alternative, `EmptyThread`, not as a client error with a text.
  auto empty = run<float>(
      [&](auto done) { score_last_token(Caller::make(), model.base, thread_of(1), done); });
  ASSERT_FALSE(empty);
  EXPECT_TRUE(std::holds_alternative<EmptyThread>(empty.error()));

  // The two cases above have already sent forwards, so the check compares counts before and after
  // instead of expecting none.
  const auto before = sent_of<req::Forward>().size();
  worker.queue("serialize", {WorkerReply::err("no thread")});
  auto no_thread =
      run<float>([&](auto done) { logprobs(Caller::make(), model.base, thread_of(1), done); });
  ASSERT_FALSE(no_thread);
  EXPECT_EQ(message(no_thread.error()), "OstrelinError: no thread");
  EXPECT_EQ(sent_of<req::Forward>().size(), before);
}

// A reply of another kind than the operation's request expects names that request, as the
// model code built it, and the reply, in full.
TEST_F(ModelCalls, WrongKindNamesTheRequestItSent) {
  const Response text(std::in_place_index<Response::kStringResponse>, std::string("x"));
  // The message is a quoted string inside another text, so inner quotes show up as \" and the raw
  // literals keep those backslashes. The delimiter `t` is needed because the expected texts
  // themselves contain `)"`, which would end a plain raw literal. The quote opened here is closed
  // by the tail each case appends.
  const std::string head = R"t(ClientError: "did not receive the expected response type )t";
  // An unexpected success becomes a plain string, so the comparison fails with a readable text
  // instead of reading the error of an outcome that has none.
  const auto failure = [](const auto& r) {
    return r ? std::string("no failure") : message(r.error());
  };

  worker.queue("front", {ok(Response(Ints{7}))});
  // The largest 32-bit token id is included to show that ids are printed unsigned: 0xFFFFFFFF
  // appears as 4294967295, not -1.
  auto detok = run<std::string>([&](auto done) {
    detokenize(Caller::make(), model.base, {114, 0xFFFFFFFF}, done);
  });
  EXPECT_EQ(failure(detok),
            head + R"t(DetokenizeRequest { model_tag: \"m\", data: [114, 4294967295] } )t"
                   R"t(Ok(IntArray([7]))")t");

  worker.queue("front", {ok(text)});
  // The input holds a quote to show how `data` is printed: bare, without quotes around it, unlike
  // `model_tag`. The one backslash in the expected text comes from quoting the whole message.
  auto tok = run<Ints>([&](auto done) { tokenize(Caller::make(), model.base, "h\"i", done); });
  EXPECT_EQ(failure(tok), head + R"t(TokenizeRequest { model_tag: \"m\", data: h\"i } )t"
                                 R"t(Ok(StringResponse(\"x\"))")t");

  worker.queue("chat", {ok(Response(resp::CriticalError{"boom"}))});
  // A critical error is also a reply of the wrong kind for a chat, so it is reported inside this
  // message. The call passes no parameters, so the expected text spells out the defaults, and
  // changing a default or adding a field means changing this text too.
  auto chatted = run<GenerateResponse>(
      [&](auto done) { chat(Caller::make(), model.base, {req::Turn::user("hi")}, done); });
  EXPECT_EQ(
      failure(chatted),
      head + R"t(RecipeChatRequest { model_tag: \"m\", turns: [Turn { role: \"user\", )t"
             R"t(content: [Text(\"hi\")] }], create_params: GenerateParameters { )t"
             R"t(stop_sequences: [], max_num_tokens: None, min_num_tokens: 0, temperature: 1.0, )t"
             R"t(top_p: 1.0, serialized_python: \"\", max_ttft_ms: 300000, tool_uris: [], )t"
             R"t(resolved_tools: None, recursion_depth: 0, constrained_decoding: None }, )t"
             R"t(stream: false, tools: None } Ok(CriticalError(CriticalError { error: )t"
             R"t(\"boom\" }))")t");

  worker.queue("embed", {ok(text)});
  auto embedded = run<Floats>([&](auto done) { embed(Caller::make(), model.base, {5}, done); });
  EXPECT_EQ(failure(embedded),
            head + R"t(EmbeddingRequest { model_tag: \"m\", tokens_or_str: Tokens([5]), )t"
                   R"t(adapter_idx: None } Ok(StringResponse(\"x\"))")t");
}

TEST_F(ModelCalls, RawLogprobsAndEmbedSendTheGivenTokens) {
  reply_forward({-1.0f, -2.0f});
  worker.queue("embed", {ok(Response(Floats{-1.0f, -2.0f}))});
  auto r = run<Floats>([&](auto done) {
    raw_logprobs(Caller::make(), model.base, {5, 6, 7}, done);
  });
  ASSERT_TRUE(r);
  // The worker returns two values for three tokens, and a 0.0 is put in front for the first one,
  // so the result lines up with the tokens index by index.
  EXPECT_EQ(*r, (Floats{0.0f, -1.0f, -2.0f}));
  auto e = run<Floats>([&](auto done) { embed(Caller::make(), model.base, {5}, done); });
  ASSERT_TRUE(e);
  // The same two numbers come back from the embedding without a leading 0.0: that reply is passed
  // on as it is.
  EXPECT_EQ(*e, (Floats{-1.0f, -2.0f}));
  auto forwards = sent_of<req::Forward>();
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_TRUE(forwards[0].image_patches.empty());
  EXPECT_EQ(sent_of<req::EmbeddingRequest>().size(), 1u);
}

TEST_F(ModelCalls, PpoSendsOneTrainRequestAfterSerialization) {
  std::vector<req::WeightedTokenizedTurn> turns = {
      {req::TokenizedTurn::assistant({1, 2, 3, 4}), {req::TurnWeightEnum::PerToken, 1.0f}}};
  // The last two tokens have weight 1, so the mask selects two positions, and each of the two
  // vectors given to `Ppo` has two entries to match.
  queue(serialized({1, 2, 3, 4}, {0, 0, 1, 1}));
  auto r = run<Unit>([&](auto done) {
    train(Caller::make(), model.base, turns, model_ops::loss::Ppo{{-0.5f, -0.25f}, {1, 2}, 0.2f},
          done);
  });
  ASSERT_TRUE(r);
  auto all = sent();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(is_serialization(all[0]));
  const auto& t = std::get<req::TrainRequest>(all[1].value);
  // The target is the weights without their first entry, {0, 0, 1, 1} becoming {0, 1, 1}, because
  // the first token is never predicted. `cum_lens` keeps the full length of 4.
  EXPECT_EQ(t.loss_target, (Floats{0, 1, 1}));
  EXPECT_EQ(t.cum_lens, (Ints{0, 4}));
  EXPECT_EQ(t.loss_qualifier, "kestrali.loss/ppo_loss");
}

TEST_F(ModelCalls, MaskMismatchSendsNoTrainRequest) {
  queue(serialized({1, 2, 3, 4}, {0, 0, 1, 1}));
  auto r = run<Unit>([&](auto done) {
    // The turns can be empty because the queued reply supplies the tokens and weights. Its mask
    // selects two positions, but the first vector has one entry. The mask is known once
    // serialization has answered, so the mismatch surfaces after that request and before any
    // training request.
    train(Caller::make(), model.base, std::vector<req::WeightedTokenizedTurn>{},
          model_ops::loss::Ppo{{-0.5f}, {1, 2}, 0.2f}, done);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "ClientError: \"Vector doesn't match mask\"");
  EXPECT_TRUE(sent_of<req::TrainRequest>().empty());
}

TEST_F(ModelCalls, TrainRefusedByTheWorker) {
  queue(serialized({1, 2}, {1, 1}));
  worker.queue("train", {unit_error({"oom"})});
  auto r = run<Unit>([&](auto done) {
    train(Caller::make(), model.base, thread_of(1), model_ops::loss::LanguageModelling{}, done);
  });
  ASSERT_FALSE(r);
  // The worker's list of errors is printed over several lines here, whereas a refused optimizer
  // step joins its list with commas.
  EXPECT_EQ(message(r.error()), "WorkerError: [\n    \"oom\",\n]");
}

TEST_F(ModelCalls, MseSerializesTheReweightedCopy) {
  queue(serialized({1, 2, 3}, {0, 0, 1}));
  const auto turns = thread_of(3);
  auto r = run<Unit>([&](auto done) {
    train(Caller::make(), model.base, turns, model_ops::loss::Mse{2.5f}, done);
  });
  ASSERT_TRUE(r);
  const auto all = sent();
  const auto& f = std::get<req::FrontRequest>(all[0].value);
  const auto& s = std::get<req::SerializeStringThreadRequest>(
      std::get<req::FrontRequestWithTag>(f.value).value);
  ASSERT_EQ(s.turns.size(), 3u);
  // A single value is regressed on the last token of the thread, so the turns before the last are
  // zeroed and the last one counts by its final token, with weight 1.
  EXPECT_EQ(s.turns[0].second, (req::TurnWeight{req::TurnWeightEnum::PerToken, 0.0f}));
  EXPECT_EQ(s.turns[1].second, (req::TurnWeight{req::TurnWeightEnum::PerToken, 0.0f}));
  EXPECT_EQ(s.turns[2].second, (req::TurnWeight{req::TurnWeightEnum::LastToken, 1.0f}));
  // The caller's own thread keeps its weight of 2.0: the reweighting works on a copy.
  EXPECT_EQ(turns[2].second.mult, 2.0f);
}

TEST_F(ModelCalls, PairedLossesSerializePositiveFirstAndSendNegativeFirst) {
  queue(serialized({1, 2, 3, 4, 5}, {0, 0, 1, 1, 1}));  // positive
  queue(serialized({7, 8, 9}, {0, 1, 1}));              // negative
  auto r = run<Unit>([&](auto done) {
    train_ranking(Caller::make(), model.base, thread_of(2), thread_of(1), done);
  });
  ASSERT_TRUE(r);
  auto all = sent();
  ASSERT_EQ(all.size(), 3u);
  const auto& f = std::get<req::FrontRequest>(all[0].value);
  const auto& pos = std::get<req::SerializeStringThreadRequest>(
      std::get<req::FrontRequestWithTag>(f.value).value);
  // The positive thread was given two turns and the negative one, so the number of turns tells
  // which was serialized first.
  EXPECT_EQ(pos.turns.size(), 2u);  // the positive thread goes first
  EXPECT_EQ(pos.turns[1].second, (req::TurnWeight{req::TurnWeightEnum::LastToken, 1.0f}));
  const auto& t = std::get<req::TrainRequest>(all[2].value);
  // The negative tokens lead the batch although they were serialized second. The boundaries follow
  // that order: 0, then 3 for the negative sample, then 3 + 5 = 8. Swapping the order would swap
  // the roles of the samples in the loss.
  EXPECT_EQ(t.tokens, (Ints{7, 8, 9, 1, 2, 3, 4, 5}));
  EXPECT_EQ(t.cum_lens, (Ints{0, 3, 8}));
}

TEST_F(ModelCalls, PairWithImagesIsRefusedAfterBothSerializations) {
  auto with_image = serialized({1, 2}, {1, 1});
  // One image in either sample is enough for this case; here it is in the positive one, and the
  // negative has none.
  with_image.image_patches.emplace_back(0, req::ImagePatch({1}));
  queue(with_image);
  queue(serialized({3}, {1}));
  auto r = run<Unit>([&](auto done) {
    train_dpo(Caller::make(), model.base, thread_of(1), thread_of(1), -1.0f, -2.0f, 0.1f, done);
  });
  ASSERT_FALSE(r);
  EXPECT_NE(message(r.error()).find("not yet implemented"), std::string::npos);
  // Both requests are serializations, so the refusal comes before anything is trained.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(ModelCalls, FailedNegativeSerializationEndsThePair) {
  queue(serialized({1, 2}, {1, 1}));  // the positive sample
  worker.queue("serialize", {WorkerReply::err("no thread")});
  auto r = run<Unit>([&](auto done) {
    train_ranking(Caller::make(), model.base, thread_of(1), thread_of(1), done);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "OstrelinError: no thread");
  // The positive sample had already been serialized when the negative one failed, which accounts
  // for the two requests.
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_TRUE(sent_of<req::TrainRequest>().empty());
}

TEST_F(ModelCalls, OptimStepNumbersAndLogs) {
  // No replies are queued, so the logs compared below come from the worker's own model. Each step
  // sends the counter's current value and then advances it: 1, then 2, leaving 3.
  for (std::uint64_t expected : {1u, 2u}) {
    auto r = run<model_ops::Logs>(
        [&](auto done) { optim_step(Caller::make(), model, 1e-5f, 0.1f, 1.0f, false, done); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (model_ops::Logs{{"loss", 1.25f}, {"grad_norm", 0.5f}}));
    EXPECT_EQ(sent_of<req::OptimStep>().back().step, expected);
  }
  EXPECT_EQ(model.step_counter->load(), 3u);
  const auto step = sent_of<req::OptimStep>().back();
  EXPECT_EQ(step.lr, 1e-5f);
  EXPECT_EQ(step.model_tag, "m");
}

TEST_F(ModelCalls, OptimStepFailures) {
  // Refused twice: once not skipped, once skipped.
  worker.queue("optim", {unit_error({"a", "b"})});
  worker.queue("optim", {unit_error({"a", "b"})});
  // Without the skip flag a refusal ends the call: the worker's errors are joined into one text,
  // and the logs are not asked for.
  auto refused = run<model_ops::Logs>(
      [&](auto done) { optim_step(Caller::make(), model, 1, 0, 1, false, done); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "ClientError: \"a, b\"");
  EXPECT_TRUE(sent_of<req::GetLogsRequest>().empty());

  auto capture = std::make_shared<test_support::LogCapture>();
  {
    // The subscriber is in place for the skipped step alone, so the single event expected below
    // can't be mixed up with events from the other calls.
    shared_tracing::testing::ScopedSubscriber scope(capture);
    auto skipped = run<model_ops::Logs>(
        [&](auto done) { optim_step(Caller::make(), model, 1, 0, 1, true, done); });
    // With the skip flag the same refusal counts as success: a warning is logged and the operation
    // goes on to fetch the logs, which is why one logs request is seen afterwards.
    ASSERT_TRUE(skipped);
  }
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(capture->lines()[0],
            "corvane_client::model Skipping optimizer step due to NaN gradients");
  EXPECT_TRUE(events[0].fields.empty());
  EXPECT_EQ(sent_of<req::GetLogsRequest>().size(), 1u);
  EXPECT_EQ(model.step_counter->load(), 3u);  // the refused step used its number

  // Both queued refusals are used up by now, so from here on the step itself succeeds and each
  // failure comes from the logs reply. This one is of the wrong kind, numbers instead of text.
  worker.queue("logs", {ok(Response(Floats{1.0f}))});
  auto wrong = run<model_ops::Logs>(
      [&](auto done) { optim_step(Caller::make(), model, 1, 0, 1, false, done); });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(message(wrong.error()), "ClientError: \"Could not parse response\"");
  // NaN is not valid JSON, so parsing fails, and the error quotes the text it received to help
  // find the cause.
  worker.queue("logs", {ok(Response(std::string(R"({"loss":NaN})")))});
  auto nan = run<model_ops::Logs>(
      [&](auto done) { optim_step(Caller::make(), model, 1, 0, 1, false, done); });
  ASSERT_FALSE(nan);
  EXPECT_NE(message(nan.error()).find("Probably there's a nan?'{\\\"loss\\\":NaN}'"),
            std::string::npos)
      << message(nan.error());
  // A failure of the logs request itself is passed on unchanged, without the parsing message.
  worker.queue("logs", {WorkerReply::err("gone")});
  auto text = run<model_ops::Logs>(
      [&](auto done) { optim_step(Caller::make(), model, 1, 0, 1, false, done); });
  ASSERT_FALSE(text);
  EXPECT_EQ(message(text.error()), "OstrelinError: gone");
}

TEST_F(ModelCalls, SaveAndCloneRequests) {
  auto key = run<std::string>([&](auto done) {
    save(Caller::make(), model.base, "checkpoint-3", false, std::nullopt, 0u, done);
  });
  ASSERT_TRUE(key);
  // The key handed back is the project and the saved path joined by a slash, while the request
  // carries the two separately.
  EXPECT_EQ(*key, "proj/model_name://checkpoint-3");
  auto saves = sent_of<req::Save>();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].save_path, "model_name://checkpoint-3");
  EXPECT_EQ(saves[0].project, "proj");
  EXPECT_EQ(saves[0].num_draft_steps, 0u);

  // Set to an empty but present list, so that finding no tools on the clone shows they were not
  // carried over. `is_scalar`, in contrast, is.
  model.base.tools = std::vector<req::Tool>{};
  auto first = run<InferenceModel>([&](auto done) { clone_inf(Caller::make(), model.base, done); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->inner->key(), "m_clone_0");
  EXPECT_FALSE(first->tools);
  EXPECT_TRUE(first->is_scalar);
  EXPECT_NE(first->inner, model.base.inner);
  // The refused clone still uses up its number: the first was "m_clone_0", this one takes 1, and
  // the next success is "m_clone_2". A name is therefore not reused after a failure.
  worker.queue("clone", {unit_error({"busy"})});
  auto failed =
      run<InferenceModel>([&](auto done) { clone_inf(Caller::make(), model.base, done); });
  ASSERT_FALSE(failed);
  auto third = run<InferenceModel>([&](auto done) { clone_inf(Caller::make(), model.base, done); });
  ASSERT_TRUE(third);
  EXPECT_EQ(third->inner->key(), "m_clone_2");
}

}  // namespace
}  // namespace model_calls
