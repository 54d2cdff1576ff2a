// Golden wire forms of one command of every Request variant and every front-request variant,
// in both encodings, and each read back to the same value.
#include <gtest/gtest.h>

#include "ostrelin_shared/requests/request.hpp"
#include "test_util.hpp"

namespace rq = ostrelin_shared::requests;
using testutil::to_hex;

namespace {

// Default generation parameters in both encodings.
constexpr std::string_view kParamsJson =
    R"({"stop_sequences":[],"max_num_tokens":null,"min_num_tokens":0,"temperature":1.0,)"
    R"("top_p":1.0,"max_ttft_ms":300000,"tool_uris":[],"constrained_decoding":null})";
// The same defaults as in the JSON above, in field order. Empty lists and absent optionals take
// one 00 each, floats are four little-endian bytes, and 300000 is split into groups of seven bits,
// lowest first: 96 + 39 * 128 + 18 * 16384, written E0 A7 12.
constexpr std::string_view kParamsHex = "00 00 00 00 00 80 3F 00 00 80 3F E0 A7 12 00 00";

// Puts the default parameters between two pieces of JSON. `before` has to end with the
// "create_params": key and `after` has to bring the comma and the closing braces.
std::string with_params(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kParamsJson) + std::string(after);
}
// The result is compared as text with what `to_hex` prints, so the pieces are joined by single
// spaces and an empty `after` must not leave a trailing one.
std::string hex_with_params(std::string_view before, std::string_view after) {
  return std::string(before) + " " + std::string(kParamsHex) + (after.empty() ? "" : " ") +
         std::string(after);
}

// One spawn command shared by two rows of the table, the plain Spawn and the connectivity check.
// Fields that are not set here keep their defaults, and the expected forms below spell those out,
// so a changed default shows up as a mismatch.
rq::Spawn sample_spawn() {
  rq::Spawn s;
  s.model_tag = "m";
  s.model_path = "p";
  s.tp = 1;
  s.pp = 1;
  s.tokenizer_pretrained = true;
  // Sizes above 127 need more than one byte in the compact form: 1024 becomes 80 08, 2048 becomes
  // 80 10, and the vocabulary size 300 becomes AC 02.
  s.kv_cache_len = 1024;
  s.max_seqlen_train = 2048;
  s.max_seqlen_inf = 1024;
  s.max_tokens_in_inf_batch = 1024;
  s.max_tokens_in_train_batch = 2048;
  s.ranks = std::vector<std::uint32_t>{0, 1};
  s.vocab_size = 300;
  // Mixes absent and present optionals, so both forms occur inside a nested struct: an absent one
  // is 00, while the tag "d" is 01 01 64, that is present, length 1, and the character.
  s.spec_dec = rq::SpeculativeDecodingConfig{std::nullopt, 4, "d", std::nullopt,
                                             std::vector<std::string>{"b"}};
  // Set to true because false is its default. It is the last field, so it also gives the final
  // byte of the compact form.
  s.eagle3_draft = true;
  return s;
}

// Holds the bare object without a variant name, so that each of the two rows can wrap it in its
// own.
constexpr std::string_view kSpawnJson =
    R"({"model_tag":"m","model_config":null,"model_path":"p","tp":1,"pp":1,"dp":0,)"
    R"("tokenizer":"","tokenizer_pretrained":true,"kv_cache_len":1024,"max_seqlen_train":2048,)"
    R"("max_seqlen_inf":1024,"num_adapters":0,"max_tokens_in_inf_batch":1024,)"
    R"("max_tokens_in_train_batch":2048,"is_bidirectional":false,"is_trainable":false,)"
    R"("spawn_lora":null,"override_with_scalar_head":false,"api_key":null,"ranks":[0,1],)"
    R"("vocab_size":300,"extra_params":null,"spec_dec":{"draft_model_path":null,)"
    R"("num_draft_steps":4,"draft_model_tag":"d","target_model_tag":null,)"
    R"("concurrent_models_buffers":["b"]},"endpoint":null,"eagle3_draft":true})";
// Likewise without a variant index; the rows put 05 or 10 01 02 in front.
constexpr std::string_view kSpawnHex =
    "01 6D 00 01 01 70 01 01 01 00 00 01 80 08 80 10 80 08 00 80 08 80 10 00 00 00 00 00 01 02 "
    "00 01 AC 02 00 01 00 04 01 01 64 00 01 01 01 62 00 01";

// The 1x1 picture (1, 38, 75) as a QOI file.
constexpr std::string_view kPixelJson =
    "[113,111,105,102,0,0,0,1,0,0,0,1,3,0,254,1,38,75,0,0,0,0,0,0,0,1]";
// Begins with the byte count, 1A for the 26 bytes listed in the JSON array, which needs no count
// of its own.
constexpr std::string_view kPixelHex =
    "1A 71 6F 69 66 00 00 00 01 00 00 00 01 03 00 FE 01 26 4B 00 00 00 00 00 00 00 01";

// One row of the table: a command with its exact expected text in both encodings. `name` only
// labels failures, and `compact` uses the spacing and upper-case digits of `to_hex`.
struct Golden {
  const char* name;
  rq::Request request;
  std::string json;
  std::string compact;
};

// Builds the table. The order of rows is free, but each alternative needs at least one row,
// because the test marks the indexes it meets and fails for those left over. A new variant
// therefore needs a row here and a larger mark list in the test.
std::vector<Golden> goldens() {
  using namespace rq;
  std::vector<Golden> g;
  // The compact form starts with the variant index, 00 here, followed by the fields without names.
  // Signed numbers are folded so that small negative ones stay short: the adapter index -1 is
  // written as 01, after another 01 that says the optional is present. The token 300 takes two
  // bytes, AC 02.
  g.push_back({"Forward",
               Forward{"m",
                       {1, 300},
                       {{2, ImagePatch({9})}},
                       PostProcessor::Logprobs,
                       wire::isize{-1},
                       {{{0, 2}, ConstrainedDecoding{"s", "f"}}}},
               R"({"Forward":{"model_tag":"m","tokens":[1,300],"image_patches":[[2,[9]]],)"
               R"("post_processor":"Logprobs","adapter_idx":-1,)"
               R"("constrained_segments":[[{"start":0,"end":2},{"schema":"s","format":"f"}]]}})",
               "00 01 6D 02 01 AC 02 01 02 01 09 01 01 01 01 00 02 01 73 01 66"});
  g.push_back(
      {"Load", Load{"p", "m"}, R"({"Load":{"load_path":"p","model_tag":"m"}})", "01 01 70 01 6D"});
  // JSON gets the short decimal 0.001, while the compact form keeps the four bytes of the float.
  // Both must read back to the identical value.
  g.push_back({"OptimStep", OptimStep{0.001f, 0.0f, 1.0f, 3, "m", std::nullopt},
               R"({"OptimStep":{"lr":0.001,"wd":0.0,"max_grad_norm":1.0,"step":3,"model_tag":"m",)"
               R"("adapter_idx":null}})",
               "02 6F 12 83 3A 00 00 00 00 00 00 80 3F 03 01 6D 00"});
  // Unset trailing optionals are still written, as null and as 00. Leaving them out is accepted
  // only when reading.
  g.push_back({"Save", Save{"s", "m", true, "k", "p", std::nullopt, std::nullopt},
               R"({"Save":{"save_path":"s","model_tag":"m","inference_only":true,"model_key":"k",)"
               R"("project":"p","draft_target":null,"num_draft_steps":null}})",
               "03 01 73 01 6D 01 01 01 6B 01 70 00 00"});
  // Signals carry no payload, so JSON has a bare string and the compact form a second index: 04
  // for the command, 02 for DeallocAll. The next row shares the 04 and differs in the signal.
  g.push_back({"Signals", Signals::DeallocAll, R"({"Signals":"DeallocAll"})", "04 02"});
  g.push_back({"Signals Exit", Signals::Exit, R"({"Signals":"Exit"})", "04 00"});
  g.push_back({"Spawn", sample_spawn(), R"({"Spawn":)" + std::string(kSpawnJson) + "}",
               "05 " + std::string(kSpawnHex)});
  // The present adapter index 2 becomes 01 04, since non-negative signed numbers are doubled when
  // folded.
  g.push_back({"AdapterSpawn", AdapterSpawn{"b", "a", std::nullopt, wire::isize{2}},
               R"({"AdapterSpawn":{"backbone_tag":"b","adapter_tag":"a","model_path":null,)"
               R"("adapter_idx":2}})",
               "06 01 62 01 61 00 01 04"});
  g.push_back({"AdapterSave", AdapterSave{"s", "b", false, 0, std::nullopt},
               R"({"AdapterSave":{"save_path":"s","backbone_model_tag":"b","inference_only":false,)"
               R"("adapter_idx":0,"model_key":null}})",
               "07 01 73 01 62 00 00 00"});
  // This adapter index is not optional, so -3 is the single byte 05 with no presence byte before
  // it.
  g.push_back({"AdapterLoad", AdapterLoad{"l", "b", -3},
               R"({"AdapterLoad":{"load_path":"l","backbone_model_tag":"b","adapter_idx":-3}})",
               "08 01 6C 01 62 05"});
  g.push_back({"StringCreate", GenerateRequest{"hi", "m", {}, false, std::nullopt},
               with_params(R"({"StringCreate":{"prompt":"hi","model_tag":"m","create_params":)",
                           R"(,"streaming":false,"adapter_idx":null}})"),
               hex_with_params("09 02 68 69 01 6D", "00 00")});
  {
    // Moves some parameters away from their defaults to show the filled forms: the stop list
    // becomes 01 01 78, and a limit of 5 becomes 01 05 where an unset limit is a single 00.
    GenerateParameters p;
    p.stop_sequences = {"x"};
    p.max_num_tokens = 5;
    p.temperature = 0.5f;
    g.push_back({"TokenCreate", TokenCreate{"m", {1}, p, std::nullopt, {}, true},
                 R"({"TokenCreate":{"model_tag":"m","prompt":[1],"create_params":{)"
                 R"("stop_sequences":["x"],"max_num_tokens":5,"min_num_tokens":0,)"
                 R"("temperature":0.5,"top_p":1.0,"max_ttft_ms":300000,"tool_uris":[],)"
                 R"("constrained_decoding":null},"adapter_idx":null,"image_patches":[],)"
                 R"("stream_answer":true}})",
                 "0A 01 6D 01 01 01 01 78 01 05 00 00 00 00 3F 00 00 80 3F E0 A7 12 00 00 00 00 "
                 "01"});
  }
  {
    TrainRequest t{"m", {1, 2}, {}, {0.5f, 1.0f}, "ce", std::nullopt, {}, {0, 2}};
    // "w" goes in before "k", and both encodings must list them that way; a map sorted by key
    // would turn them round. Each argument carries its own variant index, 00 for Floats and 03 for
    // Int.
    t.loss_args.insert_or_assign("w", LossArg(FloatArray{{0.5f}}));
    t.loss_args.insert_or_assign("k", LossArg(std::uint32_t{3}));
    g.push_back({"TrainRequest", t,
                 R"({"TrainRequest":{"model_tag":"m","tokens":[1,2],"image_patches":[],)"
                 R"("loss_target":[0.5,1.0],"loss_qualifier":"ce","adapter_idx":null,)"
                 R"("loss_args":{"w":{"Floats":{"data":[0.5]}},"k":{"Int":3}},"cum_lens":[0,2]}})",
                 "0B 01 6D 02 01 02 00 02 00 00 00 3F 00 00 80 3F 02 63 65 00 02 01 77 00 01 00 00 "
                 "00 3F 01 6B 03 03 02 00 02"});
  }
  // Includes a patch with no tokens, which must still appear as the pair [0,[]], and a negative
  // float.
  g.push_back({"TrainTangents",
               TrainTangents{"m", {7}, wire::isize{1}, {{0, ImagePatch()}}, {-1.0f}, {8}},
               R"({"TrainTangents":{"model_tag":"m","prompt":[7],"adapter_idx":1,)"
               R"("image_patches":[[0,[]]],"tangents":[-1.0],"targets":[8]}})",
               "0C 01 6D 01 07 01 02 01 00 00 01 00 00 80 BF 01 08"});
  g.push_back({"DeallocModel", DeallocModelRequest{"m1"}, R"({"DeallocModel":{"model_tag":"m1"}})",
               "0D 02 6D 31"});
  g.push_back({"CloneInf", CloneInfRequest{"a", "b", std::nullopt, wire::isize{0}},
               R"({"CloneInf":{"source_model_tag":"a","target_model_tag":"b",)"
               R"("src_adapter_idx":null,"dst_adapter_idx":0}})",
               "0E 01 61 01 62 00 01 00"});
  // The nested choice between tokens and string adds its own index: 01 for String, then the length
  // and the character.
  g.push_back({"EmbeddingRequest",
               EmbeddingRequest{"m", TokensOrString(std::string("t")), std::nullopt},
               R"({"EmbeddingRequest":{"model_tag":"m","tokens_or_str":{"String":"t"},)"
               R"("adapter_idx":null}})",
               "0F 01 6D 01 01 74 00"});
  // Index 11 hex is 17. Index 16, written 10, belongs to the front requests, whose rows follow
  // further down.
  g.push_back(
      {"EmbedImageRequest",
       EmbedImageRequest{"m", testutil::picture(1, 1, ostrelin_shared::utils::PixelLayout::Rgb8)},
       R"({"EmbedImageRequest":{"model_tag":"m","image":)" + std::string(kPixelJson) + "}}",
       "11 01 6D " + std::string(kPixelHex)});
  g.push_back({"GetLogs", GetLogsRequest{"m"}, R"({"GetLogs":{"model_tag":"m"}})", "12 01 6D"});

  // Front requests about one model.
  auto model = [](std::string inner) { return R"({"FrontRequest":{"ModelReq":)" + inner + "}}"; };
  // Wraps a command without a model tag, the second arm of the front request, which is 10 01 in
  // the compact form where the tagged arm is 10 00. `inner` must be a complete object, as only the
  // two outer braces are closed here.
  auto general = [](std::string inner) {
    return R"({"FrontRequest":{"GeneralReq":)" + inner + "}}";
  };
  // A turn used in more than one row. Its content is a list of variants, so the compact form has
  // the count 01, the index 00 for Text, and then the string.
  const std::string user_a = R"({"role":"user","content":[{"Text":"a"}]})";
  const std::string user_a_hex = "04 75 73 65 72 01 00 01 61";
  // The tokenized turn holds plain numbers, and its two empty lists are written out instead of
  // being skipped, as the closing 00 00 shows.
  const std::string assistant5 =
      R"({"role":"assistant","content":[5],"image_patches":[],"fragment_ranges":[]})";
  const std::string assistant5_hex = "09 61 73 73 69 73 74 61 6E 74 01 05 00 00";
  // Three indexes lead the compact form of a front request: 10 for the command, 00 for the tagged
  // arm, 00 for Tokenize. `into_request` supplies both outer layers.
  g.push_back({"Tokenize", into_request(TokenizeRequest{"m", "hi"}),
               model(R"({"Tokenize":{"model_tag":"m","data":"hi"}})"), "10 00 00 01 6D 02 68 69"});
  g.push_back({"Detokenize", into_request(DetokenizeRequest{"m", {1, 2}}),
               model(R"({"Detokenize":{"model_tag":"m","data":[1,2]}})"),
               "10 00 01 01 6D 02 01 02"});
  g.push_back({"TokenizeThread", into_request(TokenizeThreadRequest{"m", {Turn::user("a")}}),
               model(R"({"TokenizeThread":{"model_tag":"m","turns":[)" + user_a + "]}}"),
               "10 00 02 01 6D 01 " + user_a_hex});
  g.push_back({"GetStats", into_request(GetStatsRequest{"m"}),
               model(R"({"GetStats":{"model_tag":"m"}})"), "10 00 03 01 6D"});
  // A turn and its weight form a pair, which is a two-element array in JSON and adds no bytes of
  // its own in the compact form: the turn ends, then 02 for Normalized and four bytes for 0.5
  // follow.
  g.push_back({"SerializeStringThread",
               into_request(SerializeStringThreadRequest{
                   "m", {{Turn::system("s"), TurnWeight{TurnWeightEnum::Normalized, 0.5f}}}}),
               model(R"({"SerializeStringThread":{"model_tag":"m","turns":[[{"role":"system",)"
                     R"("content":[{"Text":"s"}]},{"flavor":"Normalized","mult":0.5}]]}})"),
               "10 00 04 01 6D 01 06 73 79 73 74 65 6D 01 00 01 73 02 00 00 00 3F"});
  g.push_back(
      {"SerializeTokenizedThread",
       into_request(SerializeTokenizedThreadRequest{
           "m", {{TokenizedTurn::assistant({5}), TurnWeight{TurnWeightEnum::LastToken, 1.0f}}}}),
       model(R"({"SerializeTokenizedThread":{"model_tag":"m","tokenized_turns":[[)" + assistant5 +
             R"(,{"flavor":"LastToken","mult":1.0}]]}})"),
       "10 00 05 01 6D 01 " + assistant5_hex + " 00 00 00 80 3F"});
  // After the parameters come stream and the absent tools, one 00 each.
  g.push_back({"ChatRequest",
               into_request(RecipeChatRequest{"m", {Turn::user("a")}, {}, false, std::nullopt}),
               model(with_params(R"({"ChatRequest":{"model_tag":"m","turns":[)" + user_a +
                                     R"(],"create_params":)",
                                 R"(,"stream":false,"tools":null}})")),
               hex_with_params("10 00 06 01 6D 01 " + user_a_hex, "00 00")});
  g.push_back(
      {"TokenizedChatRequest",
       into_request(RecipeTokenizedChatRequest{"m", {TokenizedTurn::assistant({5})}, {}, true}),
       model(with_params(R"({"TokenizedChatRequest":{"model_tag":"m","turns":[)" + assistant5 +
                             R"(],"create_params":)",
                         R"(,"stream":true}})")),
       hex_with_params("10 00 07 01 6D 01 " + assistant5_hex, "01")});
  g.push_back(
      {"CharToTokenRewards", into_request(CharToTokenRewardsRequest{"m", "ab", {1.0f, 0.0f}}),
       model(R"({"CharToTokenRewards":{"model_tag":"m","text":"ab","char_rewards":[1.0,0.0]}})"),
       "10 00 08 01 6D 02 61 62 02 00 00 80 3F 00 00 00 00"});
  g.push_back({"GetModelInfoRequest", into_request(GetModelInfoRequest{"m"}),
               model(R"({"GetModelInfoRequest":{"model_tag":"m"}})"), "10 00 09 01 6D"});

  // Front requests without a model tag.
  g.push_back({"SpawnedModels", into_request(SpawnedModelsRequest{}),
               general(R"({"SpawnedModels":{}})"), "10 01 00"});
  // The wrapper around the chat request leaves no trace in either encoding; its fields come
  // directly after the variant. The tail reads stream 01, tools present 01, one tool 01, then "t",
  // "d" and an absent schema.
  g.push_back(
      {"ThreadWithTools",
       into_request(ThreadWithToolsRequest{
           RecipeChatRequest{"m", {}, {}, true, std::vector<Tool>{Tool{"t", "d", std::nullopt}}}}),
       general(with_params(R"({"ThreadWithTools":{"model_tag":"m","turns":[],"create_params":)",
                           R"(,"stream":true,"tools":[{"name":"t","description":"d",)"
                           R"("parameters":null}]}})")),
       hex_with_params("10 01 01 01 6D 00", "01 01 01 01 74 01 64 00")});
  // Built layer by layer because `into_request` on a Spawn gives the top-level Spawn command, not
  // this front request.
  g.push_back({"CheckExternalModelConnectivity",
               Request(FrontRequest(FrontRequestWithoutTag(sample_spawn()))),
               general(R"({"CheckExternalModelConnectivity":)" + std::string(kSpawnJson) + "}"),
               "10 01 02 " + std::string(kSpawnHex)});
  return g;
}

}  // namespace

// Writes each row in both encodings, compares it with the golden text, reads it back and compares
// values. It then checks that the table has left no variant out.
TEST(RequestGolden, EveryVariantInBothEncodings) {
  const auto table = goldens();
  // The sizes are the numbers of alternatives in the three variants. They must grow with the
  // variants, because `operator[]` on these vectors does no bounds check and a new last index
  // would write past the end.
  std::vector<bool> request_seen(19), with_tag_seen(10), without_tag_seen(3);
  for (const auto& g : table) {
    // Adds the row's name to each failure message in this iteration.
    SCOPED_TRACE(g.name);
    std::string json;
    ASSERT_TRUE(rq::serialize_json(g.request, json));
    EXPECT_EQ(json, g.json);
    wire::Bytes bytes;
    ASSERT_TRUE(rq::serialize_compact(g.request, bytes));
    EXPECT_EQ(to_hex(bytes), g.compact);

    // Reads back what was just written, so a row with a wrong golden text still gets its round
    // trip checked.
    auto from_json = wire::read_json<rq::Request>(json);
    ASSERT_TRUE(from_json) << from_json.error().text();
    EXPECT_TRUE(*from_json == g.request);
    auto from_compact = wire::read_compact<rq::Request>(bytes, /*exact=*/true);
    ASSERT_TRUE(from_compact) << from_compact.error().text();
    EXPECT_TRUE(*from_compact == g.request);

    request_seen[g.request.index()] = true;
    // Only front requests have a second level to mark. Their value holds one of the two arms at a
    // time, so at most one of the inner branches applies.
    if (const auto* front = std::get_if<rq::FrontRequest>(&g.request.value)) {
      if (const auto* t = std::get_if<rq::FrontRequestWithTag>(&front->value))
        with_tag_seen[t->index()] = true;
      if (const auto* t = std::get_if<rq::FrontRequestWithoutTag>(&front->value))
        without_tag_seen[t->index()] = true;
    }
  }
  // Goes through pointers to the three lists so that one loop can check them without copying.
  for (auto* seen : {&request_seen, &with_tag_seen, &without_tag_seen})
    for (std::size_t i = 0; i < seen->size(); ++i) EXPECT_TRUE((*seen)[i]) << "variant " << i;
}
