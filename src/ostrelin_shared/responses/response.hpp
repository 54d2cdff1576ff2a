// The worker's replies: the envelope WorkerReply (a Response or the worker's error text), the
// nineteen Response variants and every record they carry, each described once for every wire
// backend (the client reads them, the local worker simulator writes them). Also the
// conversion of a reply into the payload a call expects and the message for a reply of the
// wrong kind. Plain values; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrelin_shared/requests/images.hpp"
#include "ostrelin_shared/requests/turn.hpp"
#include "shared/types/ostrelin.hpp"
#include "wire/codec.hpp"
#include "wire/schema.hpp"

namespace ostrelin_shared::responses {

using requests::ImagePatch;
using requests::PositionedPatch;
using requests::TokenizedTurn;
using requests::Turn;
using shared::types::ostrelin::FinishReason;
using shared::types::ostrelin::Timings;
using shared::types::ostrelin::Usage;

// What went wrong on the worker: parallel lists, one entry per failing rank.
struct WorkerError {
  std::vector<std::string> msg;
  std::vector<std::uint32_t> status;
  std::vector<std::uint32_t> rank;
  friend bool operator==(const WorkerError&, const WorkerError&) = default;
};

struct UnitOk {
  friend bool operator==(const UnitOk&, const UnitOk&) = default;
};

// The outcome of a command that returns nothing else.
struct UnitResult : wire::Enum<UnitOk, WorkerError> {
  enum Kind : std::size_t { kOk, kError };
  using Enum::Enum;

  static UnitResult ok() { return UnitResult(UnitOk{}); }
  bool is_ok() const noexcept { return value.index() == kOk; }
  const WorkerError* error() const noexcept { return std::get_if<kError>(&value); }
};

// The unit in which progress is counted; it has one value.
enum class Unit : std::uint8_t { Elements };

struct ProgressResponse {
  wire::usize current;
  wire::usize total;
  Unit unit = Unit::Elements;
  friend bool operator==(const ProgressResponse&, const ProgressResponse&) = default;
};

struct FunctionCallData {
  std::string call_id;
  std::string name;
  std::string arguments;
  friend bool operator==(const FunctionCallData&, const FunctionCallData&) = default;
};

// One piece of generated content. Text and Reasoning both carry a string, so alternatives
// are addressed by index (the Kind values).
struct GenerateResponseFragment : wire::Enum<std::string, std::string, FunctionCallData> {
  enum Kind : std::size_t { kText, kReasoning, kFunctionCall };

  GenerateResponseFragment() = default;
  template <std::size_t I, class... Args>
  explicit GenerateResponseFragment(std::in_place_index_t<I> i, Args&&... args)
      : Enum(i, std::forward<Args>(args)...) {}

  static GenerateResponseFragment text(std::string s) {
    return GenerateResponseFragment(std::in_place_index<kText>, std::move(s));
  }
  static GenerateResponseFragment reasoning(std::string s) {
    return GenerateResponseFragment(std::in_place_index<kReasoning>, std::move(s));
  }
  static GenerateResponseFragment function_call(FunctionCallData call) {
    return GenerateResponseFragment(std::in_place_index<kFunctionCall>, std::move(call));
  }

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  template <Kind K>
  const auto* get() const noexcept {
    return std::get_if<K>(&value);
  }
};

struct GenerateResponse {
  std::vector<GenerateResponseFragment> fragments;
  std::string raw_completion;  // before any constrained-decoding conversion
  FinishReason finish_reason = FinishReason::stop;
  std::optional<Usage> usage;
  std::optional<wire::Uuid> uuid;
  std::optional<Timings> timings;
  friend bool operator==(const GenerateResponse&, const GenerateResponse&) = default;

  // The Text fragments joined in order, without separator; other fragments add nothing.
  std::string text() const;
};

struct TokenCreateResponse {
  std::vector<std::uint32_t> data;
  std::string parsed_completion;  // empty without constrained decoding
  Timings timings;
  FinishReason finish_reason = FinishReason::stop;
  std::optional<Usage> usage;
  std::optional<wire::Uuid> uuid;
  friend bool operator==(const TokenCreateResponse&, const TokenCreateResponse&) = default;
};

// The fields of the CommandCompleted variant.
struct CommandCompleted {
  std::string model_tag;
  wire::usize dp_rank;
  friend bool operator==(const CommandCompleted&, const CommandCompleted&) = default;
};

struct InferenceResponse {
  std::string model_tag;
  wire::usize dp_rank;
  wire::usize tp_rank;  // orders the logit shards
  std::optional<std::vector<float>> logits;
  friend bool operator==(const InferenceResponse&, const InferenceResponse&) = default;
};

struct ActiveModelsResponse {
  std::vector<std::string> spawned_models;
  friend bool operator==(const ActiveModelsResponse&, const ActiveModelsResponse&) = default;
};

struct StatResponse {
  wire::usize num_output_tokens;
  wire::usize num_input_tokens;
  wire::usize num_trained_tokens;
  friend bool operator==(const StatResponse&, const StatResponse&) = default;
};

// A conversation as the token stream the model sees.
struct SerializedThread {
  std::vector<std::uint32_t> tokens;
  std::vector<float> weights;  // one per token
  std::vector<PositionedPatch> image_patches;
  // Absolute token ranges: one inner list per turn, one range per fragment of that turn.
  std::vector<std::vector<wire::RangeU32>> fragment_ranges;
  friend bool operator==(const SerializedThread&, const SerializedThread&) = default;

  // (tokens, image_patches, weights), moved out; fragment_ranges is dropped.
  std::tuple<std::vector<std::uint32_t>, std::vector<PositionedPatch>, std::vector<float>>
  into_parts() &&;
};

struct EmbedImageResponse {
  std::vector<std::uint32_t> tokens;
  std::vector<ImagePatch> patches;
  friend bool operator==(const EmbedImageResponse&, const EmbedImageResponse&) = default;
};

struct ModelInfoResponse {
  bool scalar_head = false;
  friend bool operator==(const ModelInfoResponse&, const ModelInfoResponse&) = default;
};

struct SaveResponse {
  std::string final_model_key;
  friend bool operator==(const SaveResponse&, const SaveResponse&) = default;
};

struct SpawnResponse {
  // Reported by the worker about its key-value caches; kept, never interpreted.
  std::optional<std::vector<std::pair<std::string, std::int32_t>>> kv_caches;
  friend bool operator==(const SpawnResponse&, const SpawnResponse&) = default;
};

struct CriticalError {
  std::string error;
  friend bool operator==(const CriticalError&, const CriticalError&) = default;
};

// What the worker reports. Every payload type occurs once, so a payload type names its
// variant (CommandCompleted excepted: it is a field variant).
struct Response
    : wire::Enum<std::vector<std::uint32_t>, std::vector<float>, ProgressResponse, GenerateResponse,
                 std::string, UnitResult, SpawnResponse, CriticalError, TokenCreateResponse,
                 CommandCompleted, InferenceResponse, ActiveModelsResponse, StatResponse,
                 std::vector<TokenizedTurn>, SerializedThread, EmbedImageResponse,
                 ModelInfoResponse, SaveResponse, std::vector<Turn>> {
  enum Kind : std::size_t {
    kIntArray,
    kFloatArray,
    kProgress,
    kCreateResponse,
    kStringResponse,
    kResult,
    kSpawnResponse,
    kCriticalError,
    kTokenCreateResponse,
    kCommandCompleted,
    kInferenceResponse,
    kActiveModels,
    kStats,
    kTokenizedTurns,
    kSerializedThread,
    kImageEmbedResponse,
    kModelInfoResponse,
    kSaveResponse,
    kTurns,
  };
  using Enum::Enum;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
};

// The envelope of every answer: the worker did the work (Ok) or could not (Err, its text).
struct WorkerReply : wire::Enum<Response, std::string> {
  enum Kind : std::size_t { kOk, kErr };
  using Enum::Enum;

  static WorkerReply ok(Response r) { return WorkerReply(std::in_place_index<kOk>, std::move(r)); }
  static WorkerReply err(std::string text) {
    return WorkerReply(std::in_place_index<kErr>, std::move(text));
  }
  bool is_ok() const noexcept { return value.index() == kOk; }
  const Response* response() const noexcept { return std::get_if<kOk>(&value); }
  Response* response() noexcept { return std::get_if<kOk>(&value); }
  const std::string* error() const noexcept { return std::get_if<kErr>(&value); }
};

// The payload of a one-payload variant when the reply is of that variant; otherwise the
// reply itself, unchanged, for the caller's wrong-kind message.
template <class P>
wire::Result<P, Response> try_into(Response reply) {
  static_assert(!std::is_same_v<P, CommandCompleted>, "CommandCompleted carries fields");
  if (auto* p = std::get_if<P>(&reply.value)) return std::move(*p);
  return wire::unexpected(std::move(reply));
}

// "did not receive the expected response type <request> Ok(<reply>)": the failure of a call
// whose reply is of another kind than its request expects. `request_debug` is the request's
// debug text, formatted before sending.
std::string wrong_response_kind_message(std::string_view request_debug, const Response& reply);

// "N tokens" and "N image patches": the counts an image-embedding reply shows instead of
// its lists.
void debug_token_count(std::string& out, const std::vector<std::uint32_t>& tokens);
void debug_patch_count(std::string& out, const std::vector<ImagePatch>& patches);

// ---------------------------------------------------------------------------------------------
// Descriptors

inline constexpr std::string_view kModule = "ostrelin_shared::responses";

constexpr auto wire_describe(wire::tag<WorkerError>) {
  return wire::record<WorkerError>("WorkerError", kModule, wire::field("msg", &WorkerError::msg),
                                   wire::field("status", &WorkerError::status),
                                   wire::field("rank", &WorkerError::rank));
}

constexpr auto wire_describe(wire::tag<UnitResult>) {
  return wire::enumeration<UnitResult>("UnitResult", kModule, wire::unit_variant("Ok"),
                                       wire::payload_variant("Error"));
}

constexpr auto wire_describe(wire::tag<Unit>) {
  return wire::unit_enumeration<Unit>("Unit", kModule, wire::unit_variant("Elements"));
}

constexpr auto wire_describe(wire::tag<ProgressResponse>) {
  using P = ProgressResponse;
  return wire::record<P>("ProgressResponse", kModule, wire::field("current", &P::current),
                         wire::field("total", &P::total), wire::field("unit", &P::unit));
}

constexpr auto wire_describe(wire::tag<FunctionCallData>) {
  using F = FunctionCallData;
  return wire::record<F>("FunctionCallData", kModule, wire::field("call_id", &F::call_id),
                         wire::field("name", &F::name), wire::field("arguments", &F::arguments));
}

constexpr auto wire_describe(wire::tag<GenerateResponseFragment>) {
  return wire::enumeration<GenerateResponseFragment>(
      "GenerateResponseFragment", kModule, wire::payload_variant("Text"),
      wire::payload_variant("Reasoning"), wire::payload_variant("FunctionCall"));
}

constexpr auto wire_describe(wire::tag<GenerateResponse>) {
  using G = GenerateResponse;
  return wire::record<G>(
      "GenerateResponse", kModule, wire::field("fragments", &G::fragments),
      wire::field("raw_completion", &G::raw_completion)
          .describe("The original model output before any constrained decoding "
                    "conversion (e.g. XML→JSON).\nSame as the text fragment when "
                    "no conversion is needed."),
      wire::field("finish_reason", &G::finish_reason), wire::field("usage", &G::usage),
      wire::field("uuid", &G::uuid), wire::field("timings", &G::timings));
}

constexpr auto wire_describe(wire::tag<TokenCreateResponse>) {
  using T = TokenCreateResponse;
  return wire::record<T>(
      "TokenCreateResponse", kModule, wire::field("data", &T::data),
      wire::field("parsed_completion", &T::parsed_completion)
          .describe("When constrained decoding is active: the parsed JSON after any "
                    "format conversion (e.g. XML→JSON).\nEmpty string when no "
                    "constrained decoding is used."),
      wire::field("timings", &T::timings), wire::field("finish_reason", &T::finish_reason),
      wire::field("usage", &T::usage), wire::field("uuid", &T::uuid));
}

constexpr auto wire_describe(wire::tag<CommandCompleted>) {
  using C = CommandCompleted;
  return wire::record<C>("CommandCompleted", kModule, wire::field("model_tag", &C::model_tag),
                         wire::field("dp_rank", &C::dp_rank));
}

constexpr auto wire_describe(wire::tag<InferenceResponse>) {
  using I = InferenceResponse;
  return wire::record<I>("InferenceResponse", kModule, wire::field("model_tag", &I::model_tag),
                         wire::field("dp_rank", &I::dp_rank),
                         wire::field("tp_rank", &I::tp_rank)
                             .describe("TP rank of the responding worker (used to order logit "
                                       "shards)"),
                         wire::field("logits", &I::logits)
                             .describe("Logits returned if respond_logits was set in the "
                                       "inference command"))
      .describe("Response from an inference command, optionally containing logits");
}

constexpr auto wire_describe(wire::tag<ActiveModelsResponse>) {
  return wire::record<ActiveModelsResponse>(
      "ActiveModelsResponse", kModule,
      wire::field("spawned_models", &ActiveModelsResponse::spawned_models));
}

constexpr auto wire_describe(wire::tag<StatResponse>) {
  using S = StatResponse;
  return wire::record<S>("StatResponse", kModule,
                         wire::field("num_output_tokens", &S::num_output_tokens),
                         wire::field("num_input_tokens", &S::num_input_tokens),
                         wire::field("num_trained_tokens", &S::num_trained_tokens));
}

constexpr auto wire_describe(wire::tag<SerializedThread>) {
  using S = SerializedThread;
  return wire::record<S>("SerializedThread", kModule, wire::field("tokens", &S::tokens),
                         wire::field("weights", &S::weights),
                         wire::field("image_patches", &S::image_patches),
                         wire::field("fragment_ranges", &S::fragment_ranges)
                             .defaulted()
                             .describe("Absolute token ranges per turn per fragment in the "
                                       "serialized token stream."));
}

constexpr auto wire_describe(wire::tag<EmbedImageResponse>) {
  using E = EmbedImageResponse;
  return wire::record<E>("EmbedImageResponse", kModule,
                         wire::field("tokens", &E::tokens).debug_with(&debug_token_count),
                         wire::field("patches", &E::patches).debug_with(&debug_patch_count));
}

constexpr auto wire_describe(wire::tag<ModelInfoResponse>) {
  return wire::record<ModelInfoResponse>(
      "ModelInfoResponse", kModule, wire::field("scalar_head", &ModelInfoResponse::scalar_head));
}

constexpr auto wire_describe(wire::tag<SaveResponse>) {
  return wire::record<SaveResponse>("SaveResponse", kModule,
                                    wire::field("final_model_key", &SaveResponse::final_model_key));
}

constexpr auto wire_describe(wire::tag<SpawnResponse>) {
  return wire::record<SpawnResponse>("SpawnResponse", kModule,
                                     wire::field("kv_caches", &SpawnResponse::kv_caches));
}

constexpr auto wire_describe(wire::tag<CriticalError>) {
  return wire::record<CriticalError>("CriticalError", kModule,
                                     wire::field("error", &CriticalError::error));
}

constexpr auto wire_describe(wire::tag<Response>) {
  using wire::fields_variant;
  using wire::payload_variant;
  return wire::enumeration<Response>(
      "Response", kModule, payload_variant("IntArray"), payload_variant("FloatArray"),
      payload_variant("Progress"), payload_variant("CreateResponse"),
      payload_variant("StringResponse"), payload_variant("Result"),
      payload_variant("SpawnResponse"), payload_variant("CriticalError"),
      payload_variant("TokenCreateResponse"), fields_variant("CommandCompleted"),
      payload_variant("InferenceResponse"), payload_variant("ActiveModels"),
      payload_variant("Stats"), payload_variant("TokenizedTurns"),
      payload_variant("SerializedThread"), payload_variant("ImageEmbedResponse"),
      payload_variant("ModelInfoResponse"), payload_variant("SaveResponse"),
      payload_variant("Turns"));
}

constexpr auto wire_describe(wire::tag<WorkerReply>) {
  return wire::enumeration<WorkerReply>("WorkerReply", kModule, wire::payload_variant("Ok"),
                                        wire::payload_variant("Err"));
}

}  // namespace ostrelin_shared::responses

namespace wire {

// The reply envelope is described as a result: {"Ok": Response} or {"Err": text}, without
// "additionalProperties", under the name "Result_of_Response_or_string".
template <>
struct WireSchema<ostrelin_shared::responses::WorkerReply>
    : ResultSchema<ostrelin_shared::responses::Response, std::string> {};

}  // namespace wire
