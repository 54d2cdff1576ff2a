// The generic schema machinery on small local types: placement, the order of "$defs", name
// de-duplication, nullable forms, and the exact pretty text of the ordered writer.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "wire/schema.hpp"

namespace {

// Builds schemas from small local types and compares the result, key order included, with literal
// JSON text. Each described type pairs a struct with a wire_describe overload in its own
// namespace, where argument-dependent lookup on the tag finds it. The builder returns a schema
// written in place or a reference, and keeps what the reference points to as a definition under a
// unique name. The later tests pass parsed JSON or plain text straight to the helpers, so they do
// not depend on the builder.
wire::Json parse(std::string_view text) {
  return boost::json::parse(text);
}

// The expected texts hold the number form of the wire writer. Boost's own serializer prints the
// double 1.0 as 1E0, which would not match the default of Defaults::scale.
std::string compact(const wire::Json& v) {
  return wire::to_json(v);
}

}  // namespace

namespace a {
// Root holds this type twice next to its namesake b::Leaf, so the tests cover both one type met
// again and two types with one name.
struct Leaf {
  std::uint32_t n = 0;
};
constexpr auto wire_describe(wire::tag<Leaf>) {
  return wire::record<Leaf>("Leaf", "a", wire::field("n", &Leaf::n));
}
}  // namespace a

namespace b {
// Same name as a::Leaf, another module: a second definition under a numbered name.
struct Leaf {
  bool flag = false;
};
constexpr auto wire_describe(wire::tag<Leaf>) {
  return wire::record<Leaf>("Leaf", "b", wire::field("flag", &Leaf::flag));
}
}  // namespace b

namespace sample {

struct Inner {
  std::string text;
  // Node's defaulted comparison compares its vector of these element by element, so it needs this
  // operator.
  friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto wire_describe(wire::tag<Inner>) {
  return wire::record<Inner>("Inner", "sample", wire::field("text", &Inner::text));
}

struct Node {
  // The box lets the type hold itself, since std::optional needs a complete type. This is the
  // field where the schema recursion has to end in a reference.
  std::optional<wire::Box<Node>> next;
  std::vector<Inner> items;
  friend bool operator==(const Node&, const Node&) = default;
};
constexpr auto wire_describe(wire::tag<Node>) {
  return wire::record<Node>("Node", "sample", wire::field("next", &Node::next),
                            wire::field("items", &Node::items));
}

struct Wrapper {
  Inner inner;
};
constexpr auto wire_describe(wire::tag<Wrapper>) {
  return wire::record<Wrapper>("Wrapper", "sample", wire::field("inner", &Wrapper::inner))
      .as_transparent();
}

struct Empty {};
constexpr auto wire_describe(wire::tag<Empty>) {
  return wire::record<Empty>("Empty", "sample");
}

struct Stop {};
struct Pair {
  std::uint32_t x = 0;
  std::optional<std::string> note;
};
constexpr auto wire_describe(wire::tag<Pair>) {
  return wire::record<Pair>("Pair", "sample", wire::field("x", &Pair::x),
                            wire::field("note", &Pair::note));
}

// Mixed: a unit variant, a payload variant and a variant with named fields.
struct Mixed : wire::Enum<Stop, Node, Pair, Stop> {
  using Enum::Enum;
};
// Variants match the types in the Enum list by position, so both lists must keep the same order:
// Stop is Halt at index 0 and Pause at index 3.
constexpr auto wire_describe(wire::tag<Mixed>) {
  return wire::enumeration<Mixed>("Mixed", "sample", wire::unit_variant("Halt"),
                                  wire::payload_variant("Node"), wire::fields_variant("Pair"),
                                  wire::unit_variant("Pause"));
}

struct Defaults {
  std::vector<std::string> names;
  float scale = 1.0f;
  std::optional<std::int64_t> limit;
  std::optional<std::string> tag;
  Inner inner{"x"};
  std::uint64_t keep = 7;
  std::string memo;
};
constexpr auto wire_describe(wire::tag<Defaults>) {
  using D = Defaults;
  // Default values come from the member initializers: 1.0 for scale, {"text":"x"} for inner. The
  // keep field has an initializer too, but without defaulted() it gets no default and stays
  // required. The limit field has no default either, yet is not required because it is optional.
  // The in_memory() field memo does not appear in the schema at all.
  return wire::record<D>("Defaults", "sample", wire::field("names", &D::names).defaulted(),
                         wire::field("scale", &D::scale).defaulted().describe("how → much"),
                         wire::field("limit", &D::limit), wire::field("tag", &D::tag).defaulted(),
                         wire::field("inner", &D::inner).defaulted(),
                         wire::field("keep", &D::keep).describe("line one\nline \"two\""),
                         wire::field("memo", &D::memo).in_memory())
      .describe("A record with defaults.");
}

struct Root {
  Node node;
  a::Leaf first;
  b::Leaf second;
  a::Leaf again;
  Wrapper wrapped;
  Empty empty;
  std::vector<std::pair<wire::RangeU32, Inner>> spans;
  wire::StringMap<Mixed> by_name;
  std::optional<wire::Duration> took;
};
constexpr auto wire_describe(wire::tag<Root>) {
  return wire::record<Root>(
      "Root", "sample", wire::field("node", &Root::node), wire::field("first", &Root::first),
      wire::field("second", &Root::second), wire::field("again", &Root::again),
      wire::field("wrapped", &Root::wrapped), wire::field("empty", &Root::empty),
      wire::field("spans", &Root::spans), wire::field("by_name", &Root::by_name),
      wire::field("took", &Root::took));
}

}  // namespace sample

TEST(SchemaStandard, InPlaceSchemas) {
  struct Case {
    std::string (*build)(wire::SchemaBuilder&);
    const char* expected;
  };
  auto of = []<class T>(wire::tag<T>) {
    // The unary plus turns the captureless lambda into a plain function pointer, so rows for
    // different types fit into one array.
    return +[](wire::SchemaBuilder& b) { return compact(wire::schema_or_ref<T>(b)); };
  };
  // Unsigned types carry a minimum of 0, but only uint8 also has a maximum here. An optional adds
  // null to the type of an in-place schema, while a reference has no type to extend and is wrapped
  // in anyOf. A doubly optional bool ends with one null, not two.
  const Case cases[] = {
      {of(wire::tag<std::uint8_t>{}),
       R"({"type":"integer","format":"uint8","minimum":0,"maximum":255})"},
      {of(wire::tag<std::uint32_t>{}), R"({"type":"integer","format":"uint32","minimum":0})"},
      {of(wire::tag<std::uint64_t>{}), R"({"type":"integer","format":"uint64","minimum":0})"},
      {of(wire::tag<wire::usize>{}), R"({"type":"integer","format":"uint","minimum":0})"},
      {of(wire::tag<wire::isize>{}), R"({"type":"integer","format":"int"})"},
      {of(wire::tag<std::int32_t>{}), R"({"type":"integer","format":"int32"})"},
      {of(wire::tag<std::int64_t>{}), R"({"type":"integer","format":"int64"})"},
      {of(wire::tag<float>{}), R"({"type":"number","format":"float"})"},
      {of(wire::tag<bool>{}), R"({"type":"boolean"})"},
      {of(wire::tag<std::string>{}), R"({"type":"string"})"},
      {of(wire::tag<wire::Uuid>{}), R"({"type":"string","format":"uuid"})"},
      {of(wire::tag<wire::Unit>{}), R"({"type":"null"})"},
      {of(wire::tag<std::optional<std::uint32_t>>{}),
       R"({"type":["integer","null"],"format":"uint32","minimum":0})"},
      {of(wire::tag<std::optional<std::string>>{}), R"({"type":["string","null"]})"},
      {of(wire::tag<std::optional<std::vector<std::string>>>{}),
       R"({"type":["array","null"],"items":{"type":"string"}})"},
      {of(wire::tag<std::optional<std::optional<bool>>>{}), R"({"type":["boolean","null"]})"},
      {of(wire::tag<wire::Bytes>{}),
       R"({"type":"array","items":{"type":"integer","format":"uint8","minimum":0,"maximum":255}})"},
      {of(wire::tag<std::pair<std::uint32_t, std::string>>{}),
       R"({"type":"array","prefixItems":[{"type":"integer","format":"uint32","minimum":0},)"
       R"({"type":"string"}],"minItems":2,"maxItems":2})"},
      {of(wire::tag<wire::StringMap<float>>{}),
       R"({"type":"object","additionalProperties":{"type":"number","format":"float"}})"},
      {of(wire::tag<std::optional<sample::Inner>>{}),
       R"({"anyOf":[{"$ref":"#/$defs/Inner"},{"type":"null"}]})"},
      {of(wire::tag<wire::RangeU32>{}), R"({"$ref":"#/$defs/Range_of_uint32"})"},
      {of(wire::tag<wire::Duration>{}), R"({"$ref":"#/$defs/Duration"})"},
  };
  for (const auto& c : cases) {
    // A fresh builder keeps definitions of earlier rows out of the next. Just the returned value
    // is compared, so the definitions behind Range_of_uint32 and Duration are not checked here.
    wire::SchemaBuilder b;
    EXPECT_EQ(c.build(b), c.expected);
  }
}

TEST(SchemaStandard, NamesAndIdsOfInPlaceTypes) {
  using M = wire::StringMap<std::vector<std::pair<std::uint32_t, std::optional<std::int64_t>>>>;
  // Each layer puts its prefix before the name of what it holds: int64 becomes Nullable_int64, the
  // pair Tuple_of_uint32_and_Nullable_int64, then Array_of_ and Map_of_ go in front.
  EXPECT_EQ(wire::WireSchema<M>::schema_name(),
            "Map_of_Array_of_Tuple_of_uint32_and_Nullable_int64");
  EXPECT_EQ(wire::WireSchema<M>::schema_id(), "Map<[(uint32,Option<int64>)]>");
  EXPECT_EQ(wire::WireSchema<wire::RangeU32>::schema_name(), "Range_of_uint32");
  EXPECT_EQ(wire::WireSchema<wire::RangeU32>::schema_id(), "Range<uint32>");
  // A box has the id of what it holds, so Node::next leads to the definition of Node itself, not
  // to a second one.
  EXPECT_EQ(wire::WireSchema<wire::Box<sample::Node>>::schema_id(), "sample::Node");
  using R = wire::ResultSchema<sample::Inner, std::string>;
  EXPECT_EQ(R::schema_name(), "Result_of_Inner_or_string");
  EXPECT_EQ(R::schema_id(), "Result<sample::Inner, string>");
}

// A name is entered before the names inside it: Node, then Inner through its items, then Leaf and
// Leaf2. The again field, the Inner under Wrapper and spans, and the Node under Mixed are already
// known and add nothing. Root is the document itself, so it has no entry.
TEST(SchemaBuilder, DefinitionsInFirstReferencePreOrder) {
  const wire::Json doc = wire::build_root_schema<sample::Root>(wire::SchemaBuilder{});
  const auto& defs = doc.at("$defs").as_object();
  std::vector<std::string> names;
  for (const auto& m : defs) names.emplace_back(m.key());
  // Pair is a variant with named fields: written in place, never a definition.
  const std::vector<std::string> expected = {
      "Node", "Inner", "Leaf", "Leaf2", "Wrapper", "Empty", "Range_of_uint32", "Mixed", "Duration"};
  EXPECT_EQ(names, expected);

  const auto& props = doc.at("properties").as_object();
  EXPECT_EQ(compact(props.at("first")), R"({"$ref":"#/$defs/Leaf"})");
  EXPECT_EQ(compact(props.at("second")), R"({"$ref":"#/$defs/Leaf2"})");
  EXPECT_EQ(compact(props.at("again")), R"({"$ref":"#/$defs/Leaf"})");
  EXPECT_EQ(compact(props.at("took")),
            R"({"anyOf":[{"$ref":"#/$defs/Duration"},{"type":"null"}]})");
  // The recursive field meets its own placeholder and ends in a reference.
  EXPECT_EQ(compact(defs.at("Node")),
            R"({"type":"object","properties":{"next":{"anyOf":[{"$ref":"#/$defs/Node"},)"
            R"({"type":"null"}]},"items":{"type":"array","items":{"$ref":"#/$defs/Inner"}}},)"
            R"("required":["items"]})");
  // A transparent record takes over the schema of its single field, here a reference, with no
  // object around it and no mention of the field name.
  EXPECT_EQ(compact(defs.at("Wrapper")), R"({"$ref":"#/$defs/Inner"})");
  EXPECT_EQ(compact(defs.at("Empty")), R"({"type":"object"})");
  // Both unit variants share one string enum placed first, though Pause is declared last. The
  // other two become objects whose single key is the variant name. Inside Pair, note is not
  // required because it is optional.
  EXPECT_EQ(
      compact(defs.at("Mixed")),
      R"({"oneOf":[{"type":"string","enum":["Halt","Pause"]},)"
      R"({"type":"object","properties":{"Node":{"$ref":"#/$defs/Node"}},"required":["Node"],)"
      R"("additionalProperties":false},)"
      R"({"type":"object","properties":{"Pair":{"type":"object","properties":{"x":)"
      R"({"type":"integer","format":"uint32","minimum":0},"note":{"type":["string","null"]}},)"
      R"("required":["x"]}},"required":["Pair"],"additionalProperties":false}]})");
  EXPECT_EQ(compact(defs.at("Duration")),
            R"({"type":"object","properties":{"secs":{"type":"integer","format":"uint64",)"
            R"("minimum":0},"nanos":{"type":"integer","format":"uint32","minimum":0}},)"
            R"("required":["secs","nanos"]})");
  EXPECT_EQ(doc.at("title"), "Root");
  EXPECT_EQ(doc.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
}

TEST(SchemaBuilder, DefaultsDescriptionsAndRequired) {
  wire::SchemaBuilder b;
  // The returned reference is not needed: the call also stores the definition in the builder,
  // which is what the check below reads.
  wire::schema_or_ref<sample::Defaults>(b);
  EXPECT_EQ(
      compact(b.definitions().at("Defaults")),
      R"({"type":"object","properties":{)"
      R"("names":{"type":"array","items":{"type":"string"},"default":[]},)"
      R"("scale":{"type":"number","format":"float","description":"how → much","default":1.0},)"
      R"("limit":{"type":["integer","null"],"format":"int64"},)"
      R"("tag":{"type":["string","null"],"default":null},)"
      R"("inner":{"$ref":"#/$defs/Inner","default":{"text":"x"}},)"
      R"("keep":{"type":"integer","format":"uint64","minimum":0,)"
      R"("description":"line one\nline \"two\""}},)"
      R"("required":["keep"],"description":"A record with defaults."})");
}

TEST(SchemaBuilder, NameDeduplicationAndReferenceEscaping) {
  wire::SchemaBuilder b;
  EXPECT_EQ(b.definition_name("x::A", "A"), "A");
  EXPECT_EQ(b.definition_name("y::A", "A"), "A2");
  // The number goes after the whole requested name. A2 already belongs to y::A, so a 2 is appended
  // to give A22; the digit in the name is not counted up.
  EXPECT_EQ(b.definition_name("A2", "A2"), "A22");
  EXPECT_EQ(b.definition_name("z::A", "A"), "A3");
  // A known id gets back its first name and the requested one has no effect, which keeps all
  // references to a type the same.
  EXPECT_EQ(b.definition_name("x::A", "ignored"), "A");

  EXPECT_EQ(wire::schema_reference_text("Range_of_uint32"), "#/$defs/Range_of_uint32");
  // Two escapes apply: JSON Pointer writes ~ as ~0 and / as ~1, and characters that a URI fragment
  // may not hold are percent-encoded, so the space becomes %20.
  EXPECT_EQ(wire::schema_reference_text("a~b/c d"), "#/$defs/a~0b~1c%20d");
  EXPECT_EQ(wire::schema_reference_text("!$&'()*+,-.:;=?@_"), "#/$defs/!$&'()*+,-.:;=?@_");
  EXPECT_EQ(wire::schema_reference_text("<é>#"), "#/$defs/%3C%C3%A9%3E%23");
}

TEST(SchemaOperations, MakeNullable) {
  // The schema true already accepts null and stays, while false accepts nothing, so adding null
  // leaves just the null type. A type list or anyOf that already has null must not get a second
  // one. Where type and enum stand together, both need null, because a value has to satisfy each
  // of them.
  const std::pair<const char*, const char*> cases[] = {
      {"true", "true"},
      {"false", R"({"type":"null"})"},
      {R"({"$ref":"#/$defs/X"})", R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})",
       R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"string"},{"type":["integer","null"]}]})",
       R"({"anyOf":[{"type":"string"},{"type":["integer","null"]}]})"},
      // A lone anyOf without a null alternative is wrapped, not extended.
      {R"({"anyOf":[{"type":"string"}]})",
       R"({"anyOf":[{"anyOf":[{"type":"string"}]},{"type":"null"}]})"},
      {R"({"oneOf":[{"type":"null"}],"description":"d"})",
       R"({"anyOf":[{"oneOf":[{"type":"null"}],"description":"d"},{"type":"null"}]})"},
      {R"({"type":"string","format":"uuid"})", R"({"type":["string","null"],"format":"uuid"})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({"type":["string","integer"]})", R"({"type":["string","integer","null"]})"},
      {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      // "const" leaves by a swap-remove: the last member takes its place.
      {R"({"const":"a","title":"t","description":"d"})",
       R"({"description":"d","title":"t","enum":["a",null]})"},
      {R"({"title":"t","const":null,"x":1})", R"({"title":"t","x":1})"},
      {R"({"type":"string","enum":["a","b"]})",
       R"({"type":["string","null"],"enum":["a","b",null]})"},
      {R"({"enum":["a",null]})", R"({"enum":["a",null]})"},
      {R"({"description":"nothing to widen"})", R"({"description":"nothing to widen"})"},
  };
  for (const auto& [in, out] : cases) {
    wire::Json v = parse(in);
    wire::make_nullable(v);
    EXPECT_EQ(compact(v), out) << in;
  }
}

TEST(SchemaOperations, PropertiesVariantsDescriptions) {
  wire::Json s = parse(R"({"type":"object"})");
  wire::add_property(s, "a", true, parse(R"({"type":"string"})"));
  EXPECT_EQ(compact(s), R"({"type":"object","properties":{"a":{"type":"string"}}})");
  wire::add_property(s, "b", false, parse("true"));
  // Adding a again replaces its schema but keeps its place before b in properties. It joins
  // required only now, after b, hence the order b, a.
  wire::add_property(s, "a", false, parse(R"({"type":"null"})"));
  EXPECT_EQ(compact(s), R"({"type":"object","properties":{"a":{"type":"null"},"b":true},)"
                        R"("required":["b","a"]})");

  // The closed object accepts exactly one key, so the schemas of two differently named variants
  // can't both match the same object.
  EXPECT_EQ(compact(wire::tagged_variant_schema("V", parse(R"({"type":"boolean"})"))),
            R"({"type":"object","properties":{"V":{"type":"boolean"}},"required":["V"],)"
            R"("additionalProperties":false})");

  wire::Json d = parse(R"({"description":"old","type":"string"})");
  wire::set_description(d, "description", "");
  EXPECT_EQ(compact(d), R"({"description":"old","type":"string"})");
  wire::set_description(d, "description", "new");
  EXPECT_EQ(compact(d), R"({"description":"new","type":"string"})");
}

TEST(OrderedSchemaWriter, KeyOrderAndPrettyText) {
  // Keywords such as title and type move to the front, x-extra, default, empty and list keep their
  // input order, and both definition tables go last. Sorting applies to schema keywords alone:
  // under properties, type and description are property names, and under default they are data, so
  // there they stay as given. Inside Z, type moves ahead of properties and required.
  const wire::Json doc =
      parse(R"({"$defs":{"Z":{"required":["b"],"properties":{"type":{"type":"string"},)"
            R"("description":{"description":"a property named description"}},"type":"object"}},)"
            R"("oneOf":[],"definitions":{},"x-extra":{"b":1,"a":[]},)"
            R"("default":{"type":"kept","description":"in place","n":1.0,"big":-3,"e":1e-7},)"
            R"("format":"f","type":["a","null"],"description":"tab\there ü","title":"T",)"
            R"("$schema":"s","$id":"i","empty":{},"list":[true,{"format":"x","enum":[null]}]})");
  // Empty arrays and objects stay on one line, 1.0 keeps its decimal, the tab is escaped while ü
  // is not, and no newline follows the closing brace.
  const std::string expected = R"({
  "$id": "i",
  "$schema": "s",
  "title": "T",
  "description": "tab\there ü",
  "type": [
    "a",
    "null"
  ],
  "format": "f",
  "oneOf": [],
  "x-extra": {
    "b": 1,
    "a": []
  },
  "default": {
    "type": "kept",
    "description": "in place",
    "n": 1.0,
    "big": -3,
    "e": 1e-7
  },
  "empty": {},
  "list": [
    true,
    {
      "format": "x",
      "enum": [
        null
      ]
    }
  ],
  "$defs": {
    "Z": {
      "type": "object",
      "properties": {
        "type": {
          "type": "string"
        },
        "description": {
          "description": "a property named description"
        }
      },
      "required": [
        "b"
      ]
    }
  },
  "definitions": {}
})";
  EXPECT_EQ(wire::write_schema_text(doc), expected);
}

TEST(ProtocolHash, Sha1Hex) {
  EXPECT_EQ(wire::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(wire::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A million bytes fill exactly 15625 blocks of 64 bytes, so the padding needs a block of its own
  // after a long chain of full ones.
  EXPECT_EQ(wire::sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}
