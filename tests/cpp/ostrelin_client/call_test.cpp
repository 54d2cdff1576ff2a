// Worker calls through a real session handle whose other end is played by the test: it takes
// each queued message off the writer channel and answers through the message's own reply slot
// or item stream, as the transport's read task would.
#include <gtest/gtest.h>

#include "ostrelin_shared/client/client.hpp"
#include "rt/runtime.hpp"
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
using State = nodra::client::ClientState<Protocol>;

using testing::kDeadline;

// A session whose transport is the test itself.
class Session {
 public:
  // State::create hands back three parts. The sender goes into the client's handle, the state
  // stays here so that the test can read writer_rx, and the events end is dropped when the
  // constructor returns. client_ is an optional because the handle can only be built once the
  // sender exists.
  explicit Session(rt::Timing timing = {}) {
    auto [state, tx, events] = State::create();
    state_ = std::move(state);
    client_.emplace(wire::uuid_v4(),
                    SessionHandle("ws://fake/api/v1/recipe", std::move(tx), token_, closed_),
                    timing);
  }

  const Client& client() const { return *client_; }
  rt::CancellationToken& token() { return token_; }
  rt::Latch& closed() { return closed_; }

  // The next message the client queued, waited for with a deadline.
  nodra::client::Msg<Protocol> next() {
    // Waiting with a deadline turns a call that never queued anything into a thrown error, which
    // gtest reports as a failure, instead of a hung test. The message is moved out, so each one
    // can be taken once. std::get throws if the writer item holds something other than a Msg.
    std::optional<nodra::client::WriterMsg<Protocol>> item;
    if (state_->writer_rx.recv_for(kDeadline, item) != rt::WaitStatus::ready)
      throw std::runtime_error("nothing queued");
    return std::move(std::get<nodra::client::Msg<Protocol>>(item->value));
  }
  nodra::client::Ask<Protocol> next_ask() {
    auto m = next();
    // Alternative 0 is the request with a single reply slot; push_spawn queues alternative 1,
    // which carries an item stream. next() has already taken the message, so it is lost when this
    // throws.
    if (m.value.index() != 0) throw std::runtime_error("not a plain request");
    return std::move(std::get<nodra::client::Ask<Protocol>>(m.value));
  }

  // The session ends: the transport's state goes, as when the supervisor has stopped.
  void end() {
    // The state goes before the latch is set, so whoever wakes on closed_ finds this session's
    // hold on it already released. state_ is null from here on, so next() and next_ask() must not
    // be called after end().
    state_.reset();
    closed_.set();
  }

 private:
  std::shared_ptr<State> state_;
  rt::CancellationToken token_;
  rt::Latch closed_;
  // Declared last, so it is destroyed first, while the token, the latch and the state still exist.
  std::optional<Client> client_;
};

// start() and join() are public because the free templates exchange() and expect_typed() call them
// from outside the fixture. The runtime belongs to the fixture and so outlives every Session,
// which is a local of a test body.
class Calls : public ::testing::Test {
 public:
  template <class T>
  auto start(asio::awaitable<T> task) {
    return testing::start(runtime_, std::move(task));
  }
  // The task's handle yields an optional; testing::join unwraps it, so callers get the plain T.
  template <class T>
  T join(rt::JoinHandle<std::optional<T>>& handle) {
    return testing::join(handle);
  }

 protected:
  rt::Runtime runtime_{2, "calls-test"};
};

// Sends `record` with better_push<K>, answers with `reply`, and returns the call's result.
template <std::size_t K, class R>
wire::Result<ReplyPayload<K>, Error> exchange(Calls& t, Session& s, R record, WorkerReply reply,
                                              std::optional<requests::Request>* sent = nullptr) {
  // The call has to run on the runtime while this thread plays the transport: it completes only
  // after the reply below, so waiting for it here first would never end. Each exchange takes
  // exactly one message off the queue, which lets several of them follow one another on the same
  // session.
  auto call = t.start(s.client().better_push<K>(std::move(record)));
  auto ask = s.next_ask();
  // Copies the request out of the shared body, so that the caller can compare it after the ask is
  // gone.
  if (sent) *sent = *ask.body;
  ask.reply.send(std::move(reply));
  return t.join(call);
}

// Checks both directions of one call: the payload comes back unchanged, and what was queued equals
// into_request() of the record. The record is passed on by copy because the failure texts and the
// last comparison still need it.
template <std::size_t K, class R>
void expect_typed(Calls& t, Session& s, R record, ReplyPayload<K> payload) {
  std::optional<requests::Request> sent;
  auto result =
      exchange<K>(t, s, record, WorkerReply::ok(Response(std::in_place_index<K>, payload)), &sent);
  // ASSERT macros need a function returning void, which is why this check sits here and not in
  // exchange(). A failure leaves only this helper; the calling test goes on with its next kind.
  ASSERT_TRUE(result) << wire::debug_text(record) << ": " << result.error().text();
  EXPECT_EQ(*result, payload) << wire::debug_text(record);
  EXPECT_EQ(sent, requests::into_request(std::move(record)));
}

TEST_F(Calls, TypedCallsReturnEveryReplyKind) {
  // One session serves every exchange below, so a message left over from one call would be picked
  // up by the next and show up as a wrong request.
  Session s;
  using namespace requests;
  const std::string tag = "m";

  expect_typed<Response::kIntArray>(*this, s, TokenizeRequest{tag, "hi"},
                                    std::vector<std::uint32_t>{114, 115});
  expect_typed<Response::kFloatArray>(*this, s, Forward{.model_tag = tag, .tokens = {1, 2, 3}},
                                      std::vector<float>{-0.1f, -0.2f, 0.5f});
  responses::GenerateResponse generated;
  generated.fragments = {responses::GenerateResponseFragment::text("echo:hi")};
  generated.raw_completion = "echo:hi";
  generated.uuid = wire::uuid_v4();
  expect_typed<Response::kCreateResponse>(*this, s, RecipeChatRequest{.model_tag = tag}, generated);
  expect_typed<Response::kStringResponse>(*this, s, DetokenizeRequest{tag, {114}},
                                          std::string("h\"i"));
  expect_typed<Response::kResult>(*this, s, DeallocModelRequest{tag}, responses::UnitResult::ok());
  // A worker's failure inside a Result is still the expected kind, so the typed call succeeds and
  // hands it over as the payload. Turning it into an error is the separate step of
  // from_unit_result().
  expect_typed<Response::kResult>(*this, s, TrainRequest{.model_tag = tag},
                                  responses::UnitResult(responses::WorkerError{{"oom"}, {1}, {0}}));
  responses::TokenCreateResponse tokens;
  tokens.data = {7, 8};
  expect_typed<Response::kTokenCreateResponse>(*this, s, TokenCreate{.model_tag = tag}, tokens);
  responses::TokenizedTurn turn;
  turn.role = "user";
  turn.content = {1, 2};
  expect_typed<Response::kTokenizedTurns>(*this, s, TokenizeThreadRequest{.model_tag = tag},
                                          std::vector<responses::TokenizedTurn>{turn});
  responses::SerializedThread serialized;
  serialized.tokens = {1, 2};
  serialized.weights = {0.0f, 1.0f};
  expect_typed<Response::kSerializedThread>(
      *this, s, SerializeStringThreadRequest{.model_tag = tag}, serialized);
  expect_typed<Response::kModelInfoResponse>(*this, s, GetModelInfoRequest{tag},
                                             responses::ModelInfoResponse{true});
  expect_typed<Response::kSaveResponse>(*this, s, Save{.save_path = "p", .model_tag = tag},
                                        responses::SaveResponse{"proj/p"});
  // A request with no fields set: the pairing of record and reply kind is what counts here, not
  // the contents.
  expect_typed<Response::kTurns>(*this, s, ThreadWithToolsRequest{},
                                 std::vector<responses::Turn>{responses::Turn::system("tools")});
}

TEST_F(Calls, WrongKindIsAClientErrorAndTheSessionGoesOn) {
  Session s;
  requests::Forward forward{.model_tag = "m", .tokens = {1, 2, 3}};
  // Forward expects a float array and gets a string, so the call has to fail on the kind alone
  // even though the worker answered Ok.
  auto wrong = exchange<Response::kFloatArray>(
      *this, s, forward,
      WorkerReply::ok(Response(std::in_place_index<Response::kStringResponse>, std::string("x"))));
  ASSERT_FALSE(wrong);
  // Guards the dereference in the next check: get_if gives null when the error holds another
  // alternative.
  ASSERT_NE(wrong.error().get_if<call_error::ClientError>(), nullptr);
  // The field holds the bare message: the record's debug text, a space, then the whole reply
  // including its Ok(...) wrapper. Error::text() would add the \"ClientError: \" prefix and quote
  // it all.
  EXPECT_EQ(wrong.error().get_if<call_error::ClientError>()->text,
            "did not receive the expected response type " + wire::debug_text(forward) +
                " Ok(StringResponse(\"x\"))");

  // The worker's own CriticalError reply is just another wrong kind.
  auto critical =
      exchange<Response::kResult>(*this, s, requests::DeallocModelRequest{"m"},
                                  WorkerReply::ok(Response(responses::CriticalError{"boom"})));
  ASSERT_FALSE(critical);
  EXPECT_NE(critical.error().get_if<call_error::ClientError>(), nullptr);

  // The same request once more, now with the right kind: the two failures before it must have left
  // neither a stale message nor a stale reply behind.
  auto next = exchange<Response::kFloatArray>(
      *this, s, forward,
      WorkerReply::ok(Response(std::in_place_index<Response::kFloatArray>,
                               std::vector<float>{1.0f, 2.0f, 3.0f})));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

// The whole text of a wrong-kind failure, for records of each family: commands, and front
// requests with and without a model tag.
TEST_F(Calls, WrongKindTextNamesTheRecordAndTheReply) {
  Session s;
  using namespace requests;
  // The integral_constant argument carries K as a deduced parameter, because a templated lambda
  // cannot be called with plain explicit template arguments.
  const auto check = [&]<std::size_t K>(std::integral_constant<std::size_t, K>, auto record,
                                        Response reply, const std::string& expected) {
    auto r = exchange<K>(*this, s, std::move(record), WorkerReply::ok(std::move(reply)));
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(r.error().text(), expected);
  };
  const auto text = [](const char* t) {
    return Response(std::in_place_index<Response::kStringResponse>, std::string(t));
  };
  // The quotes are written as \\\" because Error::text() renders the whole message as one quoted
  // string, which escapes every quote inside it. The raw strings use the delimiter t since the
  // expected texts themselves contain a parenthesis followed by a quote, which would end an
  // undelimited raw string. Every default of the generation parameters appears here, so changing
  // one changes this text.
  const std::string params =
      R"t(create_params: GenerateParameters { stop_sequences: [], max_num_tokens: None, )t"
      R"t(min_num_tokens: 0, temperature: 1.0, top_p: 1.0, serialized_python: \"\", )t"
      R"t(max_ttft_ms: 300000, tool_uris: [], resolved_tools: None, recursion_depth: 0, )t"
      R"t(constrained_decoding: None }, stream: false, tools: None })t";
  // Opens the quoted message; each expected text below has to end with the matching unescaped
  // quote.
  const std::string head = R"t(ClientError: "did not receive the expected response type )t";

  // The largest 32-bit token must print as 4294967295, so tokens are rendered as unsigned numbers.
  check(std::integral_constant<std::size_t, Response::kStringResponse>{},
        DetokenizeRequest{"m", {114, 115, 0xFFFFFFFF}}, Response(std::vector<std::uint32_t>{1}),
        head + R"t(DetokenizeRequest { model_tag: \"m\", data: [114, 115, 4294967295] } )t"
               R"t(Ok(IntArray([1]))")t");
  // The data field is printed without quotes of its own, unlike model_tag. The input h\"i
  // therefore gains just one backslash, from the outer quoting; a field quoted itself would show
  // three.
  check(std::integral_constant<std::size_t, Response::kIntArray>{}, TokenizeRequest{"m", "h\"i"},
        text("x"),
        head + R"t(TokenizeRequest { model_tag: \"m\", data: h\"i } )t"
               R"t(Ok(StringResponse(\"x\"))")t");
  check(std::integral_constant<std::size_t, Response::kCreateResponse>{},
        RecipeChatRequest{.model_tag = "m", .turns = {Turn::user("hi")}},
        Response(responses::CriticalError{"boom"}),
        head +
            R"t(RecipeChatRequest { model_tag: \"m\", turns: [Turn { role: \"user\", )t"
            R"t(content: [Text(\"hi\")] }], )t" +
            params + R"t( Ok(CriticalError(CriticalError { error: \"boom\" }))")t");
  check(std::integral_constant<std::size_t, Response::kModelInfoResponse>{},
        GetModelInfoRequest{"m1"}, Response(responses::UnitResult::ok()),
        head + R"t(GetModelInfoRequest { model_tag: \"m1\" } Ok(Result(Ok))")t");
  // This request prints as a wrapper around a RecipeChatRequest, hence the extra closing
  // parenthesis between the parameters and the reply.
  check(std::integral_constant<std::size_t, Response::kTurns>{}, ThreadWithToolsRequest{}, text(""),
        head + R"t(ThreadWithToolsRequest(RecipeChatRequest { model_tag: \"\", turns: [], )t" +
            params + R"t() Ok(StringResponse(\"\"))")t");
  check(std::integral_constant<std::size_t, Response::kResult>{}, DeallocModelRequest{"m"},
        text("x"),
        head + R"t(DeallocModelRequest { model_tag: \"m\" } Ok(StringResponse(\"x\"))")t");
}

// The typed call shares its request with the write task instead of rendering its text up
// front, and lets go of it with the reply.
TEST_F(Calls, TypedCallKeepsItsRequestOnlyUntilTheReply) {
  Session s;
  auto call = start(s.client().better_push<Response::kStringResponse>(
      requests::DetokenizeRequest{"m", {114, 115}}));
  auto ask = s.next_ask();
  // One reference belongs to the ask held here and the other to the waiting call. The count is
  // steady only until the reply is sent, so it has to be read before that.
  EXPECT_EQ(ask.body.use_count(), 2);
  ask.reply.send(WorkerReply::ok(Response(std::vector<std::uint32_t>{7})));
  auto r = join(call);
  ASSERT_FALSE(r);
  // The message still shows the request's contents although the call no longer holds it, as the
  // count below confirms: the text is in the error by the time the call returns.
  EXPECT_EQ(r.error().text(),
            "ClientError: \"did not receive the expected response type DetokenizeRequest { "
            "model_tag: \\\"m\\\", data: [114, 115] } Ok(IntArray([7]))\"");
  // Read after join(), when the call has finished, so the reference left is the one in ask.
  EXPECT_EQ(ask.body.use_count(), 1);
}

TEST_F(Calls, WorkerErrorTextIsAnOstrelinError) {
  Session s;
  // An err reply becomes an OstrelinError and its text is kept as it is, with plain quotes; a
  // ClientError would show them escaped.
  auto failed = exchange<Response::kIntArray>(*this, s, requests::TokenizeRequest{"m", "x"},
                                              WorkerReply::err("unknown model \"m\""));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "OstrelinError: unknown model \"m\"");
}

TEST_F(Calls, PlainPushAndFlatten) {
  Session s;
  // push() queues the request and returns the reply slot straight away, so it needs no task on the
  // runtime. No reply kind is named here, unlike with better_push.
  auto slot = s.client().push(requests::into_request(requests::GetLogsRequest{"m"}));
  ASSERT_TRUE(slot);
  auto ask = s.next_ask();
  EXPECT_EQ(*ask.body, requests::into_request(requests::GetLogsRequest{"m"}));
  ask.reply.send(WorkerReply::ok(
      Response(std::in_place_index<Response::kStringResponse>, std::string("{\"loss\":1.25}"))));
  // flatten() waits on the slot and yields the worker's Response whatever its kind, which leaves
  // the check of the kind to the caller. The reply was sent beforehand, so the slot must keep it
  // until it is read.
  auto call = start(flatten(std::move(*slot)));
  auto reply = join(call);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind(), Response::kStringResponse);
}

TEST_F(Calls, SessionEndingFailsWaitingAndLaterCalls) {
  Session s;
  auto waiting =
      start(s.client().better_push<Response::kIntArray>(requests::TokenizeRequest{"m", "x"}));
  // Taking the message proves that the call got past queueing and now waits for its reply. Ending
  // the session earlier could make it fail as a disconnection instead of the receive error
  // expected below.
  auto ask = s.next_ask();
  s.end();
  // The slot's sender goes with the transport's tables.
  { auto gone = std::move(ask); }
  auto failed = join(waiting);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "WebSocketReceiveError: channel closed");

  // From here on nothing can be queued. The errors of push() and push_spawn() carry the request
  // that was not sent, so a caller can get it back.
  auto request = requests::into_request(requests::DeallocModelRequest{"m"});
  auto push = s.client().push(request);
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().text(), "WebSocketDisconnectionError: channel closed");
  EXPECT_EQ(*push.error().get_if<call_error::WebSocketDisconnectionError>()->unsent, request);

  // The typed call reports the same disconnection, but through its awaited result instead of at
  // once.
  auto typed = start(s.client().better_push<Response::kResult>(requests::DeallocModelRequest{"m"}));
  auto typed_failed = join(typed);
  ASSERT_FALSE(typed_failed);
  EXPECT_EQ(typed_failed.error().text(), "WebSocketDisconnectionError: channel closed");

  requests::Spawn spawn;
  spawn.model_tag = "m2";
  auto stream = s.client().push_spawn(spawn);
  ASSERT_FALSE(stream);
  // The spawn comes back wrapped as a Request, the form in which it would have been queued.
  EXPECT_EQ(*stream.error().get_if<call_error::WebSocketDisconnectionError>()->unsent,
            requests::into_request(spawn));
}

TEST_F(Calls, PushSpawnStreamsProgressThenResult) {
  Session s;
  requests::Spawn spawn;
  spawn.model_tag = "m";
  auto stream = s.client().push_spawn(spawn);
  ASSERT_TRUE(stream);

  auto m = s.next();
  // Checks the alternative first, since std::get would throw on a plain request. A stream request
  // holds its body directly, whereas a plain one holds it behind a pointer.
  ASSERT_EQ(m.value.index(), 1u);
  auto& ask = std::get<nodra::client::AskStream<Protocol>>(m.value);
  EXPECT_EQ(ask.body, requests::into_request(spawn));
  // Sends progress 1 of 3, 2 of 3 and 3 of 3, all before the reader below starts, so the stream
  // has to buffer them in order.
  for (std::uint64_t i = 1; i <= 3; ++i)
    ask.items.send(
        WorkerReply::ok(Response(responses::ProgressResponse{wire::usize{i}, wire::usize{3}})));
  ask.items.send(WorkerReply::ok(Response(responses::UnitResult::ok())));
  ask.items.reset();  // the stream's finish

  std::vector<std::uint64_t> progress;
  bool result_ok = false;
  for (;;) {
    std::optional<WorkerReply> item;
    // Reads until the sender's end is gone. Closed may be reported only after the four queued
    // items have been delivered, otherwise the checks after the loop fail. The deadline keeps a
    // missing finish from hanging the test.
    auto status = stream->recv_for(kDeadline, item);
    ASSERT_NE(status, rt::WaitStatus::timed_out);
    if (status == rt::WaitStatus::closed) break;
    ASSERT_TRUE(item->is_ok());
    const auto& r = *item->response();
    if (auto* p = std::get_if<responses::ProgressResponse>(&r.value)) {
      progress.push_back(p->current);
    } else {
      ASSERT_EQ(r.kind(), Response::kResult);
      // Stays false if the final Result never arrives, so the check after the loop covers both a
      // missing and a failed result.
      result_ok = static_cast<bool>(from_unit_result(std::get<responses::UnitResult>(r.value)));
    }
  }
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(result_ok);
}

TEST_F(Calls, CloseReturnsWhenTheSessionEnds) {
  ScopedLogCapture capture;
  // Created after the capture, so warnings logged at any time in the session's life are recorded.
  Session s;
  // The supervisor's graceful close, answered: it ends once the token is cancelled.
  s.token().on_cancel([&s] { s.closed().set(); });
  auto close = testing::start_close(runtime_, s.client());
  EXPECT_TRUE(join(close));
  EXPECT_TRUE(s.token().is_cancelled());
  EXPECT_TRUE(capture->messages(Level::warn, kLogTarget).empty());
}

// Both sessions log into the same capture. The first sets its latch as soon as the token is
// cancelled and must add no warning; the second never does, so its close gives up after 50 ms and
// warns. Comparing the whole list at the end proves that there was exactly one warning.
TEST_F(Calls, BlockingCloseFromAForeignThread) {
  ScopedLogCapture capture;
  rt::Timing timing;
  timing.close = 50ms;
  {
    Session answered(timing);
    answered.token().on_cancel([&answered] { answered.closed().set(); });
    answered.client().close_blocking();
    EXPECT_TRUE(capture->messages(Level::warn, kLogTarget).empty());
  }
  Session silent(timing);
  // Called from the test's own thread, which is not one of the runtime's, so blocking it holds up
  // no task.
  silent.client().close_blocking();
  EXPECT_TRUE(silent.token().is_cancelled());
  EXPECT_EQ(capture->messages(Level::warn, kLogTarget),
            (std::vector<std::string>{std::string(kCloseWarning)}));
}

TEST_F(Calls, CloseWarnsWhenTheServerStaysSilent) {
  ScopedLogCapture capture;
  rt::Timing timing;
  timing.close = 50ms;
  Session s(timing);
  auto close = testing::start_close(runtime_, s.client());
  // True for the answered close as well; only the warning tells the two outcomes apart.
  EXPECT_TRUE(join(close));
  EXPECT_TRUE(s.token().is_cancelled());
  EXPECT_EQ(capture->messages(Level::warn, kLogTarget),
            (std::vector<std::string>{std::string(kCloseWarning)}));

  // The transport may still be winding down; calls fail at once all the same.
  auto request = requests::into_request(requests::GetLogsRequest{"m"});
  // end() was not called, so the session's state and its receiving end still exist. The refusal
  // therefore comes from the closed client and not from a missing receiver.
  auto push = s.client().push(request);
  ASSERT_FALSE(push);
  EXPECT_EQ(*push.error().get_if<call_error::WebSocketDisconnectionError>()->unsent, request);
  auto stream = s.client().push_stream(request);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().text(), "WebSocketDisconnectionError: channel closed");
}

}  // namespace
}  // namespace ostrelin_shared::client
