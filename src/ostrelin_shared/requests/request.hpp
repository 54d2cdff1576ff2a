// The worker command catalogue: the enumeration Request with its nineteen variants, the
// front-end family (FrontRequest, FrontRequestWithTag, FrontRequestWithoutTag), every payload
// record and the small enumerations inside them, each described once for every wire backend.
// Plain values with deep copies, except image patches and pictures, which are shared and
// immutable. The client only writes these; the readers exist for the worker simulator and
// tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrelin_shared/requests/images.hpp"
#include "ostrelin_shared/requests/turn.hpp"
#include "shared/types/ostrelin.hpp"
#include "wire/codec.hpp"

namespace ostrelin_shared::requests {

using shared::types::ostrelin::ConstrainedDecoding;
using shared::types::ostrelin::GenerateParameters;
using shared::types::ostrelin::GenerateRequest;
using shared::types::ostrelin::Tool;

// The descriptor below lists the same names in the same order, Logits 0, Logprobs 1 and Score 2. A
// new value needs an entry at the same place in both lists.
enum class PostProcessor : std::uint8_t { Logits, Logprobs, Score };

// Held by Request directly, with no record around it: `into_request(Signals::Exit)` gives a
// Request whose payload is the bare value. A signal therefore cannot name a model;
// DeallocModelRequest is the command that carries a model tag.
enum class Signals : std::uint8_t { Exit, SimulateWorkerError, DeallocAll };

// Patch positions and constrained ranges both count tokens, so an edit of `tokens` has to move
// them too. Putting two tokens in front shifts a patch at position 5 to 7 and a range [0, 4) to
// [2, 6).
struct Forward {
  std::string model_tag;
  std::vector<std::uint32_t> tokens;
  std::vector<PositionedPatch> image_patches;
  PostProcessor post_processor = PostProcessor::Logits;
  // None and 0 are different values here and in the other commands with an optional index: 0 names
  // an adapter, none names no adapter at all.
  std::optional<wire::isize> adapter_idx;
  // Each token range [start, end) gets its own grammar from its schema.
  std::vector<std::pair<wire::RangeU32, ConstrainedDecoding>> constrained_segments;
  friend bool operator==(const Forward&, const Forward&) = default;
};

// Has no adapter index; AdapterLoad is the counterpart that addresses one adapter of a backbone
// model.
struct Load {
  std::string load_path;
  std::string model_tag;
  friend bool operator==(const Load&, const Load&) = default;
};

// Equality compares the floats by value, so a step with a NaN in `lr`, `wd` or `max_grad_norm` is
// not equal even to its own copy. The same holds for the other records here that contain floats.
struct OptimStep {
  float lr = 0.0f;
  float wd = 0.0f;
  float max_grad_norm = 0.0f;
  std::uint64_t step = 0;
  std::string model_tag;
  std::optional<wire::isize> adapter_idx;
  friend bool operator==(const OptimStep&, const OptimStep&) = default;
};

// `model_key` may be none, whereas `project` is a plain string and so is always present, possibly
// empty. The two draft fields are also optional, and the descriptor marks just these two as
// defaulted.
struct Save {
  std::string save_path;
  std::string model_tag;
  bool inference_only = false;
  std::optional<std::string> model_key;
  std::string project;
  std::optional<std::string> draft_target;
  std::optional<std::uint32_t> num_draft_steps;
  friend bool operator==(const Save&, const Save&) = default;
};

// Defined ahead of Spawn because Spawn holds it in a std::optional member, which needs the
// complete type.
struct SpeculativeDecodingConfig {
  std::optional<std::string> draft_model_path;
  std::uint32_t num_draft_steps = 0;
  std::optional<std::string> draft_model_tag;
  std::optional<std::string> target_model_tag;
  std::optional<std::vector<std::string>> concurrent_models_buffers;
  friend bool operator==(const SpeculativeDecodingConfig&,
                         const SpeculativeDecodingConfig&) = default;
};

// Travels in two places: as a command of its own in Request, and inside FrontRequestWithoutTag as
// the connectivity check. The record is identical in both, so only the enclosing enumeration tells
// the worker which one is meant. Building it member by member skips the derivation that
// `new_without_ranks` performs and leaves the limits at 0 until they are set.
struct Spawn {
  std::string model_tag;
  std::optional<std::string> model_config;
  std::optional<std::string> model_path;
  // Optional in the record, while `pp` and `dp` are plain numbers. `new_without_ranks` takes a
  // plain `tp` and stores it as present, so none arises only in a Spawn built another way.
  std::optional<std::uint32_t> tp;
  std::uint32_t pp = 0;
  std::uint32_t dp = 0;
  std::string tokenizer;
  bool tokenizer_pretrained = false;
  std::uint32_t kv_cache_len = 0;
  // `new_without_ranks` takes a single `max_seqlen` and derives this limit and the inference one
  // from it. The two can differ afterwards, because the training batch limit may cut the training
  // length alone.
  std::uint32_t max_seqlen_train = 0;
  std::uint32_t max_seqlen_inf = 0;
  std::uint32_t num_adapters = 0;
  // The member default is 0, not the environment's value: the fallback of 4096 comes from
  // `default_max_tokens_in_inf_batch()` and is not applied by default construction.
  std::uint32_t max_tokens_in_inf_batch = 0;
  std::uint32_t max_tokens_in_train_batch = 0;
  // No parameter of `new_without_ranks` carries this flag, nor `override_with_scalar_head`; a
  // caller that wants either one sets it on the returned value.
  bool is_bidirectional = false;
  bool is_trainable = false;
  std::optional<bool> spawn_lora;
  bool override_with_scalar_head = false;
  std::optional<std::string> api_key;
  // None and an empty list are distinct values, also for equality. `new_without_ranks` leaves it
  // at none.
  std::optional<std::vector<std::uint32_t>> ranks;
  wire::usize vocab_size;
  std::optional<std::string> extra_params;
  std::optional<SpeculativeDecodingConfig> spec_dec;
  std::optional<std::string> endpoint;
  // The draft model is an EAGLE-3 model: the target captures intermediate hidden states.
  bool eagle3_draft = false;
  friend bool operator==(const Spawn&, const Spawn&) = default;

  // Derives the sequence-length and batch limits from the caller's values and fills the fixed
  // defaults (tp present, no ranks, vocab_size 0, no spawn_lora, eagle3_draft false). Reads
  // DEFAULT_MAX_TOKENS_IN_INF_BATCH on every call; logs a WARN when the training batch limit
  // cuts the training sequence length.
  static Spawn new_without_ranks(std::string model_tag, std::optional<std::string> model_config,
                                 std::optional<std::string> model_path, std::uint32_t tp,
                                 std::uint32_t pp, std::uint32_t dp, std::string tokenizer,
                                 bool tokenizer_pretrained, std::uint32_t kv_cache_len,
                                 std::uint32_t max_seqlen, std::uint32_t num_adapters,
                                 std::optional<std::uint32_t> max_tokens_in_inf_batch,
                                 std::optional<std::uint32_t> max_tokens_in_train_batch,
                                 bool is_trainable, std::optional<std::string> extra_params,
                                 std::optional<std::string> api_key,
                                 std::optional<SpeculativeDecodingConfig> spec_dec,
                                 std::optional<std::string> endpoint);
};

// Names two tags, the backbone and the adapter's own, and the index may be left out. Saving and
// loading an adapter work the other way: they take the backbone tag and a mandatory index.
struct AdapterSpawn {
  std::string backbone_tag;
  std::string adapter_tag;
  std::optional<std::string> model_path;
  std::optional<wire::isize> adapter_idx;
  friend bool operator==(const AdapterSpawn&, const AdapterSpawn&) = default;
};

// `adapter_idx` is not optional here, so the caller must know which adapter of the backbone it
// means. There is no `project` or draft field as in Save.
struct AdapterSave {
  std::string save_path;
  std::string backbone_model_tag;
  bool inference_only = false;
  wire::isize adapter_idx;
  std::optional<std::string> model_key;
  friend bool operator==(const AdapterSave&, const AdapterSave&) = default;
};

// Like Load with the index added; the index is mandatory, as in AdapterSave.
struct AdapterLoad {
  std::string load_path;
  std::string backbone_model_tag;
  wire::isize adapter_idx;
  friend bool operator==(const AdapterLoad&, const AdapterLoad&) = default;
};

// Generation from a prompt that is already tokenized; the patches are placed by token position in
// that prompt. `stream_answer` belongs to the command and not to `create_params`, so copying the
// parameters into another command does not copy the choice.
struct TokenCreate {
  std::string model_tag;
  std::vector<std::uint32_t> prompt;
  GenerateParameters create_params;
  std::optional<wire::isize> adapter_idx;
  std::vector<PositionedPatch> image_patches;
  bool stream_answer = false;
  friend bool operator==(const TokenCreate&, const TokenCreate&) = default;
};

// A named record around the list, so it is described with one field `data` and is not a bare list
// on the wire. Having its own type also lets the codec at the end give it a shortened debug form.
struct FloatArray {
  std::vector<float> data;
  friend bool operator==(const FloatArray&, const FloatArray&) = default;
};

struct IntArray {
  std::vector<std::uint32_t> data;
  friend bool operator==(const IntArray&, const IntArray&) = default;
};

// The four types are all different, so a value can be fetched by type as well as by index. A 2
// held as an unsigned integer and a 2.0 held as a float are different alternatives and do not
// compare equal.
struct LossArg : wire::Enum<FloatArray, IntArray, float, std::uint32_t> {
  using Enum::Enum;
};

// Several samples share one command, and `cum_lens` marks where each begins and ends. Samples of 3
// and 5 tokens give 8 entries in `tokens`, 8 in `loss_target` and `cum_lens` {0, 3, 8}: sample i
// covers the tokens from cum_lens[i] up to but not including cum_lens[i + 1], and the list is one
// longer than the number of samples. Nothing in the record enforces these lengths.
struct TrainRequest {
  std::string model_tag;
  std::vector<std::uint32_t> tokens;  // one or more samples, concatenated
  std::vector<PositionedPatch> image_patches;
  std::vector<float> loss_target;  // one weight per token
  std::string loss_qualifier;      // the loss function's name
  std::optional<wire::isize> adapter_idx;
  wire::StringMap<LossArg> loss_args;
  std::vector<std::uint32_t> cum_lens;  // 0, then the running total after each sample
  friend bool operator==(const TrainRequest&, const TrainRequest&) = default;
};

// Unlike TrainRequest it has no `cum_lens`, so the record has no place for sample boundaries
// inside `prompt`.
struct TrainTangents {
  std::string model_tag;
  std::vector<std::uint32_t> prompt;
  std::optional<wire::isize> adapter_idx;
  std::vector<PositionedPatch> image_patches;
  std::vector<float> tangents;
  std::vector<std::uint32_t> targets;
  friend bool operator==(const TrainTangents&, const TrainTangents&) = default;
};

// Has the same single member as GetLogsRequest but must stay a separate type: `into_request`
// chooses the command by the payload's type alone.
struct DeallocModelRequest {
  std::string model_tag;
  friend bool operator==(const DeallocModelRequest&, const DeallocModelRequest&) = default;
};

struct GetLogsRequest {
  std::string model_tag;
  friend bool operator==(const GetLogsRequest&, const GetLogsRequest&) = default;
};

// Each side has its own optional index, so source and target can name an adapter independently,
// one with an index and the other without.
struct CloneInfRequest {
  std::string source_model_tag;
  std::string target_model_tag;
  std::optional<wire::isize> src_adapter_idx;
  std::optional<wire::isize> dst_adapter_idx;
  friend bool operator==(const CloneInfRequest&, const CloneInfRequest&) = default;
};

// The debug form reads the alternatives by index, tokens at 0 and text at 1. Swapping them means
// changing that function and the descriptor's name list as well.
struct TokensOrString : wire::Enum<std::vector<std::uint32_t>, std::string> {
  using Enum::Enum;
};

// The input is one of two forms, never both; the choice is kept in the enumeration, so an empty
// token list remains distinct from an empty text.
struct EmbeddingRequest {
  std::string model_tag;
  TokensOrString tokens_or_str;
  std::optional<wire::isize> adapter_idx;
  friend bool operator==(const EmbeddingRequest&, const EmbeddingRequest&) = default;
};

// Serializing this command can fail: the codec of `image` reports an error for a picture that QOI
// cannot hold, and the whole message fails with it. Copying the record is cheap in comparison,
// since the picture is shared.
struct EmbedImageRequest {
  std::string model_tag;
  DecodedImage image;
  friend bool operator==(const EmbedImageRequest&, const EmbedImageRequest&) = default;
};

// Front-end requests about one model tag.

struct TokenizeRequest {
  // This tag is what sorts the following records into FrontRequestWithTag; the ones without it
  // further below go into FrontRequestWithoutTag.
  std::string model_tag;
  std::string data;  // the text to tokenize
  friend bool operator==(const TokenizeRequest&, const TokenizeRequest&) = default;
};

// The reverse direction of TokenizeRequest: `data` has the same name in both, but holds token ids
// here and text there.
struct DetokenizeRequest {
  std::string model_tag;
  std::vector<std::uint32_t> data;
  friend bool operator==(const DetokenizeRequest&, const DetokenizeRequest&) = default;
};

// Takes whole turns where TokenizeRequest takes one text, so the turn structure reaches the
// worker.
struct TokenizeThreadRequest {
  std::string model_tag;
  std::vector<Turn> turns;
  friend bool operator==(const TokenizeThreadRequest&, const TokenizeThreadRequest&) = default;
};

struct GetStatsRequest {
  std::string model_tag;
  friend bool operator==(const GetStatsRequest&, const GetStatsRequest&) = default;
};

// Differs from the tokenized variant below in the type of its turns, and also in the field's name:
// `turns` here, `tokenized_turns` there.
struct SerializeStringThreadRequest {
  std::string model_tag;
  std::vector<WeightedTurn> turns;
  friend bool operator==(const SerializeStringThreadRequest&,
                         const SerializeStringThreadRequest&) = default;
};

struct SerializeTokenizedThreadRequest {
  std::string model_tag;
  std::vector<WeightedTokenizedTurn> tokenized_turns;
  friend bool operator==(const SerializeTokenizedThreadRequest&,
                         const SerializeTokenizedThreadRequest&) = default;
};

// Used twice: as a front-end command of its own, and as the content of ThreadWithToolsRequest.
// `into_request` given this record produces the chat command; to get the rendered conversation,
// wrap it in ThreadWithToolsRequest first.
struct RecipeChatRequest {
  std::string model_tag;
  std::vector<Turn> turns;
  GenerateParameters create_params;
  bool stream = false;
  // None and an empty list are different values, and equality keeps them apart.
  std::optional<std::vector<Tool>> tools;
  friend bool operator==(const RecipeChatRequest&, const RecipeChatRequest&) = default;
};

// The chat request with tokenized turns; it has no `tools` field, so a conversation that needs
// tools has to use RecipeChatRequest.
struct RecipeTokenizedChatRequest {
  std::string model_tag;
  std::vector<TokenizedTurn> turns;
  GenerateParameters create_params;
  bool stream = false;
  friend bool operator==(const RecipeTokenizedChatRequest&,
                         const RecipeTokenizedChatRequest&) = default;
};

// The rewards count characters, while `text.size()` counts bytes. For text with multi-byte
// characters the byte count is larger, so it must not be used to size `char_rewards`.
struct CharToTokenRewardsRequest {
  std::string model_tag;
  std::string text;
  std::vector<float> char_rewards;  // one per character of `text`
  friend bool operator==(const CharToTokenRewardsRequest&,
                         const CharToTokenRewardsRequest&) = default;
};

struct GetModelInfoRequest {
  std::string model_tag;
  friend bool operator==(const GetModelInfoRequest&, const GetModelInfoRequest&) = default;
};

// Front-end requests without a model tag.

struct SpawnedModelsRequest {
  // With no members to compare, two values are always equal.
  friend bool operator==(const SpawnedModelsRequest&, const SpawnedModelsRequest&) = default;
};

// A conversation with its tool definitions rendered in; on the wire it is the chat request.
struct ThreadWithToolsRequest {
  // The wrapper exists for its type: it lets `into_request` tell this command from a plain chat
  // request with the same content. Its one member is described as transparent, so the wrapper adds
  // no level of its own on the wire.
  RecipeChatRequest request;
  friend bool operator==(const ThreadWithToolsRequest&, const ThreadWithToolsRequest&) = default;
};

// The names in the descriptor are matched to these alternatives by position, so both lists must be
// changed together. A record added here is also picked up by `into_request` and `payload_of`,
// which test membership in this list.
struct FrontRequestWithTag
    : wire::Enum<TokenizeRequest, DetokenizeRequest, TokenizeThreadRequest, GetStatsRequest,
                 SerializeStringThreadRequest, SerializeTokenizedThreadRequest, RecipeChatRequest,
                 RecipeTokenizedChatRequest, CharToTokenRewardsRequest, GetModelInfoRequest> {
  using Enum::Enum;
};

// CheckExternalModelConnectivity carries a Spawn: can the provider be reached with it.
struct FrontRequestWithoutTag : wire::Enum<SpawnedModelsRequest, ThreadWithToolsRequest, Spawn> {
  using Enum::Enum;
};

// Adds the level that separates requests about one model from the general ones. Request holds this
// type once, so every front-end payload sits three enumerations deep, as in Request, FrontRequest,
// FrontRequestWithTag, TokenizeRequest.
struct FrontRequest : wire::Enum<FrontRequestWithTag, FrontRequestWithoutTag> {
  using Enum::Enum;
};

// The alternatives are distinct types, which `payload_of` relies on: std::get by type compiles
// only if the type occurs exactly once. A second command with the same payload therefore needs a
// wrapper type, as ThreadWithToolsRequest shows for the chat request.
struct Request : wire::Enum<Forward, Load, OptimStep, Save, Signals, Spawn, AdapterSpawn,
                            AdapterSave, AdapterLoad, GenerateRequest, TokenCreate, TrainRequest,
                            TrainTangents, DeallocModelRequest, CloneInfRequest, EmbeddingRequest,
                            FrontRequest, EmbedImageRequest, GetLogsRequest> {
  using Enum::Enum;
};

namespace detail {
// Left undefined on purpose of the match below: an enumeration whose `variant_type` is not a
// std::variant stops the compilation instead of counting as "not a member".
template <class T, class V>
struct is_alternative;
// The fold compares T with each alternative exactly. For Load against a variant of Forward and
// Load it is false || true, so true; a const or reference form of Load would not match.
template <class T, class... A>
struct is_alternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
// Looks at one level only: TokenizeRequest is an alternative of FrontRequestWithTag but not of
// Request. The two functions below therefore test the levels one after another.
template <class T, class E>
inline constexpr bool is_alternative_of = is_alternative<T, typename E::variant_type>::value;
}  // namespace detail

// A payload record as the command that carries it; front-end payloads are wrapped in their
// front-request tags. A Spawn becomes Request::Spawn (the connectivity check is built with
// FrontRequestWithoutTag explicitly).
template <class P>
Request into_request(P payload) {
  using T = std::decay_t<P>;
  // A finished Request passes through unchanged, so generic callers may hand over either a payload
  // or a complete command.
  if constexpr (std::is_same_v<T, Request>) {
    return payload;
  } else if constexpr (detail::is_alternative_of<T, Request>) {
    // Tested before the front-end levels, and this order decides the case of Spawn, which is an
    // alternative of both Request and FrontRequestWithoutTag. FrontRequest itself also ends here,
    // being a direct alternative.
    return Request(std::move(payload));
  } else if constexpr (std::is_same_v<T, FrontRequestWithTag> ||
                       std::is_same_v<T, FrontRequestWithoutTag>) {
    // A payload that already has its inner front-end enumeration needs two more wrappers. This is
    // the path of the connectivity check: FrontRequestWithoutTag holding a Spawn arrives here and
    // does not become the Spawn command.
    return Request(FrontRequest(std::move(payload)));
  } else if constexpr (detail::is_alternative_of<T, FrontRequestWithTag>) {
    // A bare record gets all three levels: TokenizeRequest becomes FrontRequestWithTag, then
    // FrontRequest, then Request.
    return Request(FrontRequest(FrontRequestWithTag(std::move(payload))));
  } else {
    // Stops the build for a type that is in none of the lists, with a readable message in place of
    // a long error from the nested constructors.
    static_assert(detail::is_alternative_of<T, FrontRequestWithoutTag>,
                  "not a worker command payload");
    return Request(FrontRequest(FrontRequestWithoutTag(std::move(payload))));
  }
}

// The payload of type P that `into_request` put into `request`, which must hold one.
template <class P>
const P& payload_of(const Request& request) {
  // The branches mirror `into_request` and must stay in the same order, or a payload would be
  // looked up at another level than the one it was stored at. The result refers into `request`, so
  // it is valid only as long as that object lives and keeps its payload.
  if constexpr (std::is_same_v<P, Request>) {
    return request;
  } else if constexpr (detail::is_alternative_of<P, Request>) {
    // std::get throws std::bad_variant_access when another command is held. For Spawn this reads
    // the command of that name; the connectivity check's Spawn is reached through
    // payload_of<FrontRequestWithoutTag>.
    return std::get<P>(request.value);
  } else {
    // Every remaining type lies below FrontRequest, so this level is opened once for all of them;
    // it throws if the request is not a front-end one.
    const auto& front = std::get<FrontRequest>(request.value);
    if constexpr (std::is_same_v<P, FrontRequestWithTag> ||
                  std::is_same_v<P, FrontRequestWithoutTag>) {
      return std::get<P>(front.value);
    } else if constexpr (detail::is_alternative_of<P, FrontRequestWithTag>) {
      // Two unwrapping steps that can each throw: first the tagged family must be held, then
      // exactly the record P within it.
      return std::get<P>(std::get<FrontRequestWithTag>(front.value).value);
    } else {
      // Needs no assertion of its own: for a type that is not in this list, std::get by type does
      // not compile.
      return std::get<P>(std::get<FrontRequestWithoutTag>(front.value).value);
    }
  }
}

// JSON text of a command (the transport's JSON frames); fails only on an image field.
wire::Status<std::string> serialize_json(const Request& request, std::string& out);
// Compact bytes of a command; fails only on an image field.
wire::Status<std::string> serialize_compact(const Request& request, wire::Bytes& out);

// ---------------------------------------------------------------------------------------------
// Debug helpers for long fields

void debug_int_vec(std::string& out, const std::vector<std::uint32_t>& v);
// These helpers share the form `debug_with` takes below, a string to append to and the field's
// value, and append without clearing. They are declared before the descriptors because those take
// their addresses.
void debug_float_vec(std::string& out, const std::vector<float>& v);
void debug_truncated(std::string& out, const std::string& text);

// ---------------------------------------------------------------------------------------------
// Descriptors

inline constexpr std::string_view kModule = "ostrelin_shared::requests";

// The overloads stand in the namespace of the types they describe, so argument-dependent lookup
// finds them through wire::tag<PostProcessor>. Moving one to another namespace would hide it from
// that lookup.
constexpr auto wire_describe(wire::tag<PostProcessor>) {
  return wire::unit_enumeration<PostProcessor>(
      "PostProcessor", kModule, wire::unit_variant("Logits"), wire::unit_variant("Logprobs"),
      wire::unit_variant("Score"));
}

// Follows the enumerators of Signals one by one; the names are given as text, so renaming an
// enumerator does not rename it on the wire.
constexpr auto wire_describe(wire::tag<Signals>) {
  return wire::unit_enumeration<Signals>("Signals", kModule, wire::unit_variant("Exit"),
                                         wire::unit_variant("SimulateWorkerError"),
                                         wire::unit_variant("DeallocAll"));
}

// The members are listed by hand. One that is added to the struct but not here still takes part in
// equality, yet is unknown to the wire and to the schema.
constexpr auto wire_describe(wire::tag<Forward>) {
  using T = Forward;
  // `debug_with` changes the printed form only: tokens are shortened and patches shown as a count,
  // while the wire still carries them in full.
  return wire::record<T>(
      "Forward", kModule, wire::field("model_tag", &T::model_tag),
      wire::field("tokens", &T::tokens).debug_with(&debug_int_vec),
      wire::field("image_patches", &T::image_patches).debug_with(&debug_image_patches),
      wire::field("post_processor", &T::post_processor),
      wire::field("adapter_idx", &T::adapter_idx),
      wire::field("constrained_segments", &T::constrained_segments)
          .defaulted()
          .describe(
              "Per-range constrained decoding: each entry pairs a token range [start, end) with "
              "its schema.\nDifferent assistant turns can have different schemas. Each range "
              "gets an independent grammar."));
}

constexpr auto wire_describe(wire::tag<Load>) {
  return wire::record<Load>("Load", kModule, wire::field("load_path", &Load::load_path),
                            wire::field("model_tag", &Load::model_tag));
}

constexpr auto wire_describe(wire::tag<OptimStep>) {
  using T = OptimStep;
  return wire::record<T>("OptimStep", kModule, wire::field("lr", &T::lr), wire::field("wd", &T::wd),
                         wire::field("max_grad_norm", &T::max_grad_norm),
                         wire::field("step", &T::step), wire::field("model_tag", &T::model_tag),
                         wire::field("adapter_idx", &T::adapter_idx));
}

// The last two fields are marked defaulted; their members start as none.
constexpr auto wire_describe(wire::tag<Save>) {
  using T = Save;
  return wire::record<T>(
      "Save", kModule, wire::field("save_path", &T::save_path),
      wire::field("model_tag", &T::model_tag), wire::field("inference_only", &T::inference_only),
      wire::field("model_key", &T::model_key), wire::field("project", &T::project),
      wire::field("draft_target", &T::draft_target).defaulted(),
      wire::field("num_draft_steps", &T::num_draft_steps).defaulted());
}

constexpr auto wire_describe(wire::tag<SpeculativeDecodingConfig>) {
  using T = SpeculativeDecodingConfig;
  return wire::record<T>("SpeculativeDecodingConfig", kModule,
                         wire::field("draft_model_path", &T::draft_model_path),
                         wire::field("num_draft_steps", &T::num_draft_steps),
                         wire::field("draft_model_tag", &T::draft_model_tag),
                         wire::field("target_model_tag", &T::target_model_tag),
                         wire::field("concurrent_models_buffers", &T::concurrent_models_buffers));
}

// All 25 members appear, in the order of the struct. `eagle3_draft` is the only one marked
// defaulted, and its member default is false; the other optional members are listed as ordinary
// fields.
constexpr auto wire_describe(wire::tag<Spawn>) {
  using T = Spawn;
  return wire::record<T>(
      "Spawn", kModule, wire::field("model_tag", &T::model_tag),
      wire::field("model_config", &T::model_config), wire::field("model_path", &T::model_path),
      wire::field("tp", &T::tp), wire::field("pp", &T::pp), wire::field("dp", &T::dp),
      wire::field("tokenizer", &T::tokenizer),
      wire::field("tokenizer_pretrained", &T::tokenizer_pretrained),
      wire::field("kv_cache_len", &T::kv_cache_len),
      wire::field("max_seqlen_train", &T::max_seqlen_train),
      wire::field("max_seqlen_inf", &T::max_seqlen_inf),
      wire::field("num_adapters", &T::num_adapters),
      wire::field("max_tokens_in_inf_batch", &T::max_tokens_in_inf_batch),
      wire::field("max_tokens_in_train_batch", &T::max_tokens_in_train_batch),
      wire::field("is_bidirectional", &T::is_bidirectional),
      wire::field("is_trainable", &T::is_trainable), wire::field("spawn_lora", &T::spawn_lora),
      wire::field("override_with_scalar_head", &T::override_with_scalar_head),
      wire::field("api_key", &T::api_key), wire::field("ranks", &T::ranks),
      wire::field("vocab_size", &T::vocab_size), wire::field("extra_params", &T::extra_params),
      wire::field("spec_dec", &T::spec_dec), wire::field("endpoint", &T::endpoint),
      wire::field("eagle3_draft", &T::eagle3_draft)
          .defaulted()
          .describe(
              "Whether the draft model is an EAGLE-3 model.\nWhen true, the target model will "
              "capture intermediate hidden states for the eagle draft."));
}

constexpr auto wire_describe(wire::tag<AdapterSpawn>) {
  using T = AdapterSpawn;
  return wire::record<T>("AdapterSpawn", kModule, wire::field("backbone_tag", &T::backbone_tag),
                         wire::field("adapter_tag", &T::adapter_tag),
                         wire::field("model_path", &T::model_path),
                         wire::field("adapter_idx", &T::adapter_idx));
}

constexpr auto wire_describe(wire::tag<AdapterSave>) {
  using T = AdapterSave;
  return wire::record<T>("AdapterSave", kModule, wire::field("save_path", &T::save_path),
                         wire::field("backbone_model_tag", &T::backbone_model_tag),
                         wire::field("inference_only", &T::inference_only),
                         wire::field("adapter_idx", &T::adapter_idx),
                         wire::field("model_key", &T::model_key));
}

constexpr auto wire_describe(wire::tag<AdapterLoad>) {
  using T = AdapterLoad;
  return wire::record<T>("AdapterLoad", kModule, wire::field("load_path", &T::load_path),
                         wire::field("backbone_model_tag", &T::backbone_model_tag),
                         wire::field("adapter_idx", &T::adapter_idx));
}

// `prompt` and the patches have short debug forms, so printing a command with a long prompt stays
// readable.
constexpr auto wire_describe(wire::tag<TokenCreate>) {
  using T = TokenCreate;
  return wire::record<T>(
      "TokenCreate", kModule, wire::field("model_tag", &T::model_tag),
      wire::field("prompt", &T::prompt).debug_with(&debug_int_vec),
      wire::field("create_params", &T::create_params), wire::field("adapter_idx", &T::adapter_idx),
      wire::field("image_patches", &T::image_patches).debug_with(&debug_image_patches),
      wire::field("stream_answer", &T::stream_answer));
}

// No `debug_with` on `data`, because the codec specialization at the end prints the whole record
// itself.
constexpr auto wire_describe(wire::tag<FloatArray>) {
  return wire::record<FloatArray>("FloatArray", kModule, wire::field("data", &FloatArray::data));
}

constexpr auto wire_describe(wire::tag<IntArray>) {
  return wire::record<IntArray>("IntArray", kModule, wire::field("data", &IntArray::data));
}

// Names are matched by position and differ from the C++ types: FloatArray is "Floats", IntArray
// "Ints", float "Float" and the unsigned integer "Int". Swapping two entries would compile and
// relabel the values.
constexpr auto wire_describe(wire::tag<LossArg>) {
  return wire::enumeration<LossArg>("LossArg", kModule, wire::payload_variant("Floats"),
                                    wire::payload_variant("Ints"), wire::payload_variant("Float"),
                                    wire::payload_variant("Int"));
}

// The four long lists are shortened when printed, `cum_lens` included; `loss_args` is printed
// through the codecs of its values, where the arrays are shortened too.
constexpr auto wire_describe(wire::tag<TrainRequest>) {
  using T = TrainRequest;
  return wire::record<T>(
      "TrainRequest", kModule, wire::field("model_tag", &T::model_tag),
      wire::field("tokens", &T::tokens).debug_with(&debug_int_vec),
      wire::field("image_patches", &T::image_patches).debug_with(&debug_image_patches),
      wire::field("loss_target", &T::loss_target).debug_with(&debug_float_vec),
      wire::field("loss_qualifier", &T::loss_qualifier),
      wire::field("adapter_idx", &T::adapter_idx), wire::field("loss_args", &T::loss_args),
      wire::field("cum_lens", &T::cum_lens).debug_with(&debug_int_vec));
}

// `tangents` are floats and `targets` unsigned integers, so each needs the helper for its own
// element type.
constexpr auto wire_describe(wire::tag<TrainTangents>) {
  using T = TrainTangents;
  return wire::record<T>(
      "TrainTangents", kModule, wire::field("model_tag", &T::model_tag),
      wire::field("prompt", &T::prompt).debug_with(&debug_int_vec),
      wire::field("adapter_idx", &T::adapter_idx),
      wire::field("image_patches", &T::image_patches).debug_with(&debug_image_patches),
      wire::field("tangents", &T::tangents).debug_with(&debug_float_vec),
      wire::field("targets", &T::targets).debug_with(&debug_int_vec));
}

constexpr auto wire_describe(wire::tag<DeallocModelRequest>) {
  return wire::record<DeallocModelRequest>(
      "DeallocModelRequest", kModule, wire::field("model_tag", &DeallocModelRequest::model_tag));
}

constexpr auto wire_describe(wire::tag<GetLogsRequest>) {
  return wire::record<GetLogsRequest>("GetLogsRequest", kModule,
                                      wire::field("model_tag", &GetLogsRequest::model_tag));
}

constexpr auto wire_describe(wire::tag<CloneInfRequest>) {
  using T = CloneInfRequest;
  return wire::record<T>("CloneInfRequest", kModule,
                         wire::field("source_model_tag", &T::source_model_tag),
                         wire::field("target_model_tag", &T::target_model_tag),
                         wire::field("src_adapter_idx", &T::src_adapter_idx),
                         wire::field("dst_adapter_idx", &T::dst_adapter_idx));
}

// Used for the wire and the schema; the printed form comes from the codec specialization at the
// end.
constexpr auto wire_describe(wire::tag<TokensOrString>) {
  return wire::enumeration<TokensOrString>(
      "TokensOrString", kModule, wire::payload_variant("Tokens"), wire::payload_variant("String"));
}

constexpr auto wire_describe(wire::tag<EmbeddingRequest>) {
  using T = EmbeddingRequest;
  return wire::record<T>("EmbeddingRequest", kModule, wire::field("model_tag", &T::model_tag),
                         wire::field("tokens_or_str", &T::tokens_or_str),
                         wire::field("adapter_idx", &T::adapter_idx));
}

constexpr auto wire_describe(wire::tag<EmbedImageRequest>) {
  return wire::record<EmbedImageRequest>("EmbedImageRequest", kModule,
                                         wire::field("model_tag", &EmbedImageRequest::model_tag),
                                         wire::field("image", &EmbedImageRequest::image));
}

// Shortens the text when printing, as it can be arbitrarily long.
constexpr auto wire_describe(wire::tag<TokenizeRequest>) {
  return wire::record<TokenizeRequest>(
      "TokenizeRequest", kModule, wire::field("model_tag", &TokenizeRequest::model_tag),
      wire::field("data", &TokenizeRequest::data).debug_with(&debug_truncated));
}

constexpr auto wire_describe(wire::tag<DetokenizeRequest>) {
  return wire::record<DetokenizeRequest>("DetokenizeRequest", kModule,
                                         wire::field("model_tag", &DetokenizeRequest::model_tag),
                                         wire::field("data", &DetokenizeRequest::data));
}

constexpr auto wire_describe(wire::tag<TokenizeThreadRequest>) {
  return wire::record<TokenizeThreadRequest>(
      "TokenizeThreadRequest", kModule, wire::field("model_tag", &TokenizeThreadRequest::model_tag),
      wire::field("turns", &TokenizeThreadRequest::turns));
}

constexpr auto wire_describe(wire::tag<GetStatsRequest>) {
  return wire::record<GetStatsRequest>("GetStatsRequest", kModule,
                                       wire::field("model_tag", &GetStatsRequest::model_tag));
}

constexpr auto wire_describe(wire::tag<SerializeStringThreadRequest>) {
  using T = SerializeStringThreadRequest;
  return wire::record<T>("SerializeStringThreadRequest", kModule,
                         wire::field("model_tag", &T::model_tag), wire::field("turns", &T::turns));
}

constexpr auto wire_describe(wire::tag<SerializeTokenizedThreadRequest>) {
  using T = SerializeTokenizedThreadRequest;
  return wire::record<T>("SerializeTokenizedThreadRequest", kModule,
                         wire::field("model_tag", &T::model_tag),
                         wire::field("tokenized_turns", &T::tokenized_turns));
}

// `tools` alone is marked defaulted, and its member starts as none.
constexpr auto wire_describe(wire::tag<RecipeChatRequest>) {
  using T = RecipeChatRequest;
  return wire::record<T>(
      "RecipeChatRequest", kModule, wire::field("model_tag", &T::model_tag),
      wire::field("turns", &T::turns), wire::field("create_params", &T::create_params),
      wire::field("stream", &T::stream), wire::field("tools", &T::tools).defaulted());
}

constexpr auto wire_describe(wire::tag<RecipeTokenizedChatRequest>) {
  using T = RecipeTokenizedChatRequest;
  return wire::record<T>("RecipeTokenizedChatRequest", kModule,
                         wire::field("model_tag", &T::model_tag), wire::field("turns", &T::turns),
                         wire::field("create_params", &T::create_params),
                         wire::field("stream", &T::stream));
}

constexpr auto wire_describe(wire::tag<CharToTokenRewardsRequest>) {
  using T = CharToTokenRewardsRequest;
  return wire::record<T>("CharToTokenRewardsRequest", kModule,
                         wire::field("model_tag", &T::model_tag), wire::field("text", &T::text),
                         wire::field("char_rewards", &T::char_rewards));
}

constexpr auto wire_describe(wire::tag<GetModelInfoRequest>) {
  return wire::record<GetModelInfoRequest>(
      "GetModelInfoRequest", kModule, wire::field("model_tag", &GetModelInfoRequest::model_tag));
}

// A record without fields, so the name of the enclosing variant is all the information it carries.
constexpr auto wire_describe(wire::tag<SpawnedModelsRequest>) {
  return wire::record<SpawnedModelsRequest>("SpawnedModelsRequest", kModule);
}

// The field name "0" does not appear as a level of its own, since `as_transparent` makes the
// record take the form of the chat request inside it.
constexpr auto wire_describe(wire::tag<ThreadWithToolsRequest>) {
  return wire::record<ThreadWithToolsRequest>("ThreadWithToolsRequest", kModule,
                                              wire::field("0", &ThreadWithToolsRequest::request))
      .as_transparent();
}

// Ten names for ten alternatives, by position. Most drop the ending "Request" of the type;
// RecipeChatRequest becomes "ChatRequest", RecipeTokenizedChatRequest "TokenizedChatRequest", and
// GetModelInfoRequest keeps its full name.
constexpr auto wire_describe(wire::tag<FrontRequestWithTag>) {
  return wire::enumeration<FrontRequestWithTag>(
      "FrontRequestWithTag", kModule, wire::payload_variant("Tokenize"),
      wire::payload_variant("Detokenize"), wire::payload_variant("TokenizeThread"),
      wire::payload_variant("GetStats"), wire::payload_variant("SerializeStringThread"),
      wire::payload_variant("SerializeTokenizedThread"), wire::payload_variant("ChatRequest"),
      wire::payload_variant("TokenizedChatRequest"), wire::payload_variant("CharToTokenRewards"),
      wire::payload_variant("GetModelInfoRequest"));
}

// The third name belongs to the Spawn alternative: the same record is called "Spawn" when it
// stands directly in Request.
constexpr auto wire_describe(wire::tag<FrontRequestWithoutTag>) {
  return wire::enumeration<FrontRequestWithoutTag>(
      "FrontRequestWithoutTag", kModule, wire::payload_variant("SpawnedModels"),
      wire::payload_variant("ThreadWithTools"),
      wire::payload_variant("CheckExternalModelConnectivity"));
}

// "ModelReq" is the family with a model tag, "GeneralReq" the one without.
constexpr auto wire_describe(wire::tag<FrontRequest>) {
  return wire::enumeration<FrontRequest>("FrontRequest", kModule, wire::payload_variant("ModelReq"),
                                         wire::payload_variant("GeneralReq"));
}

// Nineteen names in the order of the alternatives; some differ from their types, such as the
// tenth, GenerateRequest, which is "StringCreate". The protocol schema is built from the request
// type, so a renamed, added or moved entry that alters its text also alters the hash compared at
// opening, and client and worker have to change together.
constexpr auto wire_describe(wire::tag<Request>) {
  return wire::enumeration<Request>(
      "Request", kModule, wire::payload_variant("Forward"), wire::payload_variant("Load"),
      wire::payload_variant("OptimStep"), wire::payload_variant("Save"),
      wire::payload_variant("Signals"), wire::payload_variant("Spawn"),
      wire::payload_variant("AdapterSpawn"), wire::payload_variant("AdapterSave"),
      wire::payload_variant("AdapterLoad"), wire::payload_variant("StringCreate"),
      wire::payload_variant("TokenCreate"), wire::payload_variant("TrainRequest"),
      wire::payload_variant("TrainTangents"), wire::payload_variant("DeallocModel"),
      wire::payload_variant("CloneInf"), wire::payload_variant("EmbeddingRequest"),
      wire::payload_variant("FrontRequest"), wire::payload_variant("EmbedImageRequest"),
      wire::payload_variant("GetLogs"));
}

}  // namespace ostrelin_shared::requests

namespace wire {

// FloatArray([0.500, ...]) shortened without a length suffix; IntArray([...] (len=N)).
template <>
struct Codec<ostrelin_shared::requests::FloatArray>
    : detail::RecordCodec<ostrelin_shared::requests::FloatArray> {
  // Hides the inherited debug function, while reading and writing still come from the record codec
  // and the descriptor.
  static void debug(std::string& out, const ostrelin_shared::requests::FloatArray& a);
};

// This specialization and its neighbours have to be seen before the codec of such a type is first
// used; C++ does not allow a specialization after an implicit instantiation.
template <>
struct Codec<ostrelin_shared::requests::IntArray>
    : detail::RecordCodec<ostrelin_shared::requests::IntArray> {
  static void debug(std::string& out, const ostrelin_shared::requests::IntArray& a);
};

// Tokens([...] shortened) or String(text cut at 100 bytes, unquoted).
template <>
struct Codec<ostrelin_shared::requests::TokensOrString>
    : detail::EnumCodec<ostrelin_shared::requests::TokensOrString> {
  // Prints the alternative's name and its shortened content: a text of 250 bytes is cut at the
  // 100-byte limit, and a token list goes through the same helper as the `tokens` fields.
  static void debug(std::string& out, const ostrelin_shared::requests::TokensOrString& v);
};

}  // namespace wire
