// The worker service's fake model: deterministic answers for each request kind.
#include "worker_sim/fake_model.hpp"

#include <gtest/gtest.h>

namespace {

namespace rq = ostrelin_shared::requests;
namespace rs = ostrelin_shared::responses;
using rs::Response;
using rs::WorkerReply;
using worker_sim::FakeModel;

// Wraps twice, because the tagged request is one alternative of FrontRequest, which is itself one
// alternative of Request.
rq::Request front(rq::FrontRequestWithTag r) {
  return rq::Request(rq::FrontRequest(std::move(r)));
}

// The scalar flag comes back later as scalar_head in the model info, which is how a test can tell
// that the spawn options were kept.
rq::Spawn spawn(std::string tag, bool scalar = false) {
  rq::Spawn s;
  s.model_tag = std::move(tag);
  s.override_with_scalar_head = scalar;
  return s;
}

// The single successful reply's response (a copy: the replies are temporaries).
Response ok(const std::vector<WorkerReply>& replies) {
  // This check does not stop the function, but at(0) below throws on an empty list, so a missing
  // reply fails the test instead of reading past the end.
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies.at(0).is_ok()) << (replies.at(0).error() ? *replies.at(0).error() : "");
  return *replies.at(0).response();
}

// GoogleTest builds a new fixture for each test, so tags spawned in one do not reach another.
// Tests start with the tag "m" taken, with a scalar head, and are free to use other tags.
class FakeModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without streaming a spawn gives one reply, where the same request with streaming gives four.
    ASSERT_EQ(model_.answer(rq::Request(spawn("m", true)), false).size(), 1u);
  }
  FakeModel model_;
};

TEST_F(FakeModelTest, SpawnStreamsProgressThenResultAndRefusesATakenTag) {
  auto items = model_.answer(rq::Request(spawn("s")), true);
  // Three progress items and then the result. The size is asserted first because the lines below
  // index up to 3.
  ASSERT_EQ(items.size(), 4u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto* p = std::get_if<rs::ProgressResponse>(&items[i].response()->value);
    ASSERT_NE(p, nullptr);
    // Progress counts from one: the item at index 0 reports 1 of 3.
    EXPECT_EQ(p->current.value, i + 1);
    EXPECT_EQ(p->total.value, 3u);
  }
  const auto* result = std::get_if<rs::UnitResult>(&items[3].response()->value);
  ASSERT_TRUE(result && result->is_ok());

  // The refusal skips the progress items even though streaming is on. It travels as a failed
  // UnitResult inside a reply that has a response, not as the reply's own error.
  auto again = model_.answer(rq::Request(spawn("s")), true);
  ASSERT_EQ(again.size(), 1u);
  const auto* refused = std::get_if<rs::UnitResult>(&again[0].response()->value);
  ASSERT_TRUE(refused && refused->error());
  EXPECT_EQ(refused->error()->msg, (std::vector<std::string>{"model tag `s` already exists"}));
}

TEST_F(FakeModelTest, TokensAreCodePointsPlusTen) {
  // The text has one code point of each UTF-8 length, 1, 2, 3 and 4 bytes, so ten bytes become
  // four tokens. A tokenizer working on bytes would give ten.
  auto tokens = FakeModel::tokenize("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(tokens, (std::vector<std::uint32_t>{97 + 10, 0xE9 + 10, 0x20AC + 10, 0x1F600 + 10}));
  EXPECT_EQ(FakeModel::detokenize(tokens), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");

  const auto t = ok(model_.answer(front(rq::TokenizeRequest{"m", "hi"}), false));
  // "h" is 104 and "i" is 105, so with ten added they become 114 and 115.
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(t.value), (std::vector<std::uint32_t>{114, 115}));
  const auto d = ok(model_.answer(front(rq::DetokenizeRequest{"m", {114, 115}}), false));
  EXPECT_EQ(std::get<std::string>(d.value), "hi");
}

// The worker's strings are UTF-8 whatever the ids: an id of no Unicode scalar value (a
// surrogate, or past U+10FFFF) reads as U+FFFD; the ids below the offset read as nothing.
TEST_F(FakeModelTest, TextFromIdsIsAlwaysUtf8) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    // Ids are written as code point plus 10. 0x10FFFF + 11 thus stands for 0x110000, one past the
    // last scalar value, while 2 and 9 lie below the offset and leave no text.
    std::vector<std::uint32_t> ids;
    std::string text;
  } cases[] = {
      {{0xD7FF + 10}, "\xed\x9f\xbf"},
      {{0xD800 + 10}, fffd},
      {{0xDBFF + 10, 0xDC00 + 10}, fffd + fffd},  // a surrogate pair is two bad ids, not one
      {{0xDFFF + 10}, fffd},
      {{0xE000 + 10}, "\xee\x80\x80"},
      {{0x10FFFF + 10}, "\xf4\x8f\xbf\xbf"},
      {{0x10FFFF + 11, 0xFFFFFFFF}, fffd + fffd},
      {{2, 'a' + 10, 9}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(FakeModel::detokenize(c.ids), c.text);

  // Every answer that makes text from ids goes the same way.
  const std::vector<std::uint32_t> bad = {'a' + 10, 0xD800 + 10};
  const auto d = ok(model_.answer(front(rq::DetokenizeRequest{"m", bad}), false));
  EXPECT_EQ(std::get<std::string>(d.value), "a" + fffd);
  rq::TokenCreate create;
  create.model_tag = "m";
  create.prompt = bad;
  // The answer is the tokens of "echo:" plus the prompt's text. The bad id has become U+FFFD by
  // then, so it returns as 0xFFFD + 10 and not as the surrogate id that was sent.
  const auto created = ok(model_.answer(rq::Request(create), false));
  EXPECT_EQ(std::get<rs::TokenCreateResponse>(created.value).data,
            FakeModel::tokenize("echo:a" + fffd));
  rq::RecipeTokenizedChatRequest chat;
  chat.model_tag = "m";
  rq::TokenizedTurn turn;
  turn.role = "user";
  // The content opens with the role's id. For "user" that is 2, below the offset of 10, so it adds
  // nothing to the echoed text.
  turn.content = {FakeModel::role_id("user"), 'a' + 10, 0xDC00 + 10};
  chat.turns.push_back(turn);
  const auto chatted = ok(model_.answer(front(chat), false));
  EXPECT_EQ(std::get<rs::TokenCreateResponse>(chatted.value).data,
            FakeModel::tokenize("echo:a" + fffd));
}

TEST_F(FakeModelTest, AnswersDependOnTheSpawnedTags) {
  const auto info = ok(model_.answer(front(rq::GetModelInfoRequest{"m"}), false));
  EXPECT_TRUE(std::get<rs::ModelInfoResponse>(info.value).scalar_head);

  // An unknown tag is an error of the reply itself, so ok() cannot be used here.
  auto unknown = model_.answer(front(rq::GetModelInfoRequest{"nope"}), false);
  ASSERT_EQ(unknown.size(), 1u);
  ASSERT_NE(unknown[0].error(), nullptr);
  EXPECT_EQ(*unknown[0].error(), "unknown model tag `nope`");

  // Here ok() checks that the reply carries a response; its value is not looked at.
  ok(model_.answer(rq::Request(rq::CloneInfRequest{"m", "c", std::nullopt, std::nullopt}), false));
  ok(model_.answer(rq::Request(rq::DeallocModelRequest{"c"}), false));
  // The second release of "c" still gets a response, but its UnitResult is a failure, which shows
  // that the first release removed the tag.
  const auto gone = ok(model_.answer(rq::Request(rq::DeallocModelRequest{"c"}), false));
  EXPECT_FALSE(std::get<rs::UnitResult>(gone.value).is_ok());
}

TEST_F(FakeModelTest, ForwardGenerationAndLogs) {
  rq::Forward f;
  f.model_tag = "m";
  f.tokens = {1, 2, 3};
  f.post_processor = rq::PostProcessor::Logprobs;
  const auto lp = ok(model_.answer(rq::Request(f), false));
  // Three tokens give two log probabilities, while the Score request below gives one value per
  // token, three in all.
  EXPECT_EQ(std::get<std::vector<float>>(lp.value), (std::vector<float>{-0.1f, -0.2f}));
  f.post_processor = rq::PostProcessor::Score;
  const auto sc = ok(model_.answer(rq::Request(f), false));
  EXPECT_EQ(std::get<std::vector<float>>(sc.value).size(), 3u);

  rq::RecipeChatRequest chat;
  chat.model_tag = "m";
  // The echo must come from the user turn: the system text before it and the assistant text after
  // it both stay out of the answer.
  chat.turns = {rq::Turn::system("be brief"), rq::Turn::user("hello"), rq::Turn::assistant("x")};
  const auto created = ok(model_.answer(front(chat), false));
  const auto& gen = std::get<rs::GenerateResponse>(created.value);
  EXPECT_EQ(gen.text(), "echo:hello");
  ASSERT_TRUE(gen.uuid.has_value());

  const auto logs = ok(model_.answer(rq::Request(rq::GetLogsRequest{"m"}), false));
  EXPECT_EQ(std::get<std::string>(logs.value), R"({"loss":1.25,"grad_norm":0.5})");

  // A request kind the model does not handle gets one error reply, not an empty list, so the
  // caller still has an answer to pass on.
  auto other = model_.answer(rq::Request(rq::Signals::Exit), false);
  ASSERT_EQ(other.size(), 1u);
  ASSERT_NE(other[0].error(), nullptr);
  EXPECT_EQ(*other[0].error(), "unsupported in simulator");
}

// The second turn has three tokens, the role id and "ab", and a weight of 2. PerToken gives 2 to
// each, LastToken gives 2 to "b" and 0 to the others, and Normalized shares the 2 out as 2/3 each.
TEST_F(FakeModelTest, SerializedThreadWeightsFollowEachTurnsFlavor) {
  struct Case {
    rq::TurnWeightEnum flavor;
    std::vector<float> weights;  // role id + "ab"
  };
  const Case cases[] = {
      {rq::TurnWeightEnum::PerToken, {2.0f, 2.0f, 2.0f}},
      {rq::TurnWeightEnum::LastToken, {0.0f, 0.0f, 2.0f}},
      {rq::TurnWeightEnum::Normalized, {2.0f / 3, 2.0f / 3, 2.0f / 3}},
  };
  for (const auto& c : cases) {
    rq::SerializeStringThreadRequest req;
    req.model_tag = "m";
    req.turns = {{rq::Turn::system("x"), rq::TurnWeight{rq::TurnWeightEnum::PerToken, 0.0f}},
                 {rq::Turn::user("ab"), rq::TurnWeight{c.flavor, 2.0f}}};
    const auto r = ok(model_.answer(front(req), false));
    const auto& thread = std::get<rs::SerializedThread>(r.value);
    // The role ids 1 and 2 stand in front of their turns' text, and the characters are shifted by
    // 10 as in tokenize.
    EXPECT_EQ(thread.tokens, (std::vector<std::uint32_t>{1, 'x' + 10, 2, 'a' + 10, 'b' + 10}));
    // Skips the system turn's two tokens, its role id and "x", so that the weights of the user
    // turn remain.
    std::vector<float> tail(thread.weights.begin() + 2, thread.weights.end());
    EXPECT_EQ(tail, c.weights);
    ASSERT_EQ(thread.fragment_ranges.size(), 2u);
    // The range excludes its end and leaves out the role id: index 2 holds the role, and 3 and 4
    // hold "a" and "b".
    EXPECT_EQ(thread.fragment_ranges[1], (std::vector<wire::RangeU32>{{3, 5}}));
  }
}

}  // namespace
