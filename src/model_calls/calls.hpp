// Every operation of a model as worker exchanges: build the requests, send them through the
// caller, reduce the replies. Multi-step operations send each later step through the same
// caller, so a caller that has left stops the chain. Completions run on the thread that fills
// the reply (a runtime thread) or at once on the caller's when a request cannot be queued; they
// must not block. Each operation holds copies of the model state it needs. The calls of a spawn
// future are stepped by their caller instead (below).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_core/model.hpp"
#include "corvane_core/worker_link.hpp"
#include "model_ops/failure.hpp"
#include "model_ops/scoring.hpp"
#include "model_ops/steps.hpp"
#include "model_ops/training.hpp"

namespace model_calls {

using corvane_core::Caller;
using corvane_core::CallError;
using corvane_core::InferenceModel;
using corvane_core::SpawnFuture;
using corvane_core::TrainingModel;
using ostrelin_shared::requests::TokenizedTurn;
using ostrelin_shared::requests::Turn;
using ostrelin_shared::requests::WeightedTokenizedTurn;
using ostrelin_shared::requests::WeightedTurn;
using ostrelin_shared::responses::GenerateResponse;
using ostrelin_shared::responses::SerializedThread;
using ostrelin_shared::responses::TokenCreateResponse;
using CallerRef = std::shared_ptr<Caller>;

// The worker's own error text for a streamed request: reaches the recipe unchanged.
struct StreamText {
  std::string text;
};
struct EmptyThread {};
// A model operation's failure: a worker-call error (client-side texts travel as its
// ClientError), a stream's error text, or the empty thread.
using ModelError = std::variant<CallError, StreamText, EmptyThread>;
template <class T>
using Outcome = wire::Result<T, ModelError>;
template <class T>
using Done = std::function<void(Outcome<T>)>;
// Success of an operation whose Python result is None.
struct Unit {};

// Thread operations and generation.
void tokenize(CallerRef c, InferenceModel m, std::string text,
              Done<std::vector<std::uint32_t>> done);
void detokenize(CallerRef c, InferenceModel m, std::vector<std::uint32_t> ids,
                Done<std::string> done);
void tokenize_turns(CallerRef c, InferenceModel m, std::vector<Turn> turns,
                    Done<std::vector<TokenizedTurn>> done);
void serialize_turns(CallerRef c, InferenceModel m, std::vector<WeightedTurn> turns,
                     Done<SerializedThread> done);
void serialize_tokenized_turns(CallerRef c, InferenceModel m,
                               std::vector<WeightedTokenizedTurn> turns,
                               Done<SerializedThread> done);
// The worker's rendering of the turns with the tools described in them.
void thread_with_tools(CallerRef c, InferenceModel m, std::vector<Turn> turns,
                       std::vector<std::string> tool_uris, Done<std::vector<Turn>> done);
void chat(CallerRef c, InferenceModel m, std::vector<Turn> turns, Done<GenerateResponse> done);
void string_create(CallerRef c, InferenceModel m, std::string prompt, Done<GenerateResponse> done);
void token_create(CallerRef c, InferenceModel m, std::vector<std::uint32_t> prompt,
                  Done<TokenCreateResponse> done);

// Tokenize the turns, generate from the tokens, detokenize the generated tokens.
struct GeneratedTokens {
  std::vector<TokenizedTurn> tokenized;
  TokenCreateResponse reply;
  std::string text;
};
void generate_tokens(CallerRef c, InferenceModel m, std::vector<Turn> turns,
                     Done<GeneratedTokens> done);

// The reply's fragments as turn content; never empty (one empty text instead).
std::vector<ostrelin_shared::requests::TurnContentFragment> fragments_from_response(
    const GenerateResponse& reply);

// Reading.
void logprobs(CallerRef c, InferenceModel m, std::vector<WeightedTurn> turns, Done<float> done);
// `schemas`: the fragment schemas of each turn's text form (model_ops::fragment_schemas).
void logprobs_per_token(CallerRef c, InferenceModel m, std::vector<WeightedTokenizedTurn> turns,
                        std::vector<model_ops::FragmentSchemas> schemas,
                        Done<std::vector<float>> done);
void raw_logprobs(CallerRef c, InferenceModel m, std::vector<std::uint32_t> tokens,
                  Done<std::vector<float>> done);
void score(CallerRef c, InferenceModel m, std::vector<WeightedTokenizedTurn> turns,
           Done<std::vector<float>> done);
void score_last_token(CallerRef c, InferenceModel m, std::vector<WeightedTurn> turns,
                      Done<float> done);
void embed(CallerRef c, InferenceModel m, std::vector<std::uint32_t> tokens,
           Done<std::vector<float>> done);
void char_to_token_rewards(CallerRef c, InferenceModel m, std::string text,
                           std::vector<float> char_rewards, Done<std::vector<float>> done);

// Single-thread losses; the thread's form decides the serialization.
void train(CallerRef c, InferenceModel m, std::vector<WeightedTurn> turns,
           model_ops::SingleLoss loss, Done<Unit> done);
void train(CallerRef c, InferenceModel m, std::vector<WeightedTokenizedTurn> turns,
           model_ops::SingleLoss loss, Done<Unit> done);
// Paired losses: positive sample first here, negative first on the wire.
void train_ranking(CallerRef c, InferenceModel m, std::vector<WeightedTurn> pos,
                   std::vector<WeightedTurn> neg, Done<Unit> done);
void train_dpo(CallerRef c, InferenceModel m, std::vector<WeightedTurn> pos,
               std::vector<WeightedTurn> neg, float ref_logprobs_pos, float ref_logprobs_neg,
               float beta, Done<Unit> done);

// Takes the step number when called, then steps and fetches the logs.
void optim_step(CallerRef c, TrainingModel m, float lr, float wd, float max_grad_norm,
                bool skip_nan_gradients, Done<model_ops::Logs> done);
void save(CallerRef c, InferenceModel m, std::string model_name, bool inference_only,
          std::optional<std::string> draft_target, std::optional<std::uint32_t> num_draft_steps,
          Done<std::string> done);
// Takes the clone number when called; the clone shares the session, not the model core.
void clone_inf(CallerRef c, InferenceModel m, Done<InferenceModel> done);
void train_tangents(CallerRef c, InferenceModel m, std::vector<std::uint32_t> tokens,
                    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> image_patches,
                    std::vector<float> tangents, std::vector<std::uint32_t> targets,
                    Done<Unit> done);

// The model's release and loading.
void dealloc(CallerRef c, InferenceModel m, Done<Unit> done);
// Loads weights into the model, ignoring progress items.
void load(CallerRef c, InferenceModel m, std::string path, Done<Unit> done);

// The calls of a spawn future run in steps where their caller resumes (the event loop's thread,
// never a runtime thread). Between steps the runtime only wakes the caller: once an item is
// there or the stream has ended, or once the model-info reply is in. Every stream item is
// taken, and the model-info request sent, by a step, so a caller that leaves between steps has
// taken nothing and sent nothing. `wake` may run on any thread, at most once per step that
// waits, and must not block; it holds no model.
using Wake = std::function<void()>;

// One step of reading spawn progress: the progress from the first unread item (1.0 at once
// once complete), or nothing after arranging for `wake`.
std::optional<Outcome<float>> progress_step(const CallerRef& c, SpawnFuture& f, const Wake& wake);

// Waits for the spawn's completion, then asks for the model's head: the model value.
class GetModel {
 public:
  GetModel(CallerRef c, std::shared_ptr<SpawnFuture> f);
  // The model value or the failure, or nothing after arranging for `wake`.
  std::optional<Outcome<InferenceModel>> step(const Wake& wake);

 private:
  struct Reply;
  CallerRef c_;
  std::shared_ptr<SpawnFuture> f_;
  std::shared_ptr<Reply> reply_;  // once the model-info request is out
};

// One spawn stream item applied to the progress (under the future's lock): the new progress
// or the failure. Nothing means the stream ended without a result.
Outcome<float> apply_progress(SpawnFuture& f, std::optional<corvane_core::WorkerReply> item);

}  // namespace model_calls
