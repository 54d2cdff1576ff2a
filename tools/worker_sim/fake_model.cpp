/*
 * Answers worker requests from their own contents and a map of model tags, with no real inference.
 * FakeModel::answer takes one lock, tests the request against each kind in turn, checks the tag
 * where the kind has one, and returns a list of replies. The helpers above it are pure builders:
 * tokenize_turn turns a chat turn into ids, serialize joins such turns into one thread with
 * shifted positions, and echo and token_echo make completions from the prompt text. Only spawn,
 * load, clone, dealloc and add_model change the map; other requests at most read it.
 */
#include "worker_sim/fake_model.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "wire/utf8.hpp"
#include "wire/uuid.hpp"

namespace worker_sim {
namespace {

namespace rq = ostrelin_shared::requests;
namespace rs = ostrelin_shared::responses;
using rs::Response;
using rs::WorkerReply;

// Ids below 10 are kept for markers, namely roles 1 to 5 and the image id 9, so a text token can't
// be mistaken for one: code point 0 already becomes 10.
constexpr std::uint32_t kTokenOffset = 10;
constexpr std::uint32_t kImageToken = 9;  // stands where an image's patch goes

template <std::size_t I, class T>
WorkerReply ok(T value) {
  return WorkerReply::ok(Response(std::in_place_index<I>, std::move(value)));
}

WorkerReply unit_ok() {
  return ok<Response::kResult>(rs::UnitResult::ok());
}

// The failure travels inside a successful reply, as a UnitResult holding an error. unknown_tag
// instead makes the reply itself an error, so callers see the two through different paths.
WorkerReply worker_error(std::string message) {
  return ok<Response::kResult>(rs::UnitResult(rs::WorkerError{{std::move(message)}, {1}, {0}}));
}

WorkerReply unknown_tag(const std::string& tag) {
  return WorkerReply::err("unknown model tag `" + tag + "`");
}

// Joins text fragments only, with no separator; reasoning, tool calls and images are skipped,
// unlike in fragment_text.
std::string text_of(const rq::Turn& turn) {
  std::string out;
  for (const auto& f : turn.content) {
    if (const auto* t = f.get<rq::TurnContentFragment::kText>()) out += *t;
  }
  return out;
}

// Searches from the back so that the latest user turn wins; with no user turn the result is empty
// and the echo is just "echo:".
std::string last_user_text(const std::vector<rq::Turn>& turns) {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (it->role == "user") return text_of(*it);
  }
  return {};
}

// The text a fragment stands for when tokenized; images are a single placeholder token.
std::string fragment_text(const rq::TurnContentFragment& f) {
  using K = rq::TurnContentFragment;
  // Each kind is flattened to plain text before tokenizing; a call named f with arguments {}
  // becomes f({}).
  switch (f.kind()) {
    case K::kText:
      return *f.get<K::kText>();
    case K::kReasoning:
      return *f.get<K::kReasoning>();
    case K::kStructuredOutput:
      return f.get<K::kStructuredOutput>()->raw_text;
    case K::kFunctionCall: {
      const auto* c = f.get<K::kFunctionCall>();
      return c->name + "(" + c->arguments + ")";
    }
    case K::kToolResponse:
      return f.get<K::kToolResponse>()->content;
    // tokenize_turn handles images before it calls this function, so the empty string returned for
    // them adds no tokens there.
    case K::kImage:
      break;
  }
  return {};
}

// Builds the role id followed by each fragment's tokens, noting where each fragment starts and
// ends. A user turn with the text "hi" gives content {2, 114, 115} and the range {1, 3}: the end
// is exclusive, and the role id belongs to no fragment.
rq::TokenizedTurn tokenize_turn(const rq::Turn& turn) {
  rq::TokenizedTurn out;
  out.role = turn.role;
  out.content.push_back(FakeModel::role_id(turn.role));
  for (const auto& f : turn.content) {
    const auto start = static_cast<std::uint32_t>(out.content.size());
    if (const auto* image = f.get<rq::TurnContentFragment::kImage>()) {
      // The patch is two bytes, the low byte of the width and of the height, so a 300 by 200 image
      // gives {44, 200}. Tests can tell images apart without any pixel work, though sizes that
      // differ by a multiple of 256 look the same.
      std::vector<std::uint8_t> patch = {static_cast<std::uint8_t>(image->width() & 0xFF),
                                         static_cast<std::uint8_t>(image->height() & 0xFF)};
      // start is both the position of the placeholder pushed next and the key of the patch, so the
      // patch must be recorded with the index taken before that push.
      out.image_patches.emplace_back(start, rq::ImagePatch(std::move(patch)));
      out.content.push_back(kImageToken);
    } else {
      auto tokens = FakeModel::tokenize(fragment_text(f));
      out.content.insert(out.content.end(), tokens.begin(), tokens.end());
    }
    // Recorded for every fragment, even one with no text, whose range is then empty (start equals
    // end); ranges therefore match fragments one to one.
    out.fragment_ranges.push_back({start, static_cast<std::uint32_t>(out.content.size())});
  }
  return out;
}

// Appends exactly n weights, one per token of the turn, role id included. With mult 1 and n 4,
// PerToken adds 1, 1, 1, 1, LastToken adds 0, 0, 0, 1 and Normalized adds 0.25 four times. For n 0
// the loop doesn't run, so the division is never reached.
void apply_weight(std::vector<float>& weights, std::size_t n, const rq::TurnWeight& w) {
  for (std::size_t i = 0; i < n; ++i) {
    float v = 0.0f;
    switch (w.flavor) {
      case rq::TurnWeightEnum::PerToken:
        v = w.mult;
        break;
      case rq::TurnWeightEnum::LastToken:
        v = i + 1 == n ? w.mult : 0.0f;
        break;
      case rq::TurnWeightEnum::Normalized:
        v = w.mult / static_cast<float>(n);
        break;
    }
    weights.push_back(v);
  }
}

rs::SerializedThread serialize(const std::vector<rq::WeightedTokenizedTurn>& turns) {
  rs::SerializedThread out;
  for (const auto& [turn, weight] : turns) {
    // Taken before this turn's tokens are appended, since it is the shift for all of the turn's
    // positions. If earlier turns gave 5 tokens, a range {1, 3} in this turn becomes {6, 8}, and
    // an image at 3 moves to 8.
    const auto base = static_cast<std::uint32_t>(out.tokens.size());
    out.tokens.insert(out.tokens.end(), turn.content.begin(), turn.content.end());
    apply_weight(out.weights, turn.content.size(), weight);
    for (const auto& [pos, patch] : turn.image_patches)
      out.image_patches.emplace_back(base + pos, patch);
    std::vector<wire::RangeU32> ranges;
    for (const auto& r : turn.fragment_ranges) ranges.push_back({base + r.start, base + r.end});
    // One inner list per turn, so the turn boundaries survive although tokens and weights are
    // flat.
    out.fragment_ranges.push_back(std::move(ranges));
  }
  return out;
}

// The caller passes the prompt's token count because chat prompts also count role ids and images,
// which prompt_text lacks. For "hi" the completion is "echo:hi", counted as 7 tokens.
rs::GenerateResponse echo(const std::string& prompt_text, std::size_t prompt_tokens) {
  rs::GenerateResponse out;
  std::string completion = "echo:" + prompt_text;
  out.fragments.push_back(rs::GenerateResponseFragment::text(completion));
  out.raw_completion = completion;
  out.finish_reason = rs::FinishReason::stop;
  out.usage = rs::Usage{static_cast<std::uint32_t>(FakeModel::tokenize(completion).size()),
                        static_cast<std::uint32_t>(prompt_tokens), std::nullopt};
  // A fresh uuid for each reply, so two answers to the same request differ in this field;
  // comparisons have to leave it out.
  out.uuid = wire::uuid_v4();
  rs::Timings timings;
  timings.ttft_from_creation = wire::Duration{0, 1'000'000};
  out.timings = timings;
  return out;
}

// The counterpart of echo for token requests: the same "echo:" text, but returned as ids, whose
// number is also the completion count.
rs::TokenCreateResponse token_echo(const std::string& prompt_text, std::size_t prompt_tokens) {
  rs::TokenCreateResponse out;
  std::string completion = "echo:" + prompt_text;
  out.data = FakeModel::tokenize(completion);
  out.timings.ttft_from_creation = wire::Duration{0, 1'000'000};
  out.finish_reason = rs::FinishReason::stop;
  out.usage = rs::Usage{static_cast<std::uint32_t>(out.data.size()),
                        static_cast<std::uint32_t>(prompt_tokens), std::nullopt};
  out.uuid = wire::uuid_v4();
  return out;
}

// Always eight values, whatever the input length. Token i adds its id modulo 97, divided by 97, to
// slot i modulo 8, so the single token 75 puts about 0.773 in slot 0, and the ninth token lands in
// slot 0 again. No tokens give eight zeros.
std::vector<float> embedding(const std::vector<std::uint32_t>& tokens) {
  std::vector<float> out(8, 0.0f);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    out[i % 8] += static_cast<float>(tokens[i] % 97) / 97.0f;
  }
  return out;
}

// Drops the first id whatever it is, on the rule that a tokenized turn opens with its role. The
// empty check comes first because begin() + 1 would be out of range without it.
std::string without_role(const std::vector<std::uint32_t>& content) {
  if (content.empty()) return {};
  return FakeModel::detokenize(std::vector<std::uint32_t>(content.begin() + 1, content.end()));
}

}  // namespace

// Decodes UTF-8 by hand: the lead byte gives the length and the top bits, and each following byte
// adds six more. The bytes C3 A9 give 3, then 3 * 64 + 41 = 233, so the token is 243; plain "A" is
// 65 + 10 = 75.
std::vector<std::uint32_t> FakeModel::tokenize(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    if (i + len > text.size()) {  // the wire guarantees UTF-8; stay in bounds anyway
      len = 1;
      cp = c;
    }
    for (std::size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(cp + kTokenOffset);
    i += len;
  }
  return out;
}

// Undoes tokenize for text ids: 243 becomes code point 233 and is written back as two bytes.
std::string FakeModel::detokenize(const std::vector<std::uint32_t>& tokens) {
  std::string out;
  // The ids below the offset (roles, the image placeholder) stand for no text.
  for (std::uint32_t t : tokens) {
    if (t >= kTokenOffset) wire::append_utf8(out, t - kTokenOffset);
  }
  return out;
}

// Roles outside the four known ones share id 5, so they can't be told apart once tokenized.
std::uint32_t FakeModel::role_id(std::string_view role) {
  if (role == "system") return 1;
  if (role == "user") return 2;
  if (role == "assistant") return 3;
  if (role == "tool") return 4;
  return 5;
}

// Replaces the entry if the tag exists, whereas a spawn of an existing tag is refused.
void FakeModel::add_model(std::string tag, bool scalar_head) {
  std::lock_guard lock(mu_);
  models_[std::move(tag)] = Model{scalar_head};
}

std::vector<WorkerReply> FakeModel::answer(const rq::Request& request, bool stream) {
  // Held for the whole call, so checking a tag and acting on it are one step. The lambdas and
  // helpers below must not call add_model or answer, because std::mutex can't be locked twice by
  // one thread.
  std::lock_guard lock(mu_);
  // Spawning and loading report progress when asked as a stream. Loading into a spawned model
  // keeps it; loading an unknown tag makes the model.
  auto spawned = [&](const std::string& tag, bool scalar_head,
                     bool load) -> std::vector<WorkerReply> {
    // This test precedes the progress items, so a refused spawn yields the error alone, even as a
    // stream.
    if (!load && models_.count(tag))
      return {worker_error("model tag `" + tag + "` already exists")};
    // try_emplace leaves an existing entry untouched, so loading into a model spawned with a
    // scalar head keeps that head although Load passes false.
    models_.try_emplace(tag, Model{scalar_head});
    std::vector<WorkerReply> out;
    if (stream) {
      for (std::uint64_t i = 1; i <= 3; ++i) {
        out.push_back(ok<Response::kProgress>(rs::ProgressResponse{i, 3, rs::Unit::Elements}));
      }
    }
    out.push_back(unit_ok());
    return out;
  };
  auto known = [&](const std::string& tag) { return models_.count(tag) != 0; };

  if (const auto* s = request.get_if<rq::Spawn>()) {
    return spawned(s->model_tag, s->override_with_scalar_head, false);
  }
  if (const auto* l = request.get_if<rq::Load>()) return spawned(l->model_tag, false, true);
  // Must stay below Spawn and Load, the two kinds that can be streamed; any other kind asked for
  // as a stream is refused here.
  if (stream) return {WorkerReply::err("unsupported in simulator")};

  if (const auto* f = request.get_if<rq::Forward>()) {
    if (!known(f->model_tag)) return {unknown_tag(f->model_tag)};
    std::size_t n = f->tokens.size();
    // Logprobs gives one value fewer than there are tokens: 4 tokens yield -0.1, -0.2, -0.3. The n
    // > 0 test stops the unsigned count from wrapping round on an empty request.
    if (f->post_processor == rq::PostProcessor::Logprobs && n > 0) --n;
    std::vector<float> values;
    for (std::size_t i = 0; i < n; ++i) values.push_back(-0.1f * static_cast<float>(i + 1));
    return {ok<Response::kFloatArray>(std::move(values))};
  }
  if (const auto* e = request.get_if<rq::EmbeddingRequest>()) {
    if (!known(e->model_tag)) return {unknown_tag(e->model_tag)};
    std::vector<std::uint32_t> tokens;
    // The input is either ready-made ids or a string; both end up as ids, so a text and its own
    // tokenization give the same embedding.
    if (const auto* t = std::get_if<0>(&e->tokens_or_str.value)) tokens = *t;
    if (const auto* s = std::get_if<1>(&e->tokens_or_str.value)) tokens = tokenize(*s);
    return {ok<Response::kFloatArray>(embedding(tokens))};
  }
  if (const auto* g = request.get_if<rq::GenerateRequest>()) {
    if (!known(g->model_tag)) return {unknown_tag(g->model_tag)};
    return {ok<Response::kCreateResponse>(echo(g->prompt, tokenize(g->prompt).size()))};
  }
  if (const auto* t = request.get_if<rq::TokenCreate>()) {
    if (!known(t->model_tag)) return {unknown_tag(t->model_tag)};
    return {
        ok<Response::kTokenCreateResponse>(token_echo(detokenize(t->prompt), t->prompt.size()))};
  }
  // Training and optimizer requests only check the tag; no weights exist, so later answers don't
  // change.
  if (const auto* t = request.get_if<rq::TrainRequest>()) {
    if (!known(t->model_tag)) return {unknown_tag(t->model_tag)};
    return {unit_ok()};
  }
  if (const auto* t = request.get_if<rq::TrainTangents>()) {
    if (!known(t->model_tag)) return {unknown_tag(t->model_tag)};
    return {unit_ok()};
  }
  if (const auto* o = request.get_if<rq::OptimStep>()) {
    if (!known(o->model_tag)) return {unknown_tag(o->model_tag)};
    return {unit_ok()};
  }
  if (const auto* c = request.get_if<rq::CloneInfRequest>()) {
    auto it = models_.find(c->source_model_tag);
    if (it == models_.end())
      return {worker_error("unknown model tag `" + c->source_model_tag + "`")};
    // Copies the source's settings and overwrites the target if it is already there. The iterator
    // stays valid because inserting into a std::map moves no other element.
    models_[c->target_model_tag] = it->second;
    return {unit_ok()};
  }
  if (const auto* d = request.get_if<rq::DeallocModelRequest>()) {
    if (models_.erase(d->model_tag) == 0) {
      return {worker_error("unknown model tag `" + d->model_tag + "`")};
    }
    return {unit_ok()};
  }
  if (const auto* g = request.get_if<rq::GetLogsRequest>()) {
    if (!known(g->model_tag)) return {unknown_tag(g->model_tag)};
    // Fixed figures, the same for any known model and however many steps were requested before.
    return {ok<Response::kStringResponse>(std::string(R"({"loss":1.25,"grad_norm":0.5})"))};
  }
  if (const auto* s = request.get_if<rq::Save>()) {
    if (!known(s->model_tag)) return {unknown_tag(s->model_tag)};
    // Nothing is written to disk; the reply is just the path, such as "demo/ckpt" for project
    // "demo" and save path "ckpt".
    return {ok<Response::kSaveResponse>(rs::SaveResponse{s->project + "/" + s->save_path})};
  }

  const auto* front = request.get_if<rq::FrontRequest>();
  if (front == nullptr) return {WorkerReply::err("unsupported in simulator")};
  if (const auto* without = front->get_if<rq::FrontRequestWithoutTag>()) {
    if (without->get_if<rq::SpawnedModelsRequest>()) {
      rs::ActiveModelsResponse active;
      // std::map iterates in key order, so tags come out sorted, not in the order they were
      // spawned.
      for (const auto& [tag, m] : models_) active.spawned_models.push_back(tag);
      return {ok<Response::kActiveModels>(std::move(active))};
    }
    if (const auto* t = without->get_if<rq::ThreadWithToolsRequest>()) {
      std::string names;
      for (const auto& tool : t->request.tools.value_or(std::vector<rq::Tool>{})) {
        names += (names.empty() ? "" : ", ") + tool.name;
      }
      // Puts a system turn that lists the tool names, for example "tools: add, search", in front
      // of the unchanged turns. An absent tool list is treated as an empty one.
      std::vector<rq::Turn> turns{rq::Turn::system("tools: " + names)};
      turns.insert(turns.end(), t->request.turns.begin(), t->request.turns.end());
      return {ok<Response::kTurns>(std::move(turns))};
    }
    return {WorkerReply::err("unsupported in simulator")};
  }
  // Reached only when the request isn't the tagless form, so it is taken to be the tagged one and
  // dereferenced without a test; a third form would need its own branch above.
  const auto& tagged = *front->get_if<rq::FrontRequestWithTag>();
  if (const auto* t = tagged.get_if<rq::TokenizeRequest>()) {
    if (!known(t->model_tag)) return {unknown_tag(t->model_tag)};
    return {ok<Response::kIntArray>(tokenize(t->data))};
  }
  if (const auto* d = tagged.get_if<rq::DetokenizeRequest>()) {
    if (!known(d->model_tag)) return {unknown_tag(d->model_tag)};
    return {ok<Response::kStringResponse>(detokenize(d->data))};
  }
  if (const auto* t = tagged.get_if<rq::TokenizeThreadRequest>()) {
    if (!known(t->model_tag)) return {unknown_tag(t->model_tag)};
    std::vector<rq::TokenizedTurn> out;
    for (const auto& turn : t->turns) out.push_back(tokenize_turn(turn));
    return {ok<Response::kTokenizedTurns>(std::move(out))};
  }
  if (const auto* s = tagged.get_if<rq::SerializeStringThreadRequest>()) {
    if (!known(s->model_tag)) return {unknown_tag(s->model_tag)};
    std::vector<rq::WeightedTokenizedTurn> turns;
    for (const auto& [turn, weight] : s->turns) turns.emplace_back(tokenize_turn(turn), weight);
    return {ok<Response::kSerializedThread>(serialize(turns))};
  }
  if (const auto* s = tagged.get_if<rq::SerializeTokenizedThreadRequest>()) {
    if (!known(s->model_tag)) return {unknown_tag(s->model_tag)};
    return {ok<Response::kSerializedThread>(serialize(s->tokenized_turns))};
  }
  if (const auto* c = tagged.get_if<rq::RecipeChatRequest>()) {
    if (!known(c->model_tag)) return {unknown_tag(c->model_tag)};
    std::size_t prompt_tokens = 0;
    // Counted through tokenize_turn, so role ids and image placeholders are part of the prompt
    // size, while the echoed text comes from the last user turn alone.
    for (const auto& turn : c->turns) prompt_tokens += tokenize_turn(turn).content.size();
    return {ok<Response::kCreateResponse>(echo(last_user_text(c->turns), prompt_tokens))};
  }
  if (const auto* c = tagged.get_if<rq::RecipeTokenizedChatRequest>()) {
    if (!known(c->model_tag)) return {unknown_tag(c->model_tag)};
    std::string text;
    std::size_t prompt_tokens = 0;
    for (const auto& turn : c->turns) {
      prompt_tokens += turn.content.size();
      // Overwritten by each user turn, so the last one wins, as in last_user_text. Here the text
      // comes from ids, so it also holds anything else that was tokenized into the turn, such as
      // reasoning.
      if (turn.role == "user") text = without_role(turn.content);
    }
    return {ok<Response::kTokenCreateResponse>(token_echo(text, prompt_tokens))};
  }
  if (const auto* r = tagged.get_if<rq::CharToTokenRewardsRequest>()) {
    if (!known(r->model_tag)) return {unknown_tag(r->model_tag)};
    // One token per character, so each token's sum is its character's reward.
    if (r->char_rewards.size() != tokenize(r->text).size()) {
      return {WorkerReply::err("char_rewards must have one value per character")};
    }
    return {ok<Response::kFloatArray>(r->char_rewards)};
  }
  if (const auto* m = tagged.get_if<rq::GetModelInfoRequest>()) {
    auto it = models_.find(m->model_tag);
    if (it == models_.end()) return {unknown_tag(m->model_tag)};
    return {ok<Response::kModelInfoResponse>(rs::ModelInfoResponse{it->second.scalar_head})};
  }
  return {WorkerReply::err("unsupported in simulator")};
}

}  // namespace worker_sim
