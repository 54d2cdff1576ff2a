// The reading and training operations of a model as worker exchanges: serialize the thread,
// build the request, send it, reduce the reply. Completions run on the thread that fills the
// reply (a runtime thread) or at once on the caller's when a request cannot be queued; they
// must not block. Each operation holds copies of the model state it needs.
#pragma once

#include <cstdint>
#include <functional>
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

using corvane_core::CallError;
using corvane_core::InferenceModel;
using corvane_core::TrainingModel;
using ostrelin_shared::requests::WeightedTokenizedTurn;
using ostrelin_shared::requests::WeightedTurn;

// A worker-call error, or a failure found on the client side (mask mismatch texts travel as
// the worker client's ClientError; the empty thread as its own error).
using ModelError = std::variant<CallError, model_ops::Failure>;
template <class T>
using Outcome = wire::Result<T, ModelError>;
template <class T>
using Done = std::function<void(Outcome<T>)>;
// Success of an operation whose Python result is None.
struct Unit {};

// Reading.
void logprobs(const InferenceModel& m, std::vector<WeightedTurn> turns, Done<float> done);
// `schemas`: the fragment schemas of each turn's text form (model_ops::fragment_schemas).
void logprobs_per_token(const InferenceModel& m, std::vector<WeightedTokenizedTurn> turns,
                        std::vector<model_ops::FragmentSchemas> schemas,
                        Done<std::vector<float>> done);
void raw_logprobs(const InferenceModel& m, std::vector<std::uint32_t> tokens,
                  Done<std::vector<float>> done);
void score(const InferenceModel& m, std::vector<WeightedTokenizedTurn> turns,
           Done<std::vector<float>> done);
void score_last_token(const InferenceModel& m, std::vector<WeightedTurn> turns, Done<float> done);
void embed(const InferenceModel& m, std::vector<std::uint32_t> tokens,
           Done<std::vector<float>> done);
void char_to_token_rewards(const InferenceModel& m, std::string text,
                           std::vector<float> char_rewards, Done<std::vector<float>> done);

// Single-thread losses; the thread's form decides the serialization.
void train(const InferenceModel& m, std::vector<WeightedTurn> turns, model_ops::SingleLoss loss,
           Done<Unit> done);
void train(const InferenceModel& m, std::vector<WeightedTokenizedTurn> turns,
           model_ops::SingleLoss loss, Done<Unit> done);
// Paired losses: positive sample first here, negative first on the wire.
void train_ranking(const InferenceModel& m, std::vector<WeightedTurn> pos,
                   std::vector<WeightedTurn> neg, Done<Unit> done);
void train_dpo(const InferenceModel& m, std::vector<WeightedTurn> pos,
               std::vector<WeightedTurn> neg, float ref_logprobs_pos, float ref_logprobs_neg,
               float beta, Done<Unit> done);

// Takes the step number when called, then steps and fetches the logs.
void optim_step(const TrainingModel& m, float lr, float wd, float max_grad_norm,
                bool skip_nan_gradients, Done<model_ops::Logs> done);
void save(const InferenceModel& m, std::string model_name, bool inference_only,
          std::optional<std::string> draft_target, std::optional<std::uint32_t> num_draft_steps,
          Done<std::string> done);
// Takes the clone number when called; the clone shares the session, not the model core.
void clone_inf(const InferenceModel& m, Done<InferenceModel> done);
void train_tangents(const InferenceModel& m, std::vector<std::uint32_t> tokens,
                    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> image_patches,
                    std::vector<float> tangents, std::vector<std::uint32_t> targets,
                    Done<Unit> done);

}  // namespace model_calls
