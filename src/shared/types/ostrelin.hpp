// Shared generation, tool, usage and timing records that ride inside worker commands and
// replies. Plain values, each described once for every wire backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/codec.hpp"

namespace shared::types::ostrelin {

namespace request {

namespace tools {

// A tool definition of the Model Context Protocol, held in memory only.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  // The schema stays raw JSON here, whereas Tool::parameters holds a typed Schema.
  wire::Json input_schema;
  friend bool operator==(const McpTool&, const McpTool&) = default;
};

// Enumerators pair with the variants in wire_describe by position alone, since the descriptor
// names no enumerator. Add or reorder in both places together, or array could be written as
// "object".
enum class SchemaType : std::uint8_t {
  type_unspecified,
  string,
  number,
  integer,
  boolean,
  array,
  object,
};

// A tool parameter schema: a fixed subset of JSON Schema. Owns its sub-schemas (deep copy).
struct Schema {
  // Travels under the key "type" and, unlike the other members, is not marked defaulted.
  SchemaType tpe = SchemaType::type_unspecified;
  std::optional<std::string> format;
  std::optional<std::string> description;
  std::optional<bool> nullable;
  // Travels as "enum", a C++ keyword that cannot name a member.
  std::optional<std::vector<std::string>> enumeration;
  std::optional<std::int64_t> max_items;
  std::optional<std::int64_t> min_items;
  // Schema is still incomplete inside its own definition, so nested schemas sit behind wire::Box
  // instead of being held by value.
  std::optional<wire::StringMap<wire::Box<Schema>>> properties;
  std::optional<std::vector<std::string>> required;
  // Element schema: for a list of strings, tpe is array and the boxed schema's tpe is string.
  std::optional<wire::Box<Schema>> items;
  friend bool operator==(const Schema&, const Schema&) = default;
};

// A tool read without parameters keeps nullopt there, which stays distinct from a Schema whose
// type is type_unspecified.
struct Tool {
  std::string name;
  std::string description;
  std::optional<Schema> parameters;
  friend bool operator==(const Tool&, const Tool&) = default;
};

// Reads a user's tool parameter schema from a parsed JSON value; the error is the reader's text.
wire::Result<Schema, std::string> schema_from_json_value(const wire::Json& value);

}  // namespace tools

// Both members are plain text: the schema is a JSON string, not a tools::Schema, and stays
// unparsed in this record.
struct ConstrainedDecoding {
  std::string schema;
  std::string format;
  friend bool operator==(const ConstrainedDecoding&, const ConstrainedDecoding&) = default;
};

// Sampling and stopping settings. The member initialisers are the declared defaults a reader
// fills for missing keys; three fields live in memory only and never travel.
struct GenerateParameters {
  std::vector<std::string> stop_sequences;
  // nullopt means no maximum was given and differs from 0; min_num_tokens has no such unset state.
  std::optional<std::uint32_t> max_num_tokens;
  std::uint32_t min_num_tokens = 0;
  float temperature = 1.0f;
  float top_p = 1.0f;
  // Never travels, so a record read from the wire has this empty whatever the sender held.
  std::string serialized_python;
  // 300000 ms is 300 s, or five minutes.
  std::uint64_t max_ttft_ms = 300000;
  std::vector<std::string> tool_uris;
  // In memory only. nullopt, the state after reading from the wire, differs from a map that is
  // present but empty.
  std::optional<wire::StringMap<std::vector<tools::McpTool>>> resolved_tools;
  // In memory only, so it is 0 again in a record read from the wire. As a uint8_t it wraps to 0
  // when incremented past 255.
  std::uint8_t recursion_depth = 0;
  std::optional<ConstrainedDecoding> constrained_decoding;
  // Compares the in-memory fields too, so a record that has travelled differs from its source if
  // serialized_python, resolved_tools or recursion_depth was not at its default. A NaN temperature
  // or top_p makes a record unequal even to itself.
  friend bool operator==(const GenerateParameters&, const GenerateParameters&) = default;
};

// A request that omits create_params gets a default GenerateParameters, for example temperature
// 1.0 and max_ttft_ms 300000, and one that omits streaming gets false.
struct GenerateRequest {
  std::string prompt;
  std::string model_tag;
  GenerateParameters create_params;
  bool streaming = false;
  // nullopt means no adapter index was given; index 0 is a value of its own.
  std::optional<wire::isize> adapter_idx;
  friend bool operator==(const GenerateRequest&, const GenerateRequest&) = default;
};

// The longest prefix of at most `limit` bytes ending on a character boundary, followed by
// "... (N chars)" (N in bytes) when the text is longer than the limit.
std::string truncate_string(std::string_view text, std::size_t limit);

}  // namespace request

namespace response {

// The order must match the variants in wire_describe, which are paired by position. A
// value-initialised FinishReason is stop, not running, so set it explicitly while output is still
// being produced.
enum class FinishReason : std::uint8_t { stop, length, running, timeout };

struct Usage {
  std::uint32_t completion_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::optional<wire::Uuid> usage_id;
  friend bool operator==(const Usage&, const Usage&) = default;
};

}  // namespace response

// An empty optional keeps "no value" apart from a measured zero. ttft_from_creation is the one
// member without that state, so it has to be filled in before the record means anything.
struct Timings {
  std::optional<wire::Duration> kv_cache_allocated;
  wire::Duration ttft_from_creation;
  std::optional<wire::Duration> ttft_from_cache_allocation;
  std::optional<wire::Duration> tbt;
  std::optional<float> spec_dec_acceptance_rate;
  friend bool operator==(const Timings&, const Timings&) = default;
};

using request::ConstrainedDecoding;
using request::GenerateParameters;
using request::GenerateRequest;
using request::tools::Schema;
using request::tools::SchemaType;
using request::tools::Tool;
using response::FinishReason;
using response::Usage;

// ---------------------------------------------------------------------------------------------
// Descriptors

namespace request {
namespace tools {

// Each descriptor sits in its type's own namespace, where argument-dependent lookup through
// wire::tag finds it. The deduced return type also means the body must be visible before use, so
// these stay in the header.
constexpr auto wire_describe(wire::tag<McpTool>) {
  return wire::record<McpTool>("Tool", "rmcp::model", wire::field("name", &McpTool::name),
                               wire::field("description", &McpTool::description),
                               wire::field("input_schema", &McpTool::input_schema));
}

// The wire text is all lower case, so type_unspecified travels as "typeunspecified" without the
// underscore; the debug_as names affect debug output only.
constexpr auto wire_describe(wire::tag<SchemaType>) {
  return wire::unit_enumeration<SchemaType>(
      "SchemaType", "shared::types::ostrelin::request::tools",
      wire::unit_variant("typeunspecified").debug_as("TypeUnspecified"),
      wire::unit_variant("string").debug_as("String"),
      wire::unit_variant("number").debug_as("Number"),
      wire::unit_variant("integer").debug_as("Integer"),
      wire::unit_variant("boolean").debug_as("Boolean"),
      wire::unit_variant("array").debug_as("Array"),
      wire::unit_variant("object").debug_as("Object"));
}

// Every field but "type" is defaulted, so {"type":"string"} reads as a Schema with tpe string and
// nullopt everywhere else.
constexpr auto wire_describe(wire::tag<Schema>) {
  return wire::record<Schema>(
      "Schema", "shared::types::ostrelin::request::tools",
      wire::field("type", &Schema::tpe).debug_as("tpe"),
      wire::field("format", &Schema::format).defaulted(),
      wire::field("description", &Schema::description).defaulted(),
      wire::field("nullable", &Schema::nullable).defaulted(),
      wire::field("enum", &Schema::enumeration).defaulted().debug_as("enumeration"),
      wire::field("max_items", &Schema::max_items).defaulted(),
      wire::field("min_items", &Schema::min_items).defaulted(),
      wire::field("properties", &Schema::properties).defaulted(),
      wire::field("required", &Schema::required).defaulted(),
      wire::field("items", &Schema::items).defaulted());
}

// Shares the record name "Tool" with the McpTool descriptor; the module string tells the two
// apart.
constexpr auto wire_describe(wire::tag<Tool>) {
  return wire::record<Tool>("Tool", "shared::types::ostrelin::request::tools",
                            wire::field("name", &Tool::name),
                            wire::field("description", &Tool::description),
                            wire::field("parameters", &Tool::parameters).defaulted())
      .describe(
          "Provider-agnostic tool definition.\n"
          "Each external-model provider converts this to its native API format.");
}

}  // namespace tools

constexpr auto wire_describe(wire::tag<ConstrainedDecoding>) {
  return wire::record<ConstrainedDecoding>(
      "ConstrainedDecoding", "shared::types::ostrelin::request",
      wire::field("schema", &ConstrainedDecoding::schema).describe("JSON schema as a string"),
      wire::field("format", &ConstrainedDecoding::format));
}

// A defaulted key that is missing takes the member initialiser: {"max_num_tokens":50} gives
// temperature 1.0, top_p 1.0 and no stop sequences. Changing an initialiser therefore changes how
// existing messages are read. max_num_tokens is the one travelling field not marked defaulted.
constexpr auto wire_describe(wire::tag<GenerateParameters>) {
  using P = GenerateParameters;
  return wire::record<P>("GenerateParameters", "shared::types::ostrelin::request",
                         wire::field("stop_sequences", &P::stop_sequences).defaulted(),
                         wire::field("max_num_tokens", &P::max_num_tokens),
                         wire::field("min_num_tokens", &P::min_num_tokens).defaulted(),
                         wire::field("temperature", &P::temperature).defaulted(),
                         wire::field("top_p", &P::top_p).defaulted(),
                         wire::field("serialized_python", &P::serialized_python).in_memory(),
                         wire::field("max_ttft_ms", &P::max_ttft_ms).defaulted(),
                         wire::field("tool_uris", &P::tool_uris).defaulted(),
                         wire::field("resolved_tools", &P::resolved_tools).in_memory(),
                         wire::field("recursion_depth", &P::recursion_depth).in_memory(),
                         wire::field("constrained_decoding", &P::constrained_decoding).defaulted());
}

// Appends the prompt cut to 100 bytes: 250 ASCII characters print as the first 100 followed by
// "... (250 chars)". Declared here because the descriptor below takes its address.
void debug_truncated_prompt(std::string& out, const std::string& prompt);

// debug_with shortens the prompt in debug output only; the wire carries it whole.
constexpr auto wire_describe(wire::tag<GenerateRequest>) {
  using G = GenerateRequest;
  return wire::record<G>("GenerateRequest", "shared::types::ostrelin::request",
                         wire::field("prompt", &G::prompt).debug_with(&debug_truncated_prompt),
                         wire::field("model_tag", &G::model_tag),
                         wire::field("create_params", &G::create_params).defaulted(),
                         wire::field("streaming", &G::streaming)
                             .defaulted()
                             .describe("if `true` the response will be a stream"),
                         wire::field("adapter_idx", &G::adapter_idx));
}

}  // namespace request

namespace response {

// Listed in enumerator order, stop first, because position is what links a name to its value.
constexpr auto wire_describe(wire::tag<FinishReason>) {
  return wire::unit_enumeration<FinishReason>("FinishReason", "shared::types::ostrelin::response",
                                              wire::unit_variant("stop").debug_as("Stop"),
                                              wire::unit_variant("length").debug_as("Length"),
                                              wire::unit_variant("running").debug_as("Running"),
                                              wire::unit_variant("timeout").debug_as("Timeout"));
}

// No field here is marked defaulted, so the zero initialisers of the counts serve code that builds
// a Usage, not a reader filling gaps.
constexpr auto wire_describe(wire::tag<Usage>) {
  return wire::record<Usage>("Usage", "shared::types::ostrelin::response",
                             wire::field("completion_tokens", &Usage::completion_tokens),
                             wire::field("prompt_tokens", &Usage::prompt_tokens),
                             wire::field("usage_id", &Usage::usage_id));
}

}  // namespace response

// The optional members are not marked defaulted here, unlike those of Schema.
constexpr auto wire_describe(wire::tag<Timings>) {
  using T = Timings;
  return wire::record<T>("Timings", "shared::types::ostrelin",
                         wire::field("kv_cache_allocated", &T::kv_cache_allocated),
                         wire::field("ttft_from_creation", &T::ttft_from_creation),
                         wire::field("ttft_from_cache_allocation", &T::ttft_from_cache_allocation),
                         wire::field("tbt", &T::tbt),
                         wire::field("spec_dec_acceptance_rate", &T::spec_dec_acceptance_rate));
}

}  // namespace shared::types::ostrelin
