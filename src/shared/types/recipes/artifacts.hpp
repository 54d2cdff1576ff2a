// Evaluation-artifact records: one EvalSample per evaluated sample (the conversation, its
// grades, the dataset and an id), written as compact JSON text. The artifact Turn here is a
// record of its own, not the worker's conversation turn. Plain values; writing cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire/codec.hpp"

namespace shared::types::recipes::artifacts {

struct TextContent {
  std::string text;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct ImageContent {
  std::string url;  // a PNG data URL
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

// One piece of a turn; in JSON the variant is the member "type", written first.
struct TurnContent : wire::Enum<TextContent, ImageContent> {
  enum Kind : std::size_t { kText, kImage };
  using Enum::Enum;

  static TurnContent text(std::string t) { return TurnContent(TextContent{std::move(t)}); }
  static TurnContent image(std::string url) { return TurnContent(ImageContent{std::move(url)}); }
};

struct Turn {
  std::string role;
  std::vector<TurnContent> content;
  std::optional<wire::Json> metadata;
  friend bool operator==(const Turn&, const Turn&) = default;
};

// The fields of a conversation given in full.
struct NewInteraction {
  std::vector<Turn> turns;
  std::optional<wire::Json> metadata;
  std::optional<std::int32_t> completion_tokens_count;
  std::optional<std::int32_t> prompt_tokens_count;
  std::string model_key;
  std::optional<std::string> usage_id;
  friend bool operator==(const NewInteraction&, const NewInteraction&) = default;
};

// A reference to an interaction that already exists, or a new one.
struct EvalSampleInteraction : wire::Enum<std::string, NewInteraction> {
  enum Kind : std::size_t { kExisting, kNew };
  using Enum::Enum;

  static EvalSampleInteraction existing(std::string id) {
    return EvalSampleInteraction(std::in_place_index<kExisting>, std::move(id));
  }
};

struct Grade {
  float value = 0.0f;  // non-finite values are written as null
  std::string grader_key;
  std::optional<std::string> reasoning;
  friend bool operator==(const Grade&, const Grade&) = default;
};

struct EvalSample {
  EvalSampleInteraction interaction;
  std::vector<Grade> grades;
  std::string dataset_key;
  std::string id;  // a version-4 UUID as hyphenated text
  friend bool operator==(const EvalSample&, const EvalSample&) = default;
};

// The sample's compact JSON text.
std::string to_json(const EvalSample& sample);

// ---------------------------------------------------------------------------------------------
// Descriptors

inline constexpr std::string_view kModule = "shared::types::recipes::artifacts";

constexpr auto wire_describe(wire::tag<TextContent>) {
  return wire::record<TextContent>("Text", kModule, wire::field("text", &TextContent::text));
}

constexpr auto wire_describe(wire::tag<ImageContent>) {
  return wire::record<ImageContent>("Image", kModule, wire::field("url", &ImageContent::url));
}

constexpr auto wire_describe(wire::tag<TurnContent>) {
  return wire::enumeration<TurnContent>("TurnContent", kModule,
                                        wire::fields_variant("text").debug_as("Text"),
                                        wire::fields_variant("image").debug_as("Image"))
      .internally_tagged("type");
}

constexpr auto wire_describe(wire::tag<Turn>) {
  return wire::record<Turn>("Turn", kModule, wire::field("role", &Turn::role),
                            wire::field("content", &Turn::content),
                            wire::field("metadata", &Turn::metadata));
}

constexpr auto wire_describe(wire::tag<NewInteraction>) {
  using N = NewInteraction;
  return wire::record<N>(
      "New", kModule, wire::field("turns", &N::turns), wire::field("metadata", &N::metadata),
      wire::field("completion_tokens_count", &N::completion_tokens_count),
      wire::field("prompt_tokens_count", &N::prompt_tokens_count),
      wire::field("model_key", &N::model_key), wire::field("usage_id", &N::usage_id));
}

constexpr auto wire_describe(wire::tag<EvalSampleInteraction>) {
  return wire::enumeration<EvalSampleInteraction>("EvalSampleInteraction", kModule,
                                                  wire::payload_variant("Existing"),
                                                  wire::fields_variant("New"));
}

constexpr auto wire_describe(wire::tag<Grade>) {
  return wire::record<Grade>("Grade", kModule, wire::field("value", &Grade::value),
                             wire::field("grader_key", &Grade::grader_key),
                             wire::field("reasoning", &Grade::reasoning));
}

constexpr auto wire_describe(wire::tag<EvalSample>) {
  using S = EvalSample;
  return wire::record<S>("EvalSample", kModule, wire::field("interaction", &S::interaction),
                         wire::field("grades", &S::grades),
                         wire::field("dataset_key", &S::dataset_key), wire::field("id", &S::id));
}

}  // namespace shared::types::recipes::artifacts
