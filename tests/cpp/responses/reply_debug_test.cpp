// Debug texts of replies and the message for a reply of the wrong kind.
#include <gtest/gtest.h>

#include <numeric>

#include "ostrelin_shared/responses/response.hpp"

namespace {

using namespace ostrelin_shared::responses;
using ostrelin_shared::requests::ImagePatch;

// Value-initialises n elements, then overwrites them with 0 to n-1, so iota(12) ends at 11 and
// iota(0) is empty. The 0u start keeps the counter unsigned like the elements.
std::vector<std::uint32_t> iota(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

TEST(ReplyDebug, EveryVariant) {
  shared::types::ostrelin::Timings timings;
  // The pair is seconds, then nanoseconds, and the debug text picks the unit by size: 250'000'000
  // ns prints as 250ms, 40'000 ns below as 40µs, and 1 s plus 500'000'000 ns as 1.5s.
  timings.ttft_from_creation = {0, 250'000'000};
  timings.ttft_from_cache_allocation = wire::Duration{0, 40'000};
  timings.tbt = wire::Duration{1, 500'000'000};
  // The finish reason and the timings are left unset on purpose: the expected text shows Stop and
  // None, so this case also pins the defaults of a fresh response.
  GenerateResponse gen;
  gen.fragments = {GenerateResponseFragment::reasoning("think"),
                   GenerateResponseFragment::text("Hello \"you\""),
                   GenerateResponseFragment::function_call({"c1", "f", "{}"})};
  gen.raw_completion = "Hello";
  gen.usage = Usage{1, 2, std::nullopt};
  // The upper-case input is expected back in lower case, which shows that the text is formatted
  // from the parsed value. The result is dereferenced unchecked, so the literal must be a valid
  // UUID.
  gen.uuid = *wire::parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");

  // Each payload converts to a Response, and its C++ type selects the variant name in front of the
  // text. That name is not always the record's: StatResponse prints under Stats, and
  // CommandCompleted has no outer wrapper at all.
  const std::pair<Response, std::string> cases[] = {
      // Whole lists, even long ones: only the command records shorten them.
      {iota(12), "IntArray([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11])"},
      {std::vector<float>{0.5f, 1.0f, 1e-5f}, "FloatArray([0.5, 1.0, 1e-5])"},
      {ProgressResponse{3, 10, Unit::Elements},
       "Progress(ProgressResponse { current: 3, total: 10, unit: Elements })"},
      {gen,
       "CreateResponse(GenerateResponse { fragments: [Reasoning(\"think\"), "
       "Text(\"Hello \\\"you\\\"\"), FunctionCall(FunctionCallData { call_id: \"c1\", name: "
       "\"f\", arguments: \"{}\" })], raw_completion: \"Hello\", finish_reason: Stop, usage: "
       "Some(Usage { completion_tokens: 1, prompt_tokens: 2, usage_id: None }), uuid: "
       "Some(67e55044-10b1-426f-9247-bb680e5fe0c8), timings: None })"},
      {std::string("a\nb"), R"(StringResponse("a\nb"))"},
      {UnitResult::ok(), "Result(Ok)"},
      {UnitResult(WorkerError{{"boom"}, {500}, {0}}),
       R"(Result(Error(WorkerError { msg: ["boom"], status: [500], rank: [0] })))"},
      {SpawnResponse{}, "SpawnResponse(SpawnResponse { kv_caches: None })"},
      {SpawnResponse{{{{"cache", -3}}}},
       R"(SpawnResponse(SpawnResponse { kv_caches: Some([("cache", -3)]) }))"},
      {CriticalError{"oom"}, R"(CriticalError(CriticalError { error: "oom" }))"},
      {TokenCreateResponse{iota(11), "", timings, FinishReason::length, std::nullopt, std::nullopt},
       "TokenCreateResponse(TokenCreateResponse { data: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], "
       "parsed_completion: \"\", timings: Timings { kv_cache_allocated: None, "
       "ttft_from_creation: 250ms, ttft_from_cache_allocation: Some(40\xC2\xB5s), tbt: "
       "Some(1.5s), spec_dec_acceptance_rate: None }, finish_reason: Length, usage: None, uuid: "
       "None })"},
      {CommandCompleted{"m", 2}, R"(CommandCompleted { model_tag: "m", dp_rank: 2 })"},
      {InferenceResponse{"m", 0, 1, std::vector<float>{0.25f}},
       R"(InferenceResponse(InferenceResponse { model_tag: "m", dp_rank: 0, tp_rank: 1, logits: Some([0.25]) }))"},
      {ActiveModelsResponse{{"a", "b"}},
       R"(ActiveModels(ActiveModelsResponse { spawned_models: ["a", "b"] }))"},
      {StatResponse{1, 2, 0},
       "Stats(StatResponse { num_output_tokens: 1, num_input_tokens: 2, num_trained_tokens: 0 })"},
      {SerializedThread{
           {1, 2}, {0.0f, 1.0f}, {{12, ImagePatch(wire::Bytes(3072, 1))}}, {{{0, 3}, {3, 7}}}},
       "SerializedThread(SerializedThread { tokens: [1, 2], weights: [0.0, 1.0], image_patches: "
       "[(12, ImagePatch(3072B))], fragment_ranges: [[0..3, 3..7]] })"},
      // Counts only: never the token ids or the patch bytes.
      {EmbedImageResponse{iota(3000), {ImagePatch(wire::Bytes(10, 1)), ImagePatch()}},
       "ImageEmbedResponse(EmbedImageResponse { tokens: 3000 tokens, patches: 2 image patches })"},
      {ModelInfoResponse{true}, "ModelInfoResponse(ModelInfoResponse { scalar_head: true })"},
      {SaveResponse{"k/1"}, R"(SaveResponse(SaveResponse { final_model_key: "k/1" }))"},
      {std::vector<Turn>{Turn::user("hi")},
       R"(Turns([Turn { role: "user", content: [Text("hi")] }]))"},
      {std::vector<Turn>{}, "Turns([])"},
      {std::vector<TokenizedTurn>{}, "TokenizedTurns([])"},
  };
  // EXPECT rather than ASSERT, so one changed text does not hide the others in the table.
  for (const auto& [reply, text] : cases) EXPECT_EQ(wire::debug_text(reply), text);
}

TEST(ReplyDebug, EnvelopeAndWrongKindMessage) {
  // The envelope adds its own layer: a worker's error is a quoted string in Err, while a success
  // wraps the whole reply text, giving Ok(Result(Ok)) with the inner Ok coming from the unit
  // result.
  EXPECT_EQ(wire::debug_text(WorkerReply::err("gone")), R"(Err("gone"))");
  EXPECT_EQ(wire::debug_text(WorkerReply::ok(UnitResult::ok())), "Ok(Result(Ok))");

  // The request goes in as finished debug text and is copied into the message without quotes or
  // further escaping.
  const std::string request = R"(GetModelInfoRequest { model_tag: "m1" })";
  // A bare Response is passed, yet the message shows it inside Ok(...), as it would look in its
  // envelope.
  EXPECT_EQ(wrong_response_kind_message(request, Response(std::string("x"))),
            "did not receive the expected response type GetModelInfoRequest { model_tag: \"m1\" "
            "} Ok(StringResponse(\"x\"))");
  // A critical error gets no wording of its own here: it is reported like any other reply of the
  // wrong kind, with its text kept in the message.
  EXPECT_EQ(wrong_response_kind_message(request, Response(CriticalError{"oom"})),
            "did not receive the expected response type GetModelInfoRequest { model_tag: \"m1\" "
            "} Ok(CriticalError(CriticalError { error: \"oom\" }))");
}

}  // namespace
