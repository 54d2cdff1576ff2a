// Reading worker replies in both encodings: the canonical forms, the tolerated JSON forms,
// every fault kind with its exact text, and round trips of every Response variant.
#include <gtest/gtest.h>

#include <cmath>
#include <span>

#include "ostrelin_shared/responses/response.hpp"
#include "support/hex.hpp"

namespace {

using namespace ostrelin_shared::responses;
using wire::Bytes;
namespace ce = wire::compact_errors;

using test_support::from_hex;

// Takes the bytes by value and appends the text as it stands. No length is added, so the hex part
// must already end with the right length byte, such as 0F for the 15 bytes of "model not found".
Bytes concat(Bytes a, std::string_view text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}

// Dereferences the parse result without a check, so it is for well-formed literals only.
wire::Uuid uuid(const char* text) {
  return *wire::parse_uuid(text);
}

WorkerReply ok(Response r) {
  return WorkerReply::ok(std::move(r));
}

// The reference points into the reply, which must outlive it. A failed EXPECT does not stop the
// function, and an Err reply has a null response, so callers must pass an Ok reply.
const Response& response_of(const WorkerReply& reply) {
  EXPECT_TRUE(reply.is_ok());
  return *reply.response();
}

// ---------------------------------------------------------------------------------------------
// Canonical and tolerated forms

struct ReadCase {
  const char* name;
  std::vector<const char*> json;  // every text reads as `expected`
  // Checked in both directions: these bytes must read as `expected`, and `expected` must be
  // written as exactly these bytes. The JSON texts are only read.
  Bytes compact;                  // empty: no compact form checked
  WorkerReply expected;
};

std::vector<ReadCase> read_cases() {
  std::vector<ReadCase> cases;
  // The compact bytes are nested indexes: 00 is the envelope's Ok, 05 the Result variant, 00 the
  // unit result's Ok. In JSON a variant without a payload may be a bare string or an object
  // holding null.
  cases.push_back({"unit result ok",
                   {R"({"Ok":{"Result":"Ok"}})", R"({"Ok":{"Result":{"Ok":null}}})",
                    " {\n \"Ok\" : { \"Result\" : \"Ok\" } } "},
                   from_hex("00 05 00"),
                   ok(UnitResult::ok())});
  cases.push_back({"worker error text",
                   {R"({"Err":"model not found"})"},
                   concat(from_hex("01 0F"), "model not found"),
                   WorkerReply::err("model not found")});
  // After the indexes 00 05 01 come three lists, each led by its count. The status 500 is the
  // varint F4 03: 0x74 is 116, plus 3 times 128. A record may also come as a JSON array, with its
  // values in field order.
  cases.push_back({"unit result error",
                   {R"({"Ok":{"Result":{"Error":{"msg":["boom"],"status":[500],"rank":[0]}}}})",
                    R"({"Ok":{"Result":{"Error":[["boom"],[500],[0]]}}})"},
                   from_hex("00 05 01 01 04 62 6F 6F 6D 01 F4 03 01 00"),
                   ok(UnitResult(WorkerError{{"boom"}, {500}, {0}}))});
  // Objects are matched by key, so their order is free, while the array and the compact form
  // depend on field order: 03, 0A and the unit's index 00.
  cases.push_back({"progress",
                   {R"({"Ok":{"Progress":{"current":3,"total":10,"unit":"Elements"}}})",
                    R"({"Ok":{"Progress":{"unit":{"Elements":null},"total":10,"current":3}}})",
                    R"({"Ok":{"Progress":[3,10,"Elements"]}})"},
                   from_hex("00 02 03 0A 00"),
                   ok(ProgressResponse{3, 10, Unit::Elements})});
  cases.push_back(
      {"stats are named Stats",
       {R"({"Ok":{"Stats":{"num_output_tokens":1,"num_input_tokens":2,"num_trained_tokens":0}}})"},
       from_hex("00 0C 01 02 00"),
       ok(StatResponse{1, 2, 0})});
  {
    GenerateResponse g;
    g.fragments = {GenerateResponseFragment::text("hi")};
    g.raw_completion = "hi";
    g.finish_reason = FinishReason::length;
    // The bytes after 00 03 are one fragment (01) of kind Text (00) with two letters, the raw
    // completion "hi", finish reason index 01, then a 00 tag each for the absent usage, uuid and
    // timings. In JSON those three keys may simply be missing.
    cases.push_back({"generate response without optional keys",
                     {R"({"Ok":{"CreateResponse":{"fragments":[{"Text":"hi"}],)"
                      R"("raw_completion":"hi","finish_reason":"length"}}})"},
                     from_hex("00 03 01 00 02 68 69 02 68 69 01 00 00 00"),
                     ok(g)});
  }
  // The ranges are the last field, so the object may omit the key and the array may stop after
  // three values; both give an empty list. The empty compact value makes the loop skip that half
  // of the check.
  cases.push_back({"serialized thread without fragment ranges",
                   {R"({"Ok":{"SerializedThread":{"tokens":[1,2],"weights":[0.0,1.0],)"
                    R"("image_patches":[]}}})",
                    R"({"Ok":{"SerializedThread":[[1,2],[0.0,1.0],[]]}})"},
                   {},
                   ok(SerializedThread{{1, 2}, {0.0f, 1.0f}, {}, {}})});
  // Null, a missing key and an array holding null all mean no caches. An array without the slot is
  // different: JsonFaults expects `[]` to fail with a length of 0.
  cases.push_back({"spawn response without caches",
                   {R"({"Ok":{"SpawnResponse":{"kv_caches":null}}})",
                    R"({"Ok":{"SpawnResponse":{}}})", R"({"Ok":{"SpawnResponse":[null]}})"},
                   from_hex("00 06 00"),
                   ok(SpawnResponse{})});
  // The two 01 bytes are different things: the first says the optional list is present, the second
  // that it has one entry. The last 05 is -3 in zigzag form, where a negative n becomes -2n - 1.
  cases.push_back({"spawn response with one cache",
                   {R"({"Ok":{"SpawnResponse":{"kv_caches":[["cache",-3]]}}})"},
                   from_hex("00 06 01 01 05 63 61 63 68 65 05"),
                   ok(SpawnResponse{{{{"cache", -3}}}})});
  // A skipped value can be of any depth, so the reader has to step over the nested object and
  // array whole to find the next key.
  cases.push_back(
      {"unknown keys are skipped",
       {R"({"Ok":{"ModelInfoResponse":{"scalar_head":true,"extra":1}}})",
        R"({"Ok":{"ModelInfoResponse":{"x":{"y":[1,{"z":null}]},"scalar_head":true}}})"},
       from_hex("00 10 01"),
       ok(ModelInfoResponse{true})});
  // The largest 64-bit value needs the longest varint, ten bytes: nine FF bytes carry 63 bits and
  // the final 01 carries the last one. In JSON it must be read as an integer, since a double could
  // not hold it exactly.
  cases.push_back(
      {"command completed",
       {R"({"Ok":{"CommandCompleted":{"model_tag":"m","dp_rank":18446744073709551615}}})",
        R"({"Ok":{"CommandCompleted":["m",18446744073709551615]}})"},
       from_hex("00 09 01 6D FF FF FF FF FF FF FF FF FF 01"),
       ok(CommandCompleted{"m", UINT64_MAX})});
  cases.push_back({"escaped error text",
                   {R"({"Err":"a\"b\\c\u00e9\ud83d\ude00"})"},
                   concat(from_hex("01 0B"), "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80"),
                   WorkerReply::err("a\"b\\c\xC3\xA9\xF0\x9F\x98\x80")});
  return cases;
}

TEST(ReplyReader, ReadsCanonicalAndToleratedForms) {
  for (const auto& c : read_cases()) {
    for (const char* text : c.json) {
      auto r = wire::read_json<WorkerReply>(text);
      // ASSERT, because the next line dereferences the result; the message carries the reader's
      // own fault text.
      ASSERT_TRUE(r) << c.name << ": " << text << ": " << r.error().text();
      EXPECT_EQ(*r, c.expected) << c.name << ": " << text;
    }
    if (c.compact.empty()) continue;
    auto r = wire::read_compact<WorkerReply>(c.compact, /*exact=*/true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.name;
    EXPECT_EQ(wire::to_compact(c.expected), c.compact) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// JSON faults: one text each, with the position

TEST(ReplyReader, JsonFaults) {
  // The column is part of the expected text, so editing an input means recounting it. It counts
  // from 1 and often marks the last character read: `"Nope"` fails at 6, its closing quote. A
  // missing field is known only once the object ends, so the Progress case without `unit` reports
  // column 42, the record's closing brace.
  const std::pair<const char*, const char*> cases[] = {
      // Envelope.
      {R"("Ok")", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
      {R"("Nope")", "unknown variant `Nope`, expected `Ok` or `Err` at line 1 column 6"},
      {R"({"ok":"x"})", "unknown variant `ok`, expected `Ok` or `Err` at line 1 column 5"},
      {R"([1])", "expected value at line 1 column 1"},
      {R"(null)", "expected value at line 1 column 1"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Err":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"Ok":{"IntArray":[1,2]},"x":1})", "expected value at line 1 column 24"},
      {R"({"Ok":{"IntArray":[1,2]})", "EOF while parsing an object at line 1 column 24"},
      {R"({"Ok" {})", "expected `:` at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"Ok":{"IntArray":[1,2]}} x)", "trailing characters at line 1 column 27"},
      // Response names.
      {R"({"Ok":{"StatResponse":{}}})",
       "unknown variant `StatResponse`, expected one of `IntArray`, `FloatArray`, `Progress`, "
       "`CreateResponse`, `StringResponse`, `Result`, `SpawnResponse`, `CriticalError`, "
       "`TokenCreateResponse`, `CommandCompleted`, `InferenceResponse`, `ActiveModels`, `Stats`, "
       "`TokenizedTurns`, `SerializedThread`, `ImageEmbedResponse`, `ModelInfoResponse`, "
       "`SaveResponse`, `Turns` at line 1 column 21"},
      {R"({"Ok":"Stats"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 13"},
      {R"({"Ok":"CommandCompleted"})",
       "invalid type: unit variant, expected struct variant at line 1 column 24"},
      {R"({"Ok":{"CommandCompleted":["m"]}})",
       "invalid length 1, expected struct variant Response::CommandCompleted with 2 elements at "
       "line 1 column 31"},
      {R"({"Ok":{"CommandCompleted":5}})",
       "invalid type: integer `5`, expected struct variant Response::CommandCompleted at line 1 "
       "column 27"},
      // Records.
      {R"({"Ok":{"Progress":{"current":3,"total":10}}})",
       "missing field `unit` at line 1 column 42"},
      {R"({"Ok":{"Progress":{"current":3,"total":10,"unit":"elements"}}})",
       "unknown variant `elements`, expected `Elements` at line 1 column 59"},
      {R"({"Ok":{"TokenCreateResponse":{"data":[],"parsed_completion":"","finish_reason":"stop"}}})",
       "missing field `timings` at line 1 column 86"},
      {R"({"Ok":{"ModelInfoResponse":{"Scalar_head":true}}})",
       "missing field `scalar_head` at line 1 column 47"},
      {R"({"Ok":{"ModelInfoResponse":{"scalar_head":true,"scalar_head":false}}})",
       "duplicate field `scalar_head` at line 1 column 60"},
      {R"({"Ok":{"ModelInfoResponse":5}})",
       "invalid type: integer `5`, expected struct ModelInfoResponse at line 1 column 28"},
      {R"({"Ok":{"ModelInfoResponse":{"scalar_head":null}}})",
       "invalid type: null, expected a boolean at line 1 column 46"},
      {R"({"Ok":{"SaveResponse":[]}})",
       "invalid length 0, expected struct SaveResponse with 1 element at line 1 column 24"},
      {R"({"Ok":{"SpawnResponse":[]}})",
       "invalid length 0, expected struct SpawnResponse with 1 element at line 1 column 25"},
      {R"({"Ok":{"Stats":[1,2]}})",
       "invalid length 2, expected struct StatResponse with 3 elements at line 1 column 20"},
      {R"({"Ok":{"SerializedThread":[[1],[0.5],[]]}})", nullptr},  // three elements read
      {R"({"Ok":{"SerializedThread":[[1],[0.5]]}})",
       "invalid length 2, expected struct SerializedThread with 4 elements at line 1 column 37"},
      {R"({"Ok":{"SerializedThread":[[1],[0.5],[],[],1]}})",
       "trailing characters at line 1 column 44"},
      {R"({"Ok":{"Result":"Error"}})",
       "invalid type: unit variant, expected newtype variant at line 1 column 23"},
      {R"({"Ok":{"Result":"Fine"}})",
       "unknown variant `Fine`, expected `Ok` or `Error` at line 1 column 22"},
      {R"({"Ok":{"Result":{"Error":{"msg":[],"status":[]}}}})",
       "missing field `rank` at line 1 column 47"},
      {R"({"Ok":{"Result":{"Error":"x"}}})",
       "invalid type: string \"x\", expected struct WorkerError at line 1 column 28"},
      {R"({"Ok":{"CreateResponse":{"fragments":[{"Image":"x"}]}}})",
       "unknown variant `Image`, expected one of `Text`, `Reasoning`, `FunctionCall` at line 1 "
       "column 46"},
      {R"({"Ok":{"CreateResponse":{"fragments":[{5:"x"}]}}})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 40"},
      {R"({"Ok":{"CreateResponse":{"fragments":[{"FunctionCall":["c","n"]}]}}})",
       "invalid length 2, expected struct FunctionCallData with 3 elements at line 1 column 63"},
      // Numbers.
      {R"({"Ok":{"FloatArray":[0.5,null]}})",
       "invalid type: null, expected f32 at line 1 column 29"},
      {R"({"Ok":{"IntArray":[-1]}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"Ok":{"IntArray":[4294967296]}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"Ok":{"IntArray":[1.0]}})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 22"},
      {R"({"Ok":{"Stats":[1,2,-3]}})",
       "invalid value: integer `-3`, expected usize at line 1 column 22"},
      {R"({"Ok":{"SpawnResponse":{"kv_caches":[["a",2147483648]]}}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 52"},
      {R"({"Ok":{"CreateResponse":{"fragments":[],"raw_completion":"","finish_reason":"stop",)"
       R"("uuid":"abc"}}})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at "
       "line 1 column 95"},
  };
  for (auto [text, message] : cases) {
    auto r = wire::read_json<WorkerReply>(text);
    // A null message marks a text that must be read successfully. It sits among the faults to show
    // the boundary: a thread of three elements is accepted, one of two is not.
    if (!message) {
      EXPECT_TRUE(r) << text << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), message) << text;
  }
}

// The envelope reader stops right after the envelope: the frame around it is the caller's.
TEST(ReplyReader, ReadsOnlyTheEnvelope) {
  const std::string frame = R"({"reply":{"Ok":{"IntArray":[7]}} ,"seq":3})";
  // The nine characters skipped are `{"reply":`, so the reader starts on the envelope's brace. The
  // view points into `frame`, which therefore has to be a named string that outlives the reader.
  wire::JsonReader r(std::string_view(frame).substr(9));
  WorkerReply reply;
  // Calls the codec directly instead of wire::read_json, which would report what follows the
  // envelope as trailing characters.
  ASSERT_TRUE(wire::Codec<WorkerReply>::read_json(r, reply));
  EXPECT_EQ(r.peek(), ',');
  EXPECT_EQ(reply, ok(std::vector<std::uint32_t>{7}));

  // The envelope takes four bytes: Ok, IntArray, a count of 1 and the value 7. The 2A and 2B
  // behind it belong to the caller and must still be unread.
  const Bytes bytes = from_hex("00 00 01 07 2A 2B");
  wire::CompactReader c(bytes.data(), bytes.size());
  ASSERT_TRUE(wire::Codec<WorkerReply>::read_compact(c, reply));
  EXPECT_EQ(c.remaining(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Compact faults: fixed texts, no position

TEST(ReplyReader, CompactFaults) {
  // The fault depends on which rule breaks first. In 80 80 80 80 10 the last byte contributes
  // 2^32, one more than an index can hold, so the varint is bad; 13 is a good varint for 19, but
  // the variants end at 18. C3 announces a two-byte character and 28 cannot continue it.
  const std::pair<const char*, const char*> cases[] = {
      {"", ce::kEndOfBuffer},
      {"02", ce::kDeserializeFailed},              // envelope index 2
      {"00 13", ce::kDeserializeFailed},           // Response index 19
      {"00 80 80 80 80 10", ce::kBadVarint},       // index varint past u32
      {"80 80 80 80 80 00", ce::kBadVarint},       // envelope index never ends within 5 bytes
      {"00 10 02", ce::kBadBool},                  // scalar_head byte 2
      {"00 06 02", ce::kBadOptionTag},             // kv_caches tag 2
      {"00 02 03 0A 01", ce::kDeserializeFailed},  // progress unit index 1
      {"00 05 02", ce::kDeserializeFailed},        // UnitResult index 2
      {"00 03 01 03", ce::kDeserializeFailed},     // fragment index 3
      {"01 02 C3 28", ce::kBadUtf8},
      {"01 05 61 62", ce::kEndOfBuffer},        // text shorter than its length
      {"00 01 02 00 00 80", ce::kEndOfBuffer},  // second f32 missing
      {"00 02 03 0A", ce::kEndOfBuffer},
      {"00 03 00 00 00 00 01 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       ce::kDeserializeFailed},                          // uuid length 15
      {"00 03 00 00 00 00 01 10 00", ce::kEndOfBuffer},  // uuid cut short
      {"00 11", ce::kEndOfBuffer},
  };
  for (auto [bytes, message] : cases) {
    auto r = wire::read_compact<WorkerReply>(from_hex(bytes));
    ASSERT_FALSE(r) << bytes;
    // Compares the whole text with the bare constant, so a position added to compact faults would
    // fail here.
    EXPECT_EQ(r.error().text(), message) << bytes;
  }
}

TEST(ReplyReader, NonFiniteFloatsTravelOnlyInCompactForm) {
  // Two little-endian floats after the count: 7FC00000 is a NaN and 7F800000 is positive infinity.
  const Bytes bytes = from_hex("00 01 02 00 00 C0 7F 00 00 80 7F");
  auto r = wire::read_compact<WorkerReply>(bytes);
  ASSERT_TRUE(r) << r.error().text();
  // Refers into `r`, which stays alive to the end of the test. The get_if result is not checked,
  // so the bytes above must keep variant index 01.
  const auto& floats = *std::get_if<Response::kFloatArray>(&response_of(*r).value);
  ASSERT_EQ(floats.size(), 2u);
  // A NaN is not equal even to itself, so the values are classified one by one instead of
  // comparing whole replies.
  EXPECT_TRUE(std::isnan(floats[0]));
  EXPECT_TRUE(std::isinf(floats[1]));
  // JSON writes them as null, which no f32 reads back.
  const std::string json = wire::to_json(*r);
  EXPECT_EQ(json, R"({"Ok":{"FloatArray":[null,null]}})");
  EXPECT_FALSE(wire::read_json<WorkerReply>(json));
}

// ---------------------------------------------------------------------------------------------
// Every variant both ways: what the simulator writes, the client reads unchanged

std::vector<Response> one_of_each() {
  using ostrelin_shared::requests::ImagePatch;
  shared::types::ostrelin::Timings timings;
  timings.ttft_from_creation = {0, 250'000'000};
  // One second and five nanoseconds: the smallest digits must survive both encodings, so rounding
  // to a coarser unit would show as a difference.
  timings.tbt = wire::Duration{1, 5};
  timings.spec_dec_acceptance_rate = 0.75f;
  GenerateResponse gen;
  gen.fragments = {GenerateResponseFragment::reasoning("r"), GenerateResponseFragment::text("t"),
                   GenerateResponseFragment::function_call({"c1", "f", "{\"a\":1}"})};
  gen.raw_completion = "raw";
  gen.finish_reason = FinishReason::timeout;
  gen.usage = Usage{5, 7, uuid("67e55044-10b1-426f-9247-bb680e5fe0c8")};
  gen.uuid = uuid("00000000-0000-0000-0000-000000000001");
  gen.timings = timings;
  // The token ids are chosen by varint length: 1 takes one byte, 200 two and 70000 three. The
  // prefix loop of the round-trip test therefore also cuts inside a number.
  TokenCreateResponse tc{{1, 200, 70000}, "{}",
                         timings,         FinishReason::running,
                         std::nullopt,    uuid("ffffffff-ffff-ffff-ffff-ffffffffffff")};
  TokenizedTurn tt{"assistant", {4, 5}, {{1, ImagePatch(Bytes{1, 2, 3})}}, {{0, 2}}};
  // The patch of 300 bytes needs a two-byte length, and the second list of ranges is empty, so an
  // empty inner list must stay distinct from a missing one.
  SerializedThread st{
      {1, 2, 3}, {0.0f, -1.5f, 3e20f}, {{2, ImagePatch(Bytes(300, 9))}}, {{{0, 1}, {1, 3}}, {}}};
  // The order is the order of the wire indexes, because the round-trip test compares each position
  // with kind(). A new variant belongs at the position of its index, and the expected count of 19
  // changes with it.
  return {
      std::vector<std::uint32_t>{0, 1, UINT32_MAX},
      std::vector<float>{0.5f, -0.0f, 1e-7f},
      ProgressResponse{1, 2, Unit::Elements},
      gen,
      std::string("logs\n\ttab"),
      UnitResult(WorkerError{{"a", "b"}, {1, 2}, {0, 1}}),
      SpawnResponse{{{{"k", INT32_MIN}, {"v", INT32_MAX}}}},
      CriticalError{"oom"},
      tc,
      CommandCompleted{"m", 4},
      InferenceResponse{"m", 1, 2, std::vector<float>{0.25f}},
      ActiveModelsResponse{{"a", "b"}},
      StatResponse{UINT64_MAX, 0, 9},
      std::vector<TokenizedTurn>{tt, TokenizedTurn{}},
      st,
      EmbedImageResponse{{1, 2}, {ImagePatch(Bytes{7}), ImagePatch(Bytes{})}},
      ModelInfoResponse{false},
      SaveResponse{"key"},
      std::vector<Turn>{Turn::user("hi"), Turn{"assistant", {}}},
  };
}

TEST(ReplyReader, EveryVariantRoundTripsInBothEncodings) {
  const auto all = one_of_each();
  ASSERT_EQ(all.size(), 19u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Ties the position in the list to the variant's index, so a payload that converted to the
    // wrong variant is caught before any encoding is tried.
    EXPECT_EQ(all[i].kind(), i);
    const WorkerReply reply = ok(all[i]);
    const std::string json = wire::to_json(reply);
    auto j = wire::read_json<WorkerReply>(json);
    ASSERT_TRUE(j) << json << ": " << j.error().text();
    EXPECT_EQ(*j, reply) << json;
    const Bytes bytes = wire::to_compact(reply);
    auto c = wire::read_compact<WorkerReply>(bytes, /*exact=*/true);
    ASSERT_TRUE(c) << i << ": " << c.error().text();
    EXPECT_EQ(*c, reply) << i;
    // Every proper prefix of the bytes ends early.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // The lengths run from 0 to one byte short of the whole. Each must fail because a reply's
      // lists, texts and options announce what follows, so no shorter prefix is a complete reply.
      auto cut = wire::read_compact<WorkerReply>(std::span(bytes.data(), n));
      ASSERT_FALSE(cut) << i << " cut at " << n;
      // The kind of fault matters as well: a varint or text cut in the middle has to be reported
      // as missing input, not as malformed data.
      EXPECT_EQ(cut.error().message, ce::kEndOfBuffer) << i << " cut at " << n;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Conversions and the two operations on replies

TEST(ReplyPayloads, ConversionYieldsThePayloadOrGivesTheReplyBack) {
  auto floats = try_into<std::vector<float>>(Response(std::vector<float>{0.5f}));
  ASSERT_TRUE(floats);
  EXPECT_EQ(*floats, std::vector<float>{0.5f});

  auto unit = try_into<UnitResult>(Response(UnitResult::ok()));
  ASSERT_TRUE(unit);
  EXPECT_TRUE(unit->is_ok());

  // On a mismatch the error slot holds the original reply, so a caller can still report what
  // arrived instead of losing it.
  auto wrong = try_into<std::vector<float>>(Response(std::string("text")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), Response(std::string("text")));

  // A list of integers is not a list of floats, nor a list of turns.
  EXPECT_FALSE(try_into<std::vector<float>>(Response(std::vector<std::uint32_t>{1})));
  // Both lists are empty and would look alike by content; the stored variant alone decides, so the
  // conversion must fail.
  EXPECT_FALSE(try_into<std::vector<Turn>>(Response(std::vector<TokenizedTurn>{})));
  auto turns = try_into<std::vector<Turn>>(Response(std::vector<Turn>{Turn::user("x")}));
  ASSERT_TRUE(turns);
  EXPECT_EQ(turns->size(), 1u);
}

TEST(ReplyPayloads, GenerateResponseText) {
  GenerateResponse g;
  EXPECT_EQ(g.text(), "");
  // Reasoning is not part of the answer text: with no text fragment at all the result is empty,
  // not the reasoning.
  g.fragments = {GenerateResponseFragment::reasoning("think")};
  EXPECT_EQ(g.text(), "");
  g.fragments = {GenerateResponseFragment::reasoning("think"),
                 GenerateResponseFragment::text("Hello"),
                 GenerateResponseFragment::function_call({"c", "f", "{}"}),
                 GenerateResponseFragment::text(" world")};
  // The text fragments are joined in order with nothing put between them, and the function call in
  // the middle leaves no trace; the space comes from " world" itself.
  EXPECT_EQ(g.text(), "Hello world");
}

TEST(ReplyPayloads, SerializedThreadIntoParts) {
  using ostrelin_shared::requests::ImagePatch;
  ImagePatch patch(Bytes(64, 3));
  SerializedThread st{{1, 2, 3}, {0.5f}, {{12, patch}}, {{{0, 3}}}};
  // Noted before the move, to be compared afterwards: a vector that is moved keeps its buffer,
  // while a copy would have a new address.
  const auto* weights_data = st.weights.data();
  // The parts come back as tokens, patches, weights, which is not the field order of the struct
  // (tokens, weights, patches, ranges). The fragment ranges are not handed out.
  auto [tokens, patches, weights] = std::move(st).into_parts();
  EXPECT_EQ(tokens, (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].first, 12u);
  // The patch was copied on its way into the thread, yet it still refers to the same bytes as the
  // local one, so copying a patch does not duplicate its data.
  EXPECT_TRUE(patches[0].second.shares_bytes_with(patch));
  EXPECT_EQ(weights, std::vector<float>{0.5f});
  EXPECT_EQ(weights.data(), weights_data);  // moved, not copied

  // Here the thread is a temporary that is gone after this statement, so the parts must own their
  // data for the checks below to be valid.
  auto [t2, p2, w2] = SerializedThread{{9}, {}, {}, {}}.into_parts();
  EXPECT_EQ(t2, std::vector<std::uint32_t>{9});
  EXPECT_TRUE(p2.empty());
  EXPECT_TRUE(w2.empty());
}

TEST(ReplyPayloads, EnvelopeAccessors) {
  const auto err = WorkerReply::err("boom");
  EXPECT_FALSE(err.is_ok());
  // Each accessor returns a pointer, null when the envelope holds the other side, so it can be
  // tested instead of calling is_ok() first.
  EXPECT_EQ(err.response(), nullptr);
  EXPECT_EQ(*err.error(), "boom");
  // Success has two levels: the envelope is Ok because the worker replied, while the unit result
  // inside reports a failure. Checking only the envelope would miss it.
  const auto fine = ok(UnitResult(WorkerError{{"m"}, {1}, {0}}));
  ASSERT_TRUE(fine.is_ok());
  const auto* unit = std::get_if<Response::kResult>(&fine.response()->value);
  ASSERT_NE(unit, nullptr);
  EXPECT_FALSE(unit->is_ok());
  EXPECT_EQ(unit->error()->msg, std::vector<std::string>{"m"});
}

}  // namespace
