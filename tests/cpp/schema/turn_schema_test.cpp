// Definitions of the conversation turn records, which both the request and the reply
// documents carry.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "ostrelin_shared/requests/turn.hpp"
#include "support/schema.hpp"
#include "wire/schema.hpp"

namespace rq = ostrelin_shared::requests;

namespace turn_sample {
// Checks the definitions that conversation turns add to a schema document, using a sample record
// that holds a list of weighted turns and one tokenized turn. wire_describe exposes these two
// fields, the builder turns them into a tree, and the test compares each definition and then their
// order. The longer expected texts are assembled from smaller pieces, so a piece that occurs twice
// is written once.
struct Holder {
  std::vector<rq::WeightedTurn> turns;
  rq::TokenizedTurn tokenized;
};
// Listing "turns" first puts Turn and its fragments ahead of TokenizedTurn. WeightedTurn gets no
// definition of its own; its parts Turn and TurnWeight do.
constexpr auto wire_describe(wire::tag<Holder>) {
  return wire::record<Holder>("Holder", "sample", wire::field("turns", &Holder::turns),
                              wire::field("tokenized", &Holder::tokenized));
}
}  // namespace turn_sample

TEST(TurnSchemas, Definitions) {
  const wire::Json doc = wire::build_root_schema<turn_sample::Holder>(wire::SchemaBuilder{});
  const auto& defs = doc.at("$defs").as_object();
  constexpr const char* kU8 =
      R"({"type": "integer", "format": "uint8", "minimum": 0, "maximum": 255})";
  // Used twice: written out inside the "Image" variant, and again as the complete ImagePatch
  // definition.
  const std::string image = std::string(R"({"type": "array", "items": )") + kU8 + "}";
  // Builds the schema of one enum variant, an object whose single required key is the variant's
  // name. For "Text" with a string payload the properties are {"Text": {"type": "string"}},
  // "required" is ["Text"], and other keys are refused.
  auto variant = [](std::string name, std::string payload) {
    return R"({"type": "object", "properties": {")" + name + R"(": )" + payload +
           R"(}, "required": [")" + name + R"("], "additionalProperties": false})";
  };
  // The variants must stand in the order of the "oneOf" list. StructuredOutput uses the raw string
  // delimiter x because one description ends in a parenthesis followed by a quote, which would
  // close a plain raw string early.
  const std::string fragment =
      R"({"oneOf": [)" + variant("Text", R"({"type": "string"})") + ", " + variant("Image", image) +
      ", " +
      variant("StructuredOutput",
              R"x({"type": "object", "properties": {
                "raw_text": {"description": "The original model output (may be XML, JSON, etc.)",
                  "type": "string"},
                "parsed_json": {"description": "The parsed JSON after any format conversion",
                  "type": "string"},
                "schema": {"description": "The JSON schema used for constrained decoding",
                  "type": "string"}},
                "required": ["raw_text", "parsed_json", "schema"]})x") +
      ", " + variant("Reasoning", R"({"type": "string"})") + ", " +
      variant("FunctionCall",
              R"({"type": "object", "properties": {"call_id": {"type": "string"},
                "name": {"type": "string"}, "arguments": {"type": "string"}},
                "required": ["call_id", "name", "arguments"]})") +
      ", " +
      variant("ToolResponse",
              R"({"type": "object", "properties": {"call_id": {"type": ["string", "null"]},
                "content": {"type": "string"}}, "required": ["content"]})") +
      "]}";
  // Pairs of std::string, because fragment and image are assembled at run time. A pair such as the
  // entries of "image_patches" is a fixed-length array: "prefixItems" types each place, and both
  // limits are 2.
  const std::pair<std::string, std::string> cases[] = {
      {"Turn", R"({"type": "object", "properties": {"role": {"type": "string"},
        "content": {"type": "array", "items": {"$ref": "#/$defs/TurnContentFragment"}}},
        "required": ["role", "content"]})"},
      {"TurnContentFragment", fragment},
      {"TurnWeight",
       R"({"type": "object", "properties": {"flavor": {"$ref": "#/$defs/TurnWeightEnum"},
        "mult": {"type": "number", "format": "float"}}, "required": ["flavor", "mult"]})"},
      {"TurnWeightEnum", R"({"type": "string", "enum": ["LastToken", "PerToken", "Normalized"]})"},
      {"TokenizedTurn", R"({"type": "object", "properties": {"role": {"type": "string"},
        "content": {"type": "array", "items": {"type": "integer", "format": "uint32", "minimum": 0}},
        "image_patches": {"type": "array", "items": {"type": "array", "prefixItems": [
          {"type": "integer", "format": "uint32", "minimum": 0}, {"$ref": "#/$defs/ImagePatch"}],
          "minItems": 2, "maxItems": 2}},
        "fragment_ranges": {"description": "Token range of each content fragment within `content`.",
          "type": "array", "items": {"$ref": "#/$defs/Range_of_uint32"}, "default": []}},
        "required": ["role", "content", "image_patches"]})"},
      {"ImagePatch", image},
      {"Range_of_uint32", R"({"type": "object", "properties": {
        "start": {"type": "integer", "format": "uint32", "minimum": 0},
        "end": {"type": "integer", "format": "uint32", "minimum": 0}}, "required": ["start", "end"]})"},
  };
  test_support::expect_definitions(defs, cases);
  const std::vector<std::string> order = test_support::definition_names(defs);
  // ImagePatch and Range_of_uint32 come last because the "Image" variant spells out its byte array
  // instead of referring to ImagePatch, leaving TokenizedTurn as the first to reach both.
  const std::vector<std::string> expected_order = {
      "Turn",          "TurnContentFragment", "TurnWeight",     "TurnWeightEnum",
      "TokenizedTurn", "ImagePatch",          "Range_of_uint32"};
  EXPECT_EQ(order, expected_order);
}
