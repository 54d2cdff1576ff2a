// Generation, tool, usage and timing records: defaults, wire forms and the tool-schema reader.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "shared/types/ostrelin.hpp"

namespace o = shared::types::ostrelin;

namespace {

// Checks the generation, tool, usage and timing records in their JSON, compact and debug forms,
// along with two helpers that work on them. Most tests build a record, write it, and read it back
// or compare the result with fixed text or bytes. Two readers are covered: wire::read_json takes
// text and reports line and column, while schema_from_json_value takes a tree that is already
// parsed and reports a message alone. This function makes the trees for the second one and throws
// on malformed JSON.
wire::Json parse(std::string_view text) {
  return boost::json::parse(text);
}

}  // namespace

TEST(GenerateParameters, DefaultWireForms) {
  const o::GenerateParameters p;
  EXPECT_EQ(wire::to_json(p),
            R"({"stop_sequences":[],"max_num_tokens":null,"min_num_tokens":0,"temperature":1.0,)"
            R"("top_p":1.0,"max_ttft_ms":300000,"tool_uris":[],"constrained_decoding":null})");
  // The compact form carries no field names, so the order of the fields is the layout itself;
  // swapping two fields would break peers even where the JSON still reads.
  const wire::Bytes compact = wire::to_compact(p);
  const wire::Bytes expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00,
                                0x00, 0x80, 0x3F, 0xE0, 0xA7, 0x12, 0x00, 0x00};
  EXPECT_EQ(compact, expected);
  // An empty object is enough because no field of this record is required; whatever is missing
  // takes its default.
  auto back = wire::read_json<o::GenerateParameters>("{}");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

// Three fields live in memory alone. Copying the record must carry them along, while writing and
// reading must leave them at their defaults.
TEST(GenerateParameters, InMemoryFieldsNeverTravelButAreCopied) {
  o::GenerateParameters p;
  p.serialized_python = "print(1)";
  p.recursion_depth = 3;
  // The optional has to be engaged first, since using -> on an empty one is undefined.
  p.resolved_tools.emplace();
  p.resolved_tools->insert_or_assign("uri", {o::request::tools::McpTool{"t", "d", {}}});
  p.constrained_decoding = o::ConstrainedDecoding{"{}", "json"};
  const std::string json = wire::to_json(p);
  EXPECT_EQ(json.find("serialized_python"), std::string::npos);
  EXPECT_EQ(json.find("resolved_tools"), std::string::npos);
  EXPECT_EQ(json.find("recursion_depth"), std::string::npos);
  EXPECT_NE(json.find(R"("constrained_decoding":{"schema":"{}","format":"json"})"),
            std::string::npos);

  const o::GenerateParameters copy = p;
  EXPECT_EQ(copy.serialized_python, "print(1)");
  EXPECT_EQ(copy.recursion_depth, 3);
  EXPECT_EQ(copy, p);

  // The compact form has no names to search for, so the proof is in reading it back: the in-memory
  // fields return empty and zero, while constrained_decoding survives.
  auto read = wire::read_compact<o::GenerateParameters>(wire::to_compact(p));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->serialized_python.empty());
  EXPECT_EQ(read->recursion_depth, 0);
  EXPECT_EQ(read->constrained_decoding, p.constrained_decoding);
}

TEST(GenerateRequest, Forms) {
  o::GenerateRequest g{"hi", "m", {}, true, wire::isize{-1}};
  // The first 40 characters end in the middle of "create_params", which is enough to fix the order
  // of the leading keys.
  EXPECT_EQ(wire::to_json(g).substr(0, 40), R"({"prompt":"hi","model_tag":"m","create_p)");
  // Gives just the two required keys, so the remaining fields must fall back to their defaults.
  auto back = wire::read_json<o::GenerateRequest>(R"({"prompt":"a","model_tag":"b"})");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->streaming);
  EXPECT_EQ(back->create_params, o::GenerateParameters{});
  const std::string long_prompt(150, 'x');
  g.prompt = long_prompt;
  const std::string dbg = wire::debug_text(g);
  // Debug text shortens a long prompt to its first 100 characters and adds the full length; the
  // JSON form is not shortened this way.
  EXPECT_NE(dbg.find("prompt: " + std::string(100, 'x') + "... (150 chars), model_tag"),
            std::string::npos)
      << dbg;
}

TEST(Schema, WrittenWithAllTenKeys) {
  o::Schema s;
  s.tpe = o::SchemaType::string;
  EXPECT_EQ(wire::to_json(s),
            R"({"type":"string","format":null,"description":null,"nullable":null,"enum":null,)"
            R"("max_items":null,"min_items":null,"properties":null,"required":null,"items":null})");
  // An engaged but empty map is written as {}, distinct from the null of an absent one.
  s.properties.emplace();
  EXPECT_NE(wire::to_json(s).find(R"("properties":{})"), std::string::npos);

  o::Schema arr;
  arr.tpe = o::SchemaType::array;
  arr.items = o::Schema{o::SchemaType::integer};
  // A negative limit checks that the sign survives the compact form, which an unsigned encoding
  // could not manage.
  arr.max_items = -2;
  const wire::Bytes b = wire::to_compact(arr);
  // type 5, six absent options, max_items zigzag(-2)=3, min_items, properties, required, items.
  const wire::Bytes expected = {0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01,
                                0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The nested schema is written in place and in full, as its own type followed by nine absent
  // options.
  EXPECT_EQ(b, expected);
  auto back = wire::read_compact<o::Schema>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, arr);
  // Debug text uses the C++ member names tpe and enumeration, where JSON has "type" and "enum".
  EXPECT_EQ(
      wire::debug_text(o::Schema{o::SchemaType::boolean}),
      "Schema { tpe: Boolean, format: None, description: None, nullable: None, enumeration: "
      "None, max_items: None, min_items: None, properties: None, required: None, items: None }");
}

TEST(Schema, DeepCopy) {
  o::Schema inner{o::SchemaType::string};
  o::Schema outer{o::SchemaType::object};
  outer.properties.emplace();
  outer.properties->insert_or_assign("a", inner);
  o::Schema copy = outer;
  (**copy.properties->find("a")).description = "changed";
  // If the copy shared its nested schemas with the original, the description set through it would
  // appear here.
  EXPECT_FALSE((**outer.properties->find("a")).description);
}

// Unknown keys are ignored, and a list is accepted in place of an object: one element sets the
// type and leaves the rest absent, none fails for lack of a type, and eleven are one too many. An
// error inside a nested schema comes out with the same message as at the top, without a path.
TEST(Schema, TreeReader) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"type":"object","additionalProperties":false})", nullptr},
      {R"({"description":"x"})", "missing field `type`"},
      {R"({"type":"Object"})",
       "unknown variant `Object`, expected one of `typeunspecified`, `string`, `number`, "
       "`integer`, `boolean`, `array`, `object`"},
      {R"({"type":"array","items":{"type":"integer"},"max_items":3})", nullptr},
      {R"({"type":"array","max_items":3.5})", "invalid type: floating point `3.5`, expected i64"},
      {R"(["string"])", nullptr},
      {R"([])", "invalid length 0, expected struct Schema with 10 elements"},
      {R"(["string",null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct Schema"},
      {R"({"type":{"string":null}})", nullptr},
      {R"({"type":"object","properties":{"a":{"type":"number"},"b":{"nope":1}}})",
       "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"string","enum":["a",1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = o::request::tools::schema_from_json_value(parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      // The streamed error is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    }
  }
  auto arr = o::request::tools::schema_from_json_value(
      parse(R"({"type":"array","items":{"type":"integer"},"max_items":3})"));
  ASSERT_TRUE(arr);
  EXPECT_EQ((*arr->items)->tpe, o::SchemaType::integer);
  EXPECT_EQ(arr->max_items, 3);
}

TEST(ReplySideRecords, Read) {
  auto u = wire::read_json<o::Usage>(R"({"prompt_tokens":2,"completion_tokens":1})");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->usage_id);
  // The missing key is noticed at the closing brace, which is character 23 of this input.
  EXPECT_EQ(wire::read_json<o::Usage>(R"({"completion_tokens":1})").error().text(),
            "missing field `prompt_tokens` at line 1 column 23");
  // Compares message, which leaves out the position that text() adds.
  EXPECT_EQ(
      wire::read_json<o::Usage>(R"({"completion_tokens":1,"completion_tokens":1})").error().message,
      "duplicate field `completion_tokens`");

  auto t = wire::read_json<o::Timings>(R"({"ttft_from_creation":{"secs":1,"nanos":5}})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_FALSE(t->tbt);
  EXPECT_EQ(t->ttft_from_creation, (wire::Duration{1, 5}));
  // In list form the null fills the first, optional field, but the required ttft_from_creation is
  // next and has no element.
  EXPECT_EQ(wire::read_json<o::Timings>("[null]").error().message,
            "invalid length 1, expected struct Timings with 5 elements");
  // Neighbouring fields get different values, so two swapped durations would not pass the
  // comparison.
  const o::Timings full{wire::Duration{0, 1}, wire::Duration{2, 0}, std::nullopt,
                        wire::Duration{0, 250'000'000}, 0.5f};
  auto back = wire::read_compact<o::Timings>(wire::to_compact(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // Durations print in a unit that fits them: 1ns, 2s and 250ms for 250,000,000 nanoseconds.
  EXPECT_EQ(
      wire::debug_text(full),
      "Timings { kv_cache_allocated: Some(1ns), ttft_from_creation: 2s, "
      "ttft_from_cache_allocation: None, tbt: Some(250ms), spec_dec_acceptance_rate: Some(0.5) }");

  EXPECT_EQ(*wire::read_json<o::FinishReason>(R"("timeout")"), o::FinishReason::timeout);
  EXPECT_FALSE(wire::read_json<o::FinishReason>(R"("STOP")"));
  // The compact form of an enum is its index from zero: stop 0, length 1, running 2, timeout 3.
  EXPECT_EQ(*wire::read_compact<o::FinishReason>(wire::Bytes{3}), o::FinishReason::timeout);
  EXPECT_EQ(wire::read_compact<o::Usage>(wire::Bytes{1, 2, 1, 15}).error().message,
            wire::compact_errors::kEndOfBuffer);
  EXPECT_EQ(wire::read_compact<o::Usage>(wire::Bytes{1, 2, 1, 1, 0}).error().message,
            wire::compact_errors::kDeserializeFailed);
}

TEST(TruncateString, CutsOnCharacterBoundaries) {
  using o::request::truncate_string;
  // A text exactly at the limit stays whole and gets no suffix.
  EXPECT_EQ(truncate_string(std::string(100, 'a'), 100), std::string(100, 'a'));
  EXPECT_EQ(truncate_string(std::string(150, 'a'), 100), std::string(100, 'a') + "... (150 chars)");
  // The limit and the reported length count bytes. The last character takes bytes 100 and 101, so
  // a cut at 100 would split it; the cut moves back to 99, and the suffix gives 101.
  EXPECT_EQ(truncate_string(std::string(99, 'a') + "\xC3\xBC", 100),
            std::string(99, 'a') + "... (101 chars)");
}
