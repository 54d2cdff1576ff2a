// Definitions of the shared generation, tool, usage and timing records, as the documents
// carry them: every property, "required" list, default and description.
#include <gtest/gtest.h>

#include "support/schema.hpp"

#include <boost/json/parse.hpp>

#include "shared/types/ostrelin.hpp"
#include "wire/schema.hpp"

namespace o = shared::types::ostrelin;

namespace shared_sample {
// Checks the schema definitions of the generation, tool, usage and timing records by hanging one
// of each on a sample record and building the document for that record. Holder exists so that a
// single root reaches them all, and wire_describe gives the builder its fields. One test compares
// the definitions in the tree, two search the rendered text for exact layout, and the last reads
// the descriptors directly without building a schema. Because definitions are listed as they are
// first reached, the order of Holder's fields in wire_describe decides the order the first test
// expects.
struct Holder {
  o::GenerateRequest request;
  o::Tool tool;
  o::Usage usage;
  o::Timings timings;
  // Without an initializer, default initialization would leave this enum indeterminate, unlike the
  // class members above it.
  o::FinishReason finish = o::FinishReason::stop;
};
// Standing in Holder's own namespace, this function can be found by argument-dependent lookup
// through wire::tag<Holder>. The field order matters: moving "finish" to the front would put
// FinishReason at the head of the definitions.
constexpr auto wire_describe(wire::tag<Holder>) {
  return wire::record<Holder>(
      "Holder", "sample", wire::field("request", &Holder::request),
      wire::field("tool", &Holder::tool), wire::field("usage", &Holder::usage),
      wire::field("timings", &Holder::timings), wire::field("finish", &Holder::finish));
}
}  // namespace shared_sample

namespace {

// Builds the text anew on each call, so the tests that search it share nothing.
std::string document() {
  return test_support::schema_document<shared_sample::Holder>();
}

}  // namespace

// Compares structure, while exact layout is left to the rendered tests below. Fields stay out of
// "required" for two reasons here: a default, as with "streaming", or a nullable type, as with
// "adapter_idx", which has no default at all. Nullable plain types list "null" beside the type,
// but a nullable reference needs "anyOf", as "constrained_decoding" shows.
TEST(SharedTypeSchemas, Definitions) {
  const wire::Json doc = wire::build_root_schema<shared_sample::Holder>(wire::SchemaBuilder{});
  // A reference into doc, which therefore has to stay alive until the last use of defs.
  const auto& defs = doc.at("$defs").as_object();
  // Each definition as the text shows it, keys in written order.
  const std::pair<const char*, const char*> cases[] = {
      {"GenerateRequest",
       R"({"type": "object", "properties": {"prompt": {"type": "string"}, "model_tag": {"type": "string"},
       "create_params": {"$ref": "#/$defs/GenerateParameters", "default": {"stop_sequences": [],
       "max_num_tokens": null, "min_num_tokens": 0, "temperature": 1.0, "top_p": 1.0,
       "max_ttft_ms": 300000, "tool_uris": [], "constrained_decoding": null}},
       "streaming": {"description": "if `true` the response will be a stream", "type": "boolean", "default": false},
       "adapter_idx": {"type": ["integer", "null"], "format": "int"}},
       "required": ["prompt", "model_tag"]})"},
      {"GenerateParameters",
       R"({"type": "object", "properties": {
       "stop_sequences": {"type": "array", "items": {"type": "string"}, "default": []},
       "max_num_tokens": {"type": ["integer", "null"], "format": "uint32", "minimum": 0},
       "min_num_tokens": {"type": "integer", "format": "uint32", "minimum": 0, "default": 0},
       "temperature": {"type": "number", "format": "float", "default": 1.0},
       "top_p": {"type": "number", "format": "float", "default": 1.0},
       "max_ttft_ms": {"type": "integer", "format": "uint64", "minimum": 0, "default": 300000},
       "tool_uris": {"type": "array", "items": {"type": "string"}, "default": []},
       "constrained_decoding": {"anyOf": [{"$ref": "#/$defs/ConstrainedDecoding"}, {"type": "null"}], "default": null}}})"},
      {"ConstrainedDecoding",
       R"({"type": "object", "properties": {"schema": {"description": "JSON schema as a string", "type": "string"},
       "format": {"type": "string"}}, "required": ["schema", "format"]})"},
      {"Tool",
       R"({"description": "Provider-agnostic tool definition.\nEach external-model provider converts this to its native API format.",
       "type": "object", "properties": {"name": {"type": "string"}, "description": {"type": "string"},
       "parameters": {"anyOf": [{"$ref": "#/$defs/Schema"}, {"type": "null"}], "default": null}},
       "required": ["name", "description"]})"},
      {"Schema",
       R"({"type": "object", "properties": {"type": {"$ref": "#/$defs/SchemaType"},
       "format": {"type": ["string", "null"], "default": null},
       "description": {"type": ["string", "null"], "default": null},
       "nullable": {"type": ["boolean", "null"], "default": null},
       "enum": {"type": ["array", "null"], "items": {"type": "string"}, "default": null},
       "max_items": {"type": ["integer", "null"], "format": "int64", "default": null},
       "min_items": {"type": ["integer", "null"], "format": "int64", "default": null},
       "properties": {"type": ["object", "null"], "additionalProperties": {"$ref": "#/$defs/Schema"}, "default": null},
       "required": {"type": ["array", "null"], "items": {"type": "string"}, "default": null},
       "items": {"anyOf": [{"$ref": "#/$defs/Schema"}, {"type": "null"}], "default": null}},
       "required": ["type"]})"},
      {"SchemaType",
       R"({"type": "string", "enum": ["typeunspecified", "string", "number", "integer", "boolean", "array", "object"]})"},
      {"FinishReason", R"({"type": "string", "enum": ["stop", "length", "running", "timeout"]})"},
      {"Usage",
       R"({"type": "object", "properties": {
       "completion_tokens": {"type": "integer", "format": "uint32", "minimum": 0},
       "prompt_tokens": {"type": "integer", "format": "uint32", "minimum": 0},
       "usage_id": {"type": ["string", "null"], "format": "uuid"}},
       "required": ["completion_tokens", "prompt_tokens"]})"},
      {"Timings",
       R"({"type": "object", "properties": {
       "kv_cache_allocated": {"anyOf": [{"$ref": "#/$defs/Duration"}, {"type": "null"}]},
       "ttft_from_creation": {"$ref": "#/$defs/Duration"},
       "ttft_from_cache_allocation": {"anyOf": [{"$ref": "#/$defs/Duration"}, {"type": "null"}]},
       "tbt": {"anyOf": [{"$ref": "#/$defs/Duration"}, {"type": "null"}]},
       "spec_dec_acceptance_rate": {"type": ["number", "null"], "format": "float"}},
       "required": ["ttft_from_creation"]})"},
  };
  // "max_num_tokens" shows that a record's default and a field's default are separate: its own
  // schema has no "default", yet the default of "create_params" spells it out as null.
  test_support::expect_definitions(defs, cases);

  // Checked apart from the contents, because a definition can be right and still stand in the
  // wrong place, which would change the rendered text.
  const std::vector<std::string> order = test_support::definition_names(defs);
  // Schema refers to itself through "properties" and "items" but is listed once, so the recursion
  // ends at the reference. Duration has no field in Holder and arrives through Timings, which is
  // why it stands between Timings and FinishReason.
  const std::vector<std::string> expected_order = {"GenerateRequest",
                                                   "GenerateParameters",
                                                   "ConstrainedDecoding",
                                                   "Tool",
                                                   "Schema",
                                                   "SchemaType",
                                                   "Usage",
                                                   "Timings",
                                                   "Duration",
                                                   "FinishReason"};
  EXPECT_EQ(order, expected_order);
}

TEST(SharedTypeSchemas, RenderedDefaultParameters) {
  // The block runs on into "streaming" to prove that the two properties are neighbours. It also
  // pins that "default" stands beside "$ref" in the same object, that 1.0 keeps its decimal part,
  // and that an empty list stays on one line while the object around it is spread over several.
  const std::string block = R"(
        "create_params": {
          "$ref": "#/$defs/GenerateParameters",
          "default": {
            "stop_sequences": [],
            "max_num_tokens": null,
            "min_num_tokens": 0,
            "temperature": 1.0,
            "top_p": 1.0,
            "max_ttft_ms": 300000,
            "tool_uris": [],
            "constrained_decoding": null
          }
        },
        "streaming": {
          "description": "if `true` the response will be a stream",
          "type": "boolean",
          "default": false
        },
)";
  // The search covers a temporary string, which lives until the end of this statement, and its
  // result is a plain offset.
  EXPECT_NE(document().find(block), std::string::npos);
}

TEST(SharedTypeSchemas, ToolDescriptionRendersFirstWithEscapedLineFeed) {
  // In a raw string \n stays two characters, the escape as the JSON text holds it. A real line
  // feed inside the description would not match this block.
  const std::string block = R"(
    "Tool": {
      "description": "Provider-agnostic tool definition.\nEach external-model provider converts this to its native API format.",
      "type": "object",
)";
  EXPECT_NE(document().find(block), std::string::npos);
}

// Reads the lengths from the compile-time descriptors, so a wrong description is caught at its
// source, before any rendering or escaping.
TEST(SharedTypeSchemas, DescriptionsHaveTheirLengths) {
  EXPECT_EQ(wire::descriptor<o::Tool>.doc.size(), 103u);
  // Field indexes count from zero in descriptor order: prompt 0, model_tag 1, create_params 2,
  // streaming 3. Adding a field before "streaming" means changing this index. The two backticks
  // are part of the 39 bytes.
  EXPECT_EQ(wire::get<3>(wire::descriptor<o::GenerateRequest>.fields).doc.size(), 39u);
  // Index 0 is the "schema" field, whose text "JSON schema as a string" has 23 bytes.
  EXPECT_EQ(wire::get<0>(wire::descriptor<o::ConstrainedDecoding>.fields).doc.size(), 23u);
}
