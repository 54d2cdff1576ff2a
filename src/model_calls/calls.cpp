#include "model_calls/calls.hpp"

#include <memory>

#include "shared_tracing/event.hpp"

namespace model_calls {

namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;
using corvane_core::better_push;
using corvane_core::CallResult;
using corvane_core::CallStatus;
using corvane_core::Response;
using corvane_core::UnitResult;
using model_ops::Failure;
using model_ops::Sample;
using resp::SerializedThread;

namespace {

corvane_core::WorkerLink& link(const InferenceModel& m) {
  return *m.inner->client()->client;
}

// Client-side texts are reported as the worker client's ClientError.
ModelError from_failure(Failure f) {
  if (f.kind() == Failure::Kind::Client) return CallError::client(f.text());
  return f;
}

template <class T>
auto fail(ModelError e) {
  return wire::unexpected(std::move(e));
}

// Sends a request whose reply is a unit result.
template <class Record>
void send_unit(const InferenceModel& m, Record record, Done<Unit> done) {
  corvane_core::unit_push(link(m), std::move(record), [done = std::move(done)](CallStatus s) {
    if (!s) return done(wire::unexpected(ModelError(s.error())));
    done(Unit{});
  });
}

// Sends a request whose reply is a float list and hands the list to `then`.
template <class Record, class T>
void send_floats(const InferenceModel& m, Record record, Done<T> done,
                 std::function<Outcome<T>(std::vector<float>)> then) {
  better_push<std::vector<float>>(
      link(m), std::move(record),
      [done = std::move(done), then = std::move(then)](CallResult<std::vector<float>> r) {
        if (!r) return done(wire::unexpected(ModelError(std::move(r).error())));
        done(then(std::move(*r)));
      });
}

// Serializes a thread in either form, then continues with the serialized thread.
void serialize(const InferenceModel& m, std::vector<WeightedTurn> turns,
               corvane_core::Done<SerializedThread> then) {
  corvane_core::serialize_turns(m, std::move(turns), std::move(then));
}
void serialize(const InferenceModel& m, std::vector<WeightedTokenizedTurn> turns,
               corvane_core::Done<SerializedThread> then) {
  corvane_core::serialize_tokenized_turns(m, std::move(turns), std::move(then));
}

// The forward pass of a thread: serialize, send Forward, reduce with the weights.
template <class Turns, class T>
void forward_thread(
    const InferenceModel& m, Turns turns, req::PostProcessor post,
    std::optional<std::vector<model_ops::FragmentSchemas>> schemas, Done<T> done,
    std::function<Outcome<T>(std::vector<float>, const std::vector<float>&)> reduce) {
  serialize(m, std::move(turns),
            [m, post, schemas = std::move(schemas), done = std::move(done),
             reduce = std::move(reduce)](CallResult<SerializedThread> s) mutable {
              if (!s) return done(wire::unexpected(ModelError(std::move(s).error())));
              std::vector<model_ops::ConstrainedSegment> segments;
              if (schemas) {
                segments =
                    model_ops::constrained_segments_from_fragments(s->fragment_ranges, *schemas);
              }
              auto [tokens, patches, weights] = std::move(*s).into_parts();
              auto forward = model_ops::forward_request(
                  m.inner->key(), std::move(tokens), std::move(patches), post, std::move(segments));
              send_floats<req::Forward, T>(
                  m, std::move(forward), std::move(done),
                  [weights = std::move(weights), reduce = std::move(reduce)](
                      std::vector<float> reply) { return reduce(std::move(reply), weights); });
            });
}

std::vector<model_ops::FragmentSchemas> schemas_of(const std::vector<WeightedTurn>& turns) {
  std::vector<model_ops::FragmentSchemas> out;
  out.reserve(turns.size());
  for (const auto& [turn, weight] : turns) out.push_back(model_ops::fragment_schemas(turn));
  return out;
}

}  // namespace

void logprobs(const InferenceModel& m, std::vector<WeightedTurn> turns, Done<float> done) {
  auto schemas = schemas_of(turns);
  forward_thread<std::vector<WeightedTurn>, float>(
      m, std::move(turns), req::PostProcessor::Logprobs, std::move(schemas), std::move(done),
      [](std::vector<float> reply, const std::vector<float>& weights) -> Outcome<float> {
        auto sum =
            model_ops::weighted_logprob_sum(model_ops::shift_logprobs(std::move(reply)), weights);
        if (!sum) return wire::unexpected(from_failure(std::move(sum).error()));
        return *sum;
      });
}

void logprobs_per_token(const InferenceModel& m, std::vector<WeightedTokenizedTurn> turns,
                        std::vector<model_ops::FragmentSchemas> schemas,
                        Done<std::vector<float>> done) {
  forward_thread<std::vector<WeightedTokenizedTurn>, std::vector<float>>(
      m, std::move(turns), req::PostProcessor::Logprobs, std::move(schemas), std::move(done),
      [](std::vector<float> reply,
         const std::vector<float>& weights) -> Outcome<std::vector<float>> {
        return model_ops::positive_weight_values(model_ops::shift_logprobs(std::move(reply)),
                                                 weights);
      });
}

void raw_logprobs(const InferenceModel& m, std::vector<std::uint32_t> tokens,
                  Done<std::vector<float>> done) {
  send_floats<req::Forward, std::vector<float>>(
      m,
      model_ops::forward_request(m.inner->key(), std::move(tokens), {},
                                 req::PostProcessor::Logprobs),
      std::move(done), [](std::vector<float> reply) -> Outcome<std::vector<float>> {
        return model_ops::shift_logprobs(std::move(reply));
      });
}

void score(const InferenceModel& m, std::vector<WeightedTokenizedTurn> turns,
           Done<std::vector<float>> done) {
  forward_thread<std::vector<WeightedTokenizedTurn>, std::vector<float>>(
      m, std::move(turns), req::PostProcessor::Score, std::nullopt, std::move(done),
      [](std::vector<float> reply,
         const std::vector<float>& weights) -> Outcome<std::vector<float>> {
        return model_ops::positive_weight_values(reply, weights);
      });
}

void score_last_token(const InferenceModel& m, std::vector<WeightedTurn> turns, Done<float> done) {
  forward_thread<std::vector<WeightedTurn>, float>(
      m, std::move(turns), req::PostProcessor::Score, std::nullopt, std::move(done),
      [](std::vector<float> reply, const std::vector<float>&) -> Outcome<float> {
        auto last = model_ops::last_score(reply);
        if (!last) return wire::unexpected(from_failure(std::move(last).error()));
        return *last;
      });
}

void embed(const InferenceModel& m, std::vector<std::uint32_t> tokens,
           Done<std::vector<float>> done) {
  send_floats<req::EmbeddingRequest, std::vector<float>>(
      m, model_ops::embedding_request(m.inner->key(), std::move(tokens)), std::move(done),
      [](std::vector<float> reply) -> Outcome<std::vector<float>> { return reply; });
}

void char_to_token_rewards(const InferenceModel& m, std::string text,
                           std::vector<float> char_rewards, Done<std::vector<float>> done) {
  send_floats<req::CharToTokenRewardsRequest, std::vector<float>>(
      m,
      model_ops::char_to_token_rewards_request(m.inner->key(), std::move(text),
                                               std::move(char_rewards)),
      std::move(done),
      [](std::vector<float> reply) -> Outcome<std::vector<float>> { return reply; });
}

namespace {

template <class Turns>
void train_single(const InferenceModel& m, Turns turns, model_ops::SingleLoss loss,
                  Done<Unit> done) {
  serialize(
      m, std::move(turns),
      [m, loss = std::move(loss), done = std::move(done)](CallResult<SerializedThread> s) mutable {
        if (!s) return done(wire::unexpected(ModelError(std::move(s).error())));
        auto request = model_ops::single_loss_request(m.inner->key(), Sample::from(std::move(*s)),
                                                      std::move(loss));
        if (!request) return done(wire::unexpected(from_failure(std::move(request).error())));
        send_unit(m, std::move(*request), std::move(done));
      });
}

using PairBuilder = std::function<model_ops::Outcome<req::TrainRequest>(Sample pos, Sample neg)>;

// Serializes the positive sample, then the negative one, then sends the pair's request.
void train_pair(const InferenceModel& m, std::vector<WeightedTurn> pos,
                std::vector<WeightedTurn> neg, PairBuilder build, Done<Unit> done) {
  corvane_core::serialize_turns(
      m, std::move(pos),
      [m, neg = std::move(neg), build = std::move(build),
       done = std::move(done)](CallResult<SerializedThread> p) mutable {
        if (!p) return done(wire::unexpected(ModelError(std::move(p).error())));
        corvane_core::serialize_turns(
            m, std::move(neg),
            [m, pos = Sample::from(std::move(*p)), build = std::move(build),
             done = std::move(done)](CallResult<SerializedThread> n) mutable {
              if (!n) return done(wire::unexpected(ModelError(std::move(n).error())));
              auto request = build(std::move(pos), Sample::from(std::move(*n)));
              if (!request) {
                return done(wire::unexpected(from_failure(std::move(request).error())));
              }
              send_unit(m, std::move(*request), std::move(done));
            });
      });
}

}  // namespace

void train(const InferenceModel& m, std::vector<WeightedTurn> turns, model_ops::SingleLoss loss,
           Done<Unit> done) {
  if (std::holds_alternative<model_ops::loss::Mse>(loss)) model_ops::reweight_last_turn(turns);
  train_single(m, std::move(turns), std::move(loss), std::move(done));
}

void train(const InferenceModel& m, std::vector<WeightedTokenizedTurn> turns,
           model_ops::SingleLoss loss, Done<Unit> done) {
  train_single(m, std::move(turns), std::move(loss), std::move(done));
}

void train_ranking(const InferenceModel& m, std::vector<WeightedTurn> pos,
                   std::vector<WeightedTurn> neg, Done<Unit> done) {
  model_ops::reweight_last_turn(pos);
  model_ops::reweight_last_turn(neg);
  std::string key = m.inner->key();
  train_pair(
      m, std::move(pos), std::move(neg),
      [key](Sample p, Sample n) {
        return model_ops::ranking_request(key, std::move(p), std::move(n));
      },
      std::move(done));
}

void train_dpo(const InferenceModel& m, std::vector<WeightedTurn> pos,
               std::vector<WeightedTurn> neg, float ref_logprobs_pos, float ref_logprobs_neg,
               float beta, Done<Unit> done) {
  std::string key = m.inner->key();
  train_pair(
      m, std::move(pos), std::move(neg),
      [key, ref_logprobs_pos, ref_logprobs_neg, beta](Sample p, Sample n) {
        return model_ops::dpo_request(key, std::move(p), std::move(n), ref_logprobs_pos,
                                      ref_logprobs_neg, beta);
      },
      std::move(done));
}

namespace {

void fetch_logs(const InferenceModel& m, Done<model_ops::Logs> done) {
  corvane_core::detail::push_and_then(
      link(m), req::Request(req::GetLogsRequest{m.inner->key()}), "GetLogsRequest",
      [done = std::move(done)](CallResult<Response> r, const std::string&) {
        if (!r) return done(wire::unexpected(ModelError(std::move(r).error())));
        const auto* text = std::get_if<std::string>(&r->value);
        if (!text) {
          return done(wire::unexpected(
              ModelError(CallError::client(std::string(model_ops::kLogsNotText)))));
        }
        auto logs = model_ops::parse_logs(*text);
        if (!logs) return done(wire::unexpected(ModelError(CallError::client(logs.error()))));
        done(std::move(*logs));
      });
}

}  // namespace

void optim_step(const TrainingModel& m, float lr, float wd, float max_grad_norm,
                bool skip_nan_gradients, Done<model_ops::Logs> done) {
  const std::uint64_t step = model_ops::take_number(*m.step_counter);
  InferenceModel base = m.base;
  corvane_core::better_push<UnitResult>(
      link(base), model_ops::optim_step_request(lr, wd, max_grad_norm, step, base.inner->key()),
      [base, skip_nan_gradients, done = std::move(done)](CallResult<UnitResult> r) mutable {
        if (!r) return done(wire::unexpected(ModelError(std::move(r).error())));
        if (const auto* e = r->error()) {
          if (!skip_nan_gradients) {
            return done(wire::unexpected(
                ModelError(CallError::client(model_ops::join_worker_messages(e->msg)))));
          }
          shared_tracing::event(shared_tracing::Level::warn, corvane_core::kModelTarget,
                                model_ops::kSkippedStep);
        }
        fetch_logs(base, std::move(done));
      });
}

void save(const InferenceModel& m, std::string model_name, bool inference_only,
          std::optional<std::string> draft_target, std::optional<std::uint32_t> num_draft_steps,
          Done<std::string> done) {
  better_push<resp::SaveResponse>(
      link(m),
      model_ops::save_request(model_name, m.inner->key(), inference_only,
                              m.inner->client()->project, std::move(draft_target), num_draft_steps),
      [done = std::move(done)](CallResult<resp::SaveResponse> r) {
        if (!r) return done(wire::unexpected(ModelError(std::move(r).error())));
        done(std::move(r->final_model_key));
      });
}

void clone_inf(const InferenceModel& m, Done<InferenceModel> done) {
  const std::uint64_t number = model_ops::take_number(m.inner->clone_counter());
  auto request = model_ops::clone_request(m.inner->key(), number);
  std::string tag = request.target_model_tag;
  corvane_core::unit_push(link(m), std::move(request),
                          [m, tag = std::move(tag), done = std::move(done)](CallStatus s) mutable {
                            if (!s) return done(wire::unexpected(ModelError(s.error())));
                            InferenceModel clone;
                            clone.create_params = m.create_params;
                            clone.inner = std::make_shared<corvane_core::InnerModel>(
                                std::move(tag), m.inner->builder());
                            clone.is_scalar = m.is_scalar;
                            done(std::move(clone));
                          });
}

void train_tangents(const InferenceModel& m, std::vector<std::uint32_t> tokens,
                    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> image_patches,
                    std::vector<float> tangents, std::vector<std::uint32_t> targets,
                    Done<Unit> done) {
  send_unit(m,
            model_ops::tangents_request(m.inner->key(), std::move(tokens), std::move(image_patches),
                                        std::move(tangents), std::move(targets)),
            std::move(done));
}

}  // namespace model_calls
