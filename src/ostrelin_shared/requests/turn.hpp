// Conversation turns: the text form (Turn with its content fragments), the token form
// (TokenizedTurn) and the training weight of a turn (TurnWeight), with their wire
// descriptors, the role constructors and the fragment dictionaries through which Python code
// sees and builds fragments. Plain values; images and patches inside are shared and immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "ostrelin_shared/requests/images.hpp"
#include "ostrelin_shared/utils/image_error.hpp"
#include "wire/codec.hpp"

namespace ostrelin_shared::requests {

// The records of the three field variants of TurnContentFragment.
namespace fragment {

struct StructuredOutput {
  std::string raw_text;     // the model output as produced (XML, JSON or other text)
  std::string parsed_json;  // after any format conversion
  std::string schema;       // the JSON schema used for constrained decoding
  friend bool operator==(const StructuredOutput&, const StructuredOutput&) = default;
};

struct FunctionCall {
  std::string call_id;
  std::string name;
  std::string arguments;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

struct ToolResponse {
  std::optional<std::string> call_id;
  std::string content;
  friend bool operator==(const ToolResponse&, const ToolResponse&) = default;
};

}  // namespace fragment

// Loads the image an "image" fragment dictionary names (URL, data URL or file path). Blocking;
// bindings pass their own to run URL fetches off the event loop.
using ImageLoader = std::function<utils::ImageResult<DecodedImage>(std::string_view)>;

// The default loader: utils::image_utils::image_from_string.
utils::ImageResult<DecodedImage> load_image(std::string_view text);

// One piece of a turn. Text and Reasoning both carry a string, so alternatives are addressed
// by index (the Kind values), never by type.
struct TurnContentFragment
    : wire::Enum<std::string, DecodedImage, fragment::StructuredOutput, std::string,
                 fragment::FunctionCall, fragment::ToolResponse> {
  enum Kind : std::size_t {
    kText,
    kImage,
    kStructuredOutput,
    kReasoning,
    kFunctionCall,
    kToolResponse
  };

  TurnContentFragment() = default;
  template <std::size_t I, class... Args>
  explicit TurnContentFragment(std::in_place_index_t<I> i, Args&&... args)
      : Enum(i, std::forward<Args>(args)...) {}

  static TurnContentFragment text(std::string s) {
    return TurnContentFragment(std::in_place_index<kText>, std::move(s));
  }
  static TurnContentFragment image(DecodedImage image) {
    return TurnContentFragment(std::in_place_index<kImage>, std::move(image));
  }
  static TurnContentFragment structured_output(std::string raw_text, std::string parsed_json,
                                               std::string schema) {
    return TurnContentFragment(
        std::in_place_index<kStructuredOutput>,
        fragment::StructuredOutput{std::move(raw_text), std::move(parsed_json), std::move(schema)});
  }
  static TurnContentFragment reasoning(std::string s) {
    return TurnContentFragment(std::in_place_index<kReasoning>, std::move(s));
  }
  static TurnContentFragment function_call(std::string call_id, std::string name,
                                           std::string arguments) {
    return TurnContentFragment(
        std::in_place_index<kFunctionCall>,
        fragment::FunctionCall{std::move(call_id), std::move(name), std::move(arguments)});
  }
  static TurnContentFragment tool_response(std::optional<std::string> call_id,
                                           std::string content) {
    return TurnContentFragment(std::in_place_index<kToolResponse>,
                               fragment::ToolResponse{std::move(call_id), std::move(content)});
  }

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  template <Kind K>
  const auto* get() const noexcept {
    return std::get_if<K>(&value);
  }

  // {"type": ..., then the variant's fields}; "call_id" of a tool response only when present;
  // an image as a PNG data URL. Fails only when an image cannot be written as PNG (no pixels).
  wire::Result<boost::json::object, std::string> to_dict() const;

  // The inverse of to_dict; every value must be a string. The error is the text to raise.
  static wire::Result<TurnContentFragment, std::string> from_dict(const boost::json::object& dict,
                                                                  const ImageLoader& load);
  static wire::Result<TurnContentFragment, std::string> from_dict(const boost::json::object& dict) {
    return from_dict(dict, load_image);
  }
};

struct Turn {
  std::string role;  // "user", "system", "assistant", "tool" by convention; any text allowed
  std::vector<TurnContentFragment> content;
  friend bool operator==(const Turn&, const Turn&) = default;

  // A turn holding one Text fragment.
  static Turn new_(std::string role, std::string text);
  static Turn user(std::string text) { return new_("user", std::move(text)); }
  static Turn system(std::string text) { return new_("system", std::move(text)); }
  static Turn assistant(std::string text) { return new_("assistant", std::move(text)); }
  static Turn tool(std::string content, std::optional<std::string> call_id);

  // Builds each fragment in order with from_dict; the first failure is the result, and no
  // later dictionary is read.
  static wire::Result<Turn, std::string> new_from_fragments(std::string role,
                                                            const boost::json::array& dicts,
                                                            const ImageLoader& load);
  static wire::Result<Turn, std::string> new_from_fragments(std::string role,
                                                            const boost::json::array& dicts) {
    return new_from_fragments(std::move(role), dicts, load_image);
  }
};

struct TokenizedTurn {
  std::string role;
  std::vector<std::uint32_t> content;  // token ids
  std::vector<PositionedPatch> image_patches;
  std::vector<wire::RangeU32> fragment_ranges;  // token range of each content fragment
  friend bool operator==(const TokenizedTurn&, const TokenizedTurn&) = default;

  static TokenizedTurn assistant(std::vector<std::uint32_t> tokens);
};

enum class TurnWeightEnum : std::uint8_t { LastToken, PerToken, Normalized };

// No default: every producer states both the flavour and the multiplier.
struct TurnWeight {
  TurnWeightEnum flavor = TurnWeightEnum::LastToken;
  float mult = 0.0f;
  friend bool operator==(const TurnWeight&, const TurnWeight&) = default;
};

using WeightedTurn = std::pair<Turn, TurnWeight>;
using WeightedTokenizedTurn = std::pair<TokenizedTurn, TurnWeight>;

// ---------------------------------------------------------------------------------------------
// Descriptors

namespace fragment {

constexpr auto wire_describe(wire::tag<StructuredOutput>) {
  return wire::record<StructuredOutput>(
      "StructuredOutput", "ostrelin_shared::requests",
      wire::field("raw_text", &StructuredOutput::raw_text)
          .describe("The original model output (may be XML, JSON, etc.)"),
      wire::field("parsed_json", &StructuredOutput::parsed_json)
          .describe("The parsed JSON after any format conversion"),
      wire::field("schema", &StructuredOutput::schema)
          .describe("The JSON schema used for constrained decoding"));
}

constexpr auto wire_describe(wire::tag<FunctionCall>) {
  return wire::record<FunctionCall>(
      "FunctionCall", "ostrelin_shared::requests", wire::field("call_id", &FunctionCall::call_id),
      wire::field("name", &FunctionCall::name), wire::field("arguments", &FunctionCall::arguments));
}

constexpr auto wire_describe(wire::tag<ToolResponse>) {
  return wire::record<ToolResponse>("ToolResponse", "ostrelin_shared::requests",
                                    wire::field("call_id", &ToolResponse::call_id),
                                    wire::field("content", &ToolResponse::content));
}

}  // namespace fragment

constexpr auto wire_describe(wire::tag<TurnContentFragment>) {
  return wire::enumeration<TurnContentFragment>(
      "TurnContentFragment", "ostrelin_shared::requests", wire::payload_variant("Text"),
      wire::payload_variant("Image"), wire::fields_variant("StructuredOutput"),
      wire::payload_variant("Reasoning"), wire::fields_variant("FunctionCall"),
      wire::fields_variant("ToolResponse"));
}

constexpr auto wire_describe(wire::tag<Turn>) {
  return wire::record<Turn>("Turn", "ostrelin_shared::requests", wire::field("role", &Turn::role),
                            wire::field("content", &Turn::content));
}

constexpr auto wire_describe(wire::tag<TokenizedTurn>) {
  using T = TokenizedTurn;
  return wire::record<T>(
      "TokenizedTurn", "ostrelin_shared::requests", wire::field("role", &T::role),
      wire::field("content", &T::content),
      wire::field("image_patches", &T::image_patches).debug_with(&debug_image_patches),
      wire::field("fragment_ranges", &T::fragment_ranges)
          .defaulted()
          .describe("Token range of each content fragment within `content`."));
}

constexpr auto wire_describe(wire::tag<TurnWeightEnum>) {
  return wire::unit_enumeration<TurnWeightEnum>(
      "TurnWeightEnum", "ostrelin_shared::requests", wire::unit_variant("LastToken"),
      wire::unit_variant("PerToken"), wire::unit_variant("Normalized"));
}

constexpr auto wire_describe(wire::tag<TurnWeight>) {
  return wire::record<TurnWeight>("TurnWeight", "ostrelin_shared::requests",
                                  wire::field("flavor", &TurnWeight::flavor),
                                  wire::field("mult", &TurnWeight::mult));
}

}  // namespace ostrelin_shared::requests

namespace wire {

// An Image fragment shows only the word Image: no parentheses, no size, no pixels.
template <>
struct Codec<ostrelin_shared::requests::TurnContentFragment>
    : detail::EnumCodec<ostrelin_shared::requests::TurnContentFragment> {
  static void debug(std::string& out, const ostrelin_shared::requests::TurnContentFragment& f) {
    if (f.kind() == ostrelin_shared::requests::TurnContentFragment::kImage) {
      out.append("Image");
      return;
    }
    detail::EnumCodec<ostrelin_shared::requests::TurnContentFragment>::debug(out, f);
  }
};

}  // namespace wire
