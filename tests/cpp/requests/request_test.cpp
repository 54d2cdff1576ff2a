// Commands beyond their golden bytes: declared defaults when reading, nested-enum shapes,
// payload conversions, image failures, and the shortened debug texts.
#include <gtest/gtest.h>

#include <numeric>

#include "ostrelin_shared/requests/request.hpp"
#include "ostrelin_shared/utils/diagnostics.hpp"
#include "test_util.hpp"

namespace rq = ostrelin_shared::requests;
namespace ou = ostrelin_shared::utils;
using testutil::to_hex;

namespace {

// Counts up from 0, so `iota_u32(3)` is 0, 1, 2 and each value equals its position. That makes it
// visible which elements a shortened list has dropped.
std::vector<std::uint32_t> iota_u32(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

}  // namespace

// Reads commands with keys left out. Defaulted and optional fields are filled in, while a missing
// required field must give an error that names it.
TEST(RequestWire, DeclaredDefaultsFillMissingKeys) {
  auto save = wire::read_json<rq::Save>(
      R"({"save_path":"s","model_tag":"m","inference_only":false,"model_key":null,"project":"p"})");
  ASSERT_TRUE(save) << save.error().text();
  EXPECT_EQ(save->draft_target, std::nullopt);
  // The array form may stop before defaulted trailing fields, but not before a plain optional.
  EXPECT_TRUE(wire::read_json<rq::Save>(R"(["s","m",false,null,"p"])"));
  // Stops before model_key, which is optional but has no declared default, so three elements are
  // refused where the five above were enough. The message counts the full struct, 7 elements.
  auto short_save = wire::read_json<rq::Save>(R"(["s","m",false])");
  ASSERT_FALSE(short_save);
  EXPECT_EQ(short_save.error().message, "invalid length 3, expected struct Save with 7 elements");

  // Leaves out both adapter_idx and constrained_segments. In the keyed form even a plain optional
  // may be missing, unlike in the array form.
  auto fwd = wire::read_json<rq::Forward>(
      R"({"model_tag":"m","tokens":[],"image_patches":[],"post_processor":"Score"})");
  ASSERT_TRUE(fwd) << fwd.error().text();
  EXPECT_TRUE(fwd->constrained_segments.empty());
  EXPECT_EQ(fwd->post_processor, rq::PostProcessor::Score);

  // An empty object is enough for the parameters, since each of them has a default.
  auto chat = wire::read_json<rq::RecipeChatRequest>(
      R"({"model_tag":"m","turns":[],"create_params":{},"stream":true})");
  ASSERT_TRUE(chat) << chat.error().text();
  EXPECT_EQ(chat->tools, std::nullopt);

  // eagle3_draft defaults to false; the other plain fields stay required.
  std::string spawn_json = wire::to_json(rq::Spawn{});
  // eagle3_draft is the last key, so cutting at its comma and adding a brace gives a valid object
  // without it.
  const auto cut = spawn_json.find(R"(,"eagle3_draft")");
  auto spawn = wire::read_json<rq::Spawn>(spawn_json.substr(0, cut) + "}");
  ASSERT_TRUE(spawn) << spawn.error().text();
  EXPECT_FALSE(spawn->eagle3_draft);
  // The removed text `"vocab_size":0,` is 15 characters long. `replace` changes `spawn_json`
  // itself and moves what follows, so this step has to come after the one that uses `cut`.
  auto no_vocab =
      wire::read_json<rq::Spawn>(spawn_json.replace(spawn_json.find(R"("vocab_size":0,)"), 15, ""));
  ASSERT_FALSE(no_vocab);
  EXPECT_EQ(no_vocab.error().message, "missing field `vocab_size`");
}

// Checks the four kinds of loss argument in both encodings, and then how unknown names and indexes
// are refused.
TEST(RequestWire, SmallEnumerations) {
  struct Case {
    rq::LossArg arg;
    std::string json;
    std::string compact;
  };
  // The explicit types choose the alternative: 0.5f is a Float and an unsigned 7 an Int. The
  // compact form starts with the index, 00 to 03, and 128 is the smallest number that needs two
  // bytes, 80 01.
  const Case cases[] = {
      {rq::LossArg(rq::FloatArray{{0.5f, 1.0f}}), R"({"Floats":{"data":[0.5,1.0]}})",
       "00 02 00 00 00 3F 00 00 80 3F"},
      {rq::LossArg(rq::IntArray{{1, 128}}), R"({"Ints":{"data":[1,128]}})", "01 02 01 80 01"},
      {rq::LossArg(0.5f), R"({"Float":0.5})", "02 00 00 00 3F"},
      {rq::LossArg(std::uint32_t{7}), R"({"Int":7})", "03 07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::to_json(c.arg), c.json);
    EXPECT_EQ(to_hex(wire::to_compact(c.arg)), c.compact);
    auto back = wire::read_json<rq::LossArg>(c.json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.arg);
  }
  // Covers the Tokens arm, as the golden table has a row only for String.
  EXPECT_EQ(wire::to_json(rq::TokensOrString(std::vector<std::uint32_t>{1, 2})),
            R"({"Tokens":[1,2]})");
  // A float where an Int is expected is refused, not truncated.
  EXPECT_FALSE(wire::read_json<rq::LossArg>(R"({"Int":1.5})"));
  // The error for an unknown name repeats it and lists the accepted ones, so this text changes
  // whenever a signal is added.
  auto sig = wire::read_json<rq::Request>(R"({"Signals":"Reboot"})");
  ASSERT_FALSE(sig);
  EXPECT_EQ(
      sig.error().message,
      "unknown variant `Reboot`, expected one of `Exit`, `SimulateWorkerError`, `DeallocAll`");
  // A variant index beyond the enumeration is the generic compact fault.
  auto bad_index = wire::read_compact<rq::Request>(wire::Bytes{0x13});
  // 0x13 is 19, one past the last command, GetLogs at 18.
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().message, wire::compact_errors::kDeserializeFailed);
}

// Checks where `into_request` puts each payload. These indexes are also the leading bytes of the
// compact form, so reordering the alternatives would change the wire format.
TEST(RequestConversion, PayloadsLandInTheirVariants) {
  const rq::Request tokenize = rq::into_request(rq::TokenizeRequest{"m", "x"});
  const auto& front = std::get<rq::FrontRequest>(tokenize.value);
  EXPECT_EQ(std::get<rq::FrontRequestWithTag>(front.value).index(), 0u);

  const rq::Request tools = rq::into_request(rq::ThreadWithToolsRequest{});
  EXPECT_EQ(
      std::get<rq::FrontRequestWithoutTag>(std::get<rq::FrontRequest>(tools.value).value).index(),
      1u);
  // A Spawn goes to the top-level command at index 5, although a front request can carry one too.
  EXPECT_EQ(rq::into_request(rq::Spawn{}).index(), 5u);
  EXPECT_EQ(rq::into_request(rq::GenerateRequest{}).index(), 9u);
  EXPECT_EQ(rq::into_request(rq::Signals::Exit).index(), 4u);
  EXPECT_EQ(rq::into_request(rq::GetLogsRequest{"m"}).index(), 18u);
}

// An empty image cannot be encoded, and that must fail the whole command in both encodings with
// nothing left in the output.
TEST(RequestWire, ImageThatCannotBeWrittenFailsTheCommand) {
  const rq::Request r = rq::EmbedImageRequest{"m", ou::DecodedImage()};
  std::string json;
  auto j = rq::serialize_json(r, json);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), "Failed writing image to buffer");
  // The model tag comes before the image, so a writer that appended straight to the output would
  // leave part of a command behind.
  EXPECT_TRUE(json.empty());
  wire::Bytes bytes;
  EXPECT_FALSE(rq::serialize_compact(r, bytes));
  EXPECT_TRUE(bytes.empty());

  // Grey images are converted for the wire rather than refused.
  const rq::Request grey = rq::EmbedImageRequest{"m", testutil::picture(2, 2, ou::PixelLayout::L8)};
  // `bytes` is still empty from the failed attempt above, so it can be used again.
  ASSERT_TRUE(rq::serialize_compact(grey, bytes));
  auto back = wire::read_compact<rq::Request>(bytes, true);
  ASSERT_TRUE(back);
  // The layout changes from L8 to Rgba8 on the way, so the value read back is not compared with
  // the original for equality.
  EXPECT_EQ(std::get<rq::EmbedImageRequest>(back->value).image.layout(), ou::PixelLayout::Rgba8);
}

namespace {

// A command whose tool parameter schema nests `levels` schemas through `items`.
wire::Bytes chat_with_nested_schema(std::size_t levels) {
  namespace tools = shared::types::ostrelin::request::tools;
  // Starts with the innermost schema and wraps it from the inside out. The loop begins at 1, so
  // `levels` counts schemas: 3 gives two arrays around one plain schema.
  tools::Schema schema;
  for (std::size_t i = 1; i < levels; ++i) {
    tools::Schema outer;
    outer.tpe = tools::SchemaType::array;
    // The finished inner schema is moved into the box, so adding a level does not copy the levels
    // below it.
    outer.items = wire::Box<tools::Schema>(std::move(schema));
    schema = std::move(outer);
  }
  const rq::Request r = rq::ThreadWithToolsRequest{rq::RecipeChatRequest{
      "m", {}, {}, false, std::vector<tools::Tool>{tools::Tool{"t", "d", std::move(schema)}}}};
  return wire::to_compact(r);
}

}  // namespace

// A peer sets the nesting depth of a command; reading it must end in an error value, never in
// a stack overflow. The deep command is spliced from shallow ones: building and destroying a
// value that deep would itself overflow the stack.
TEST(RequestWire, DeeplyNestedSchemaIsRefused) {
  // Three shallow encodings are enough: the first two show which bytes one more level adds, and
  // the third confirms that further levels add the same bytes again.
  const wire::Bytes one = chat_with_nested_schema(1), two = chat_with_nested_schema(2),
                    three = chat_with_nested_schema(3);
  std::size_t at = 0;
  while (at < one.size() && one[at] == two[at]) ++at;
  // The length difference is the size of one level. Taking that many bytes from the first
  // differing position gives a usable run even if the added bytes begin like those after them: the
  // run is then only rotated, and inserting it there still gives the same sequence.
  const std::size_t level = two.size() - one.size();
  const wire::Bytes step(two.begin() + static_cast<std::ptrdiff_t>(at),
                         two.begin() + static_cast<std::ptrdiff_t>(at + level));
  // Inserts `levels - 1` copies of the run into the one-level command, so memory grows with the
  // byte count and no nested value is ever built.
  auto nested = [&](std::size_t levels) {
    wire::Bytes b(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = 1; i < levels; ++i) b.insert(b.end(), step.begin(), step.end());
    b.insert(b.end(), one.begin() + static_cast<std::ptrdiff_t>(at), one.end());
    return b;
  };
  // Compares the splice with really encoded commands. If a level were not one contiguous run, this
  // would stop the test before the deep input is used.
  ASSERT_EQ(nested(2), two);
  ASSERT_EQ(nested(3), three);

  // About 50,000 levels, half a megabyte.
  const wire::Bytes deep = nested(50'000);
  // Guards the test itself: with too short a run, the deep input would not be nested as intended.
  EXPECT_GT(deep.size(), 400'000u);
  auto r = wire::read_compact<rq::Request>(deep, true);
  ASSERT_FALSE(r);
  // The error must be the depth limit and not the generic fault, which would mean that the input
  // was merely malformed.
  EXPECT_EQ(r.error().message, wire::compact_errors::kDepthLimit);
  // A schema of ordinary depth still reads.
  auto ok = wire::read_compact<rq::Request>(nested(20), true);
  ASSERT_TRUE(ok) << ok.error().text();
  // Encoding the value again shows that all 20 levels were read and none was cut off.
  EXPECT_EQ(wire::to_compact(*ok), nested(20));
}

// Covers the limits of the shortening helpers: lists of up to ten elements are shown in full, and
// longer ones as the first five and the last five with the length added.
TEST(Diagnostics, ShortenedLists) {
  EXPECT_EQ(ou::format_int_vec({}), "[]");
  EXPECT_EQ(ou::format_int_vec(iota_u32(10)), "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]");
  // With eleven elements just the middle one, 5, is left out.
  EXPECT_EQ(ou::format_int_vec(iota_u32(11)), "[0, 1, 2, 3, 4, ..., 6, 7, 8, 9, 10] (len=11)");
  const std::vector<float> two{0.5f, 1.0f};
  EXPECT_EQ(ou::format_float_vec(two), "[0.500, 1.000]");
  std::vector<float> twelve(12, -1.25f);
  // A different last value shows that the tail really comes from the end of the list. Floats get
  // three decimals.
  twelve[11] = 12.0f;
  EXPECT_EQ(ou::format_float_vec(twelve),
            "[-1.250, -1.250, -1.250, -1.250, -1.250, ..., -1.250, -1.250, -1.250, -1.250, "
            "12.000] (len=12)");
  // The debug text of a float array has no length suffix, whereas the integer array below keeps
  // it.
  EXPECT_EQ(wire::debug_text(rq::FloatArray{twelve}),
            "FloatArray([-1.250, -1.250, -1.250, -1.250, -1.250, ..., -1.250, -1.250, -1.250, "
            "-1.250, 12.000])");
  EXPECT_EQ(wire::debug_text(rq::IntArray{iota_u32(11)}),
            "IntArray([0, 1, 2, 3, 4, ..., 6, 7, 8, 9, 10] (len=11))");

  const std::string ascii150(150, 'a');
  EXPECT_EQ(ou::truncate_string(ascii150, 100), std::string(100, 'a') + "... (150 chars)");
  EXPECT_EQ(ou::truncate_string(std::string(100, 'a'), 100), std::string(100, 'a'));
  // The two-byte character takes up bytes 99 and 100, so a cut at 100 would split it. The cut
  // moves back to 99, and the number given as chars is the byte length, 101.
  const std::string straddle = std::string(99, 'b') + "\xC3\xA9";  // 101 bytes
  EXPECT_EQ(ou::truncate_string(straddle, 100), std::string(99, 'b') + "... (101 chars)");
}

// Pins the debug texts, in which long lists and strings are shortened and images are reduced to a
// count or a size.
TEST(RequestDebug, CommandTexts) {
  // Only the number of patches appears in the text, not their contents, and the segment from 0 to
  // 3 is shown as the range 0..3.
  rq::Forward f{"m",
                iota_u32(3000),
                {{1, rq::ImagePatch({1, 2})}, {9, rq::ImagePatch({3})}},
                rq::PostProcessor::Logits,
                std::nullopt,
                {{{0, 3}, rq::ConstrainedDecoding{"{}", "json"}}}};
  EXPECT_EQ(wire::debug_text(f),
            "Forward { model_tag: \"m\", tokens: [0, 1, 2, 3, 4, ..., 2995, 2996, 2997, 2998, "
            "2999] (len=3000), image_patches: 2 image patches, post_processor: Logits, "
            "adapter_idx: None, constrained_segments: [(0..3, ConstrainedDecoding { schema: "
            "\"{}\", format: \"json\" })] }");

  // The 150 characters are cut at 100. The shortened field has no quotes around it, while the
  // model tag next to it does.
  EXPECT_EQ(wire::debug_text(rq::into_request(rq::TokenizeRequest{"m", std::string(150, 'x')})),
            "FrontRequest(ModelReq(Tokenize(TokenizeRequest { model_tag: \"m\", data: " +
                std::string(100, 'x') + "... (150 chars) })))");
  EXPECT_EQ(wire::debug_text(rq::Request(rq::DeallocModelRequest{"m1"})),
            "DeallocModel(DeallocModelRequest { model_tag: \"m1\" })");
  // The inner quote is printed as it is, without an escape, because this variant also shows its
  // string unquoted.
  EXPECT_EQ(wire::debug_text(rq::EmbeddingRequest{"m", rq::TokensOrString(std::string("a\"b")),
                                                  wire::isize{-2}}),
            "EmbeddingRequest { model_tag: \"m\", tokens_or_str: String(a\"b), adapter_idx: "
            "Some(-2) }");
  EXPECT_EQ(wire::debug_text(rq::TokensOrString(iota_u32(2))), "Tokens([0, 1])");

  rq::TrainRequest t{"m", iota_u32(2), {}, {0.5f}, "ce", std::nullopt, {}, {0, 2}};
  // "w" is inserted before "n" and must be printed first; sorted keys would give the other order.
  t.loss_args.insert_or_assign("w", rq::LossArg(rq::FloatArray{{0.25f}}));
  t.loss_args.insert_or_assign("n", rq::LossArg(std::uint32_t{3}));
  EXPECT_EQ(wire::debug_text(t),
            "TrainRequest { model_tag: \"m\", tokens: [0, 1], image_patches: 0 image patches, "
            "loss_target: [0.500], loss_qualifier: \"ce\", adapter_idx: None, loss_args: {\"w\": "
            "Floats(FloatArray([0.250])), \"n\": Int(3)}, cum_lens: [0, 2] }");

  // An adapter index of 0 must show as Some(0), distinct from the None of an unset one.
  const rq::TrainTangents tt{"m", {1}, wire::isize{0}, {}, {1.0f}, {2}};
  EXPECT_EQ(wire::debug_text(tt),
            "TrainTangents { model_tag: \"m\", prompt: [1], adapter_idx: Some(0), image_patches: "
            "0 image patches, tangents: [1.000], targets: [2] }");

  const rq::ThreadWithToolsRequest twt{rq::RecipeChatRequest{"m", {}, {}, false, std::nullopt}};
  const std::string twt_text = wire::debug_text(twt);
  // Only the start and the end are compared, which leaves the text of the generation parameters
  // open.
  EXPECT_TRUE(twt_text.starts_with(
      "ThreadWithToolsRequest(RecipeChatRequest { model_tag: \"m\", turns: [], create_params: "
      "GenerateParameters { "))
      << twt_text;
  EXPECT_TRUE(twt_text.ends_with(", stream: false, tools: None })")) << twt_text;

  // These rewards are printed as 1.0 and 0.5, not with the three decimals used for loss targets
  // and tangents.
  const rq::CharToTokenRewardsRequest c{"m", "ab", {1.0f, 0.5f}};
  EXPECT_EQ(
      wire::debug_text(c),
      "CharToTokenRewardsRequest { model_tag: \"m\", text: \"ab\", char_rewards: [1.0, 0.5] }");
  EXPECT_EQ(wire::debug_text(rq::Request(rq::Signals::DeallocAll)), "Signals(DeallocAll)");
  // The image is summed up by its size and layout, so no pixel data gets into the text.
  EXPECT_EQ(
      wire::debug_text(rq::EmbedImageRequest{"m", testutil::picture(2, 3, ou::PixelLayout::Rgb8)}),
      "EmbedImageRequest { model_tag: \"m\", image: DecodedImage(2x3 Rgb8) }");
}
