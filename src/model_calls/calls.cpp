// Reading, training, optimizer steps, save, clones and tangents.
#include "model_calls/calls.hpp"

#include <memory>

#include "model_calls/detail.hpp"
#include "shared_tracing/event.hpp"

namespace model_calls {

namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;
using corvane_core::Response;
using detail::fail;
using detail::from_failure;
using detail::send;
using detail::send_unit;
using model_ops::Sample;
using Floats = std::vector<float>;

namespace {

// Serializes a thread in either form, then continues with the serialized thread.
void serialize(const CallerRef& c, InferenceModel m, std::vector<WeightedTurn> turns,
               Done<SerializedThread> then) {
  // This overload and the next let the templates below call one name, with the type of the turns
  // choosing the serializer.
  serialize_turns(c, std::move(m), std::move(turns), std::move(then));
}
void serialize(const CallerRef& c, InferenceModel m, std::vector<WeightedTokenizedTurn> turns,
               Done<SerializedThread> then) {
  serialize_tokenized_turns(c, std::move(m), std::move(turns), std::move(then));
}

// The forward pass of a thread: serialize, send Forward, reduce with the weights.
template <class Turns, class T>
void forward_thread(const CallerRef& c, InferenceModel m, Turns turns, req::PostProcessor post,
                    std::optional<std::vector<model_ops::FragmentSchemas>> schemas, Done<T> done,
                    std::function<Outcome<T>(Floats, const Floats&)> reduce) {
  // The call below needs the model twice, as an argument and in the callback. Arguments are
  // evaluated in no fixed order, so moving `m` into the callback while also passing it could hand
  // over an empty handle; the copy avoids that.
  auto model = m;
  serialize(c, std::move(model), std::move(turns),
            [c, m = std::move(m), post, schemas = std::move(schemas), done = std::move(done),
             reduce = std::move(reduce)](Outcome<SerializedThread> s) mutable {
              if (!s) return done(fail<T>(std::move(s).error()));
              std::vector<model_ops::ConstrainedSegment> segments;
              // The fragment ranges must be read before into_parts takes the thread apart. Without
              // schemas the list stays empty and the request carries no constrained segments.
              if (schemas) {
                segments =
                    model_ops::constrained_segments_from_fragments(s->fragment_ranges, *schemas);
              }
              // The weights are not part of the request: they wait in the reply handler and meet
              // the returned values there.
              auto [tokens, patches, weights] = std::move(*s).into_parts();
              // Built in its own statement because it reads the key through `m`, which the send
              // below moves away.
              auto forward = model_ops::forward_request(
                  m.inner->key(), std::move(tokens), std::move(patches), post, std::move(segments));
              send<Response::kFloatArray, T>(
                  c, std::move(m), std::move(forward), std::move(done),
                  [weights = std::move(weights), reduce = std::move(reduce)](Floats reply) {
                    return reduce(std::move(reply), weights);
                  });
            });
}

// Gives one entry per turn, in the order of the turns; the weights play no part.
std::vector<model_ops::FragmentSchemas> schemas_of(const std::vector<WeightedTurn>& turns) {
  std::vector<model_ops::FragmentSchemas> out;
  out.reserve(turns.size());
  for (const auto& [turn, weight] : turns) out.push_back(model_ops::fragment_schemas(turn));
  return out;
}

Outcome<Floats> as_is(Floats reply) {
  return reply;
}

}  // namespace

void logprobs(CallerRef c, InferenceModel m, std::vector<WeightedTurn> turns, Done<float> done) {
  // Must come before the turns are moved into the call below.
  auto schemas = schemas_of(turns);
  forward_thread<std::vector<WeightedTurn>, float>(
      c, m, std::move(turns), req::PostProcessor::Logprobs, std::move(schemas), std::move(done),
      [](Floats reply, const Floats& weights) -> Outcome<float> {
        // Logprobs are shifted before the weights are applied, in logprobs_per_token too; the
        // score calls use their reply unshifted.
        auto sum =
            model_ops::weighted_logprob_sum(model_ops::shift_logprobs(std::move(reply)), weights);
        if (!sum) return fail<float>(from_failure(std::move(sum).error()));
        return *sum;
      });
}

// The schemas come from the caller here, since schemas_of reads them from untokenized turns only.
void logprobs_per_token(CallerRef c, InferenceModel m, std::vector<WeightedTokenizedTurn> turns,
                        std::vector<model_ops::FragmentSchemas> schemas, Done<Floats> done) {
  forward_thread<std::vector<WeightedTokenizedTurn>, Floats>(
      c, m, std::move(turns), req::PostProcessor::Logprobs, std::move(schemas), std::move(done),
      [](Floats reply, const Floats& weights) -> Outcome<Floats> {
        return model_ops::positive_weight_values(model_ops::shift_logprobs(std::move(reply)),
                                                 weights);
      });
}

void raw_logprobs(CallerRef c, InferenceModel m, std::vector<std::uint32_t> tokens,
                  Done<Floats> done) {
  // `m` is passed as a copy, not moved: its key is read in the same argument list, and a move
  // could empty the handle first. The other calls that build their request in place do the same.
  send<Response::kFloatArray, Floats>(c, m,
                                      model_ops::forward_request(m.inner->key(), std::move(tokens),
                                                                 {}, req::PostProcessor::Logprobs),
                                      std::move(done), [](Floats reply) -> Outcome<Floats> {
                                        return model_ops::shift_logprobs(std::move(reply));
                                      });
}

void score(CallerRef c, InferenceModel m, std::vector<WeightedTokenizedTurn> turns,
           Done<Floats> done) {
  // No schemas are passed, so a scoring request has no constrained segments.
  forward_thread<std::vector<WeightedTokenizedTurn>, Floats>(
      c, m, std::move(turns), req::PostProcessor::Score, std::nullopt, std::move(done),
      [](Floats reply, const Floats& weights) -> Outcome<Floats> {
        return model_ops::positive_weight_values(reply, weights);
      });
}

void score_last_token(CallerRef c, InferenceModel m, std::vector<WeightedTurn> turns,
                      Done<float> done) {
  // The weights are ignored: the result is picked from the reply alone, and a reply that
  // last_score rejects fails the call.
  forward_thread<std::vector<WeightedTurn>, float>(
      c, m, std::move(turns), req::PostProcessor::Score, std::nullopt, std::move(done),
      [](Floats reply, const Floats&) -> Outcome<float> {
        auto last = model_ops::last_score(reply);
        if (!last) return fail<float>(from_failure(std::move(last).error()));
        return *last;
      });
}

// The tokens go out as given, without serialization or weights, and the reply is returned
// unchanged.
void embed(CallerRef c, InferenceModel m, std::vector<std::uint32_t> tokens, Done<Floats> done) {
  send<Response::kFloatArray, Floats>(
      c, m, model_ops::embedding_request(m.inner->key(), std::move(tokens)), std::move(done),
      as_is);
}

void char_to_token_rewards(CallerRef c, InferenceModel m, std::string text, Floats char_rewards,
                           Done<Floats> done) {
  send<Response::kFloatArray, Floats>(c, m,
                                      model_ops::char_to_token_rewards_request(
                                          m.inner->key(), std::move(text), std::move(char_rewards)),
                                      std::move(done), as_is);
}

namespace {

template <class Turns>
void train_single(const CallerRef& c, InferenceModel m, Turns turns, model_ops::SingleLoss loss,
                  Done<Unit> done) {
  // A copy for the serializer, for the same reason as in forward_thread: the callback takes `m`
  // itself.
  auto model = m;
  serialize(c, std::move(model), std::move(turns),
            [c, m = std::move(m), loss = std::move(loss),
             done = std::move(done)](Outcome<SerializedThread> s) mutable {
              if (!s) return done(fail<Unit>(std::move(s).error()));
              auto request = model_ops::single_loss_request(
                  m.inner->key(), Sample::from(std::move(*s)), std::move(loss));
              // A loss that does not fit the sample is reported here, before anything is sent to
              // train on.
              if (!request) return done(fail<Unit>(from_failure(std::move(request).error())));
              send_unit(c, std::move(m), std::move(*request), std::move(done));
            });
}

using PairBuilder = std::function<model_ops::Outcome<req::TrainRequest>(Sample pos, Sample neg)>;

// Serializes the positive sample, then the negative one, then sends the pair's request.
void train_pair(const CallerRef& c, InferenceModel m, std::vector<WeightedTurn> pos,
                std::vector<WeightedTurn> neg, PairBuilder build, Done<Unit> done) {
  // Each of the two steps needs its own handle, because the callback that follows takes over `m`.
  auto model = m;
  serialize_turns(
      c, std::move(model), std::move(pos),
      [c, m = std::move(m), neg = std::move(neg), build = std::move(build),
       done = std::move(done)](Outcome<SerializedThread> p) mutable {
        // If the positive sample fails, the negative one is not serialized and no request is sent,
        // so `done` hears the first error only.
        if (!p) return done(fail<Unit>(std::move(p).error()));
        auto second = m;
        serialize_turns(
            c, std::move(second), std::move(neg),
            [c, m = std::move(m), pos = Sample::from(std::move(*p)), build = std::move(build),
             done = std::move(done)](Outcome<SerializedThread> n) mutable {
              if (!n) return done(fail<Unit>(std::move(n).error()));
              // The positive sample goes first. Both have the same type, so swapping them would
              // compile and train the wrong way round.
              auto request = build(std::move(pos), Sample::from(std::move(*n)));
              if (!request) return done(fail<Unit>(from_failure(std::move(request).error())));
              send_unit(c, std::move(m), std::move(*request), std::move(done));
            });
      });
}

}  // namespace

void train(CallerRef c, InferenceModel m, std::vector<WeightedTurn> turns,
           model_ops::SingleLoss loss, Done<Unit> done) {
  // The weights travel inside the turns, so they have to be changed before serialization. Losses
  // other than Mse keep the caller's weights.
  if (std::holds_alternative<model_ops::loss::Mse>(loss)) model_ops::reweight_last_turn(turns);
  train_single(c, std::move(m), std::move(turns), std::move(loss), std::move(done));
}

void train(CallerRef c, InferenceModel m, std::vector<WeightedTokenizedTurn> turns,
           model_ops::SingleLoss loss, Done<Unit> done) {
  // Tokenized turns keep the caller's weights for every loss, Mse included.
  train_single(c, std::move(m), std::move(turns), std::move(loss), std::move(done));
}

void train_ranking(CallerRef c, InferenceModel m, std::vector<WeightedTurn> pos,
                   std::vector<WeightedTurn> neg, Done<Unit> done) {
  // Both samples are reweighted the same way before they are serialized; train_dpo leaves the
  // caller's weights alone.
  model_ops::reweight_last_turn(pos);
  model_ops::reweight_last_turn(neg);
  // The builder runs after both serializations, so it holds its own copy of the key rather than a
  // handle on the model.
  std::string key = m.inner->key();
  train_pair(
      c, m, std::move(pos), std::move(neg),
      [key](Sample p, Sample n) {
        return model_ops::ranking_request(key, std::move(p), std::move(n));
      },
      std::move(done));
}

void train_dpo(CallerRef c, InferenceModel m, std::vector<WeightedTurn> pos,
               std::vector<WeightedTurn> neg, float ref_logprobs_pos, float ref_logprobs_neg,
               float beta, Done<Unit> done) {
  std::string key = m.inner->key();
  train_pair(
      c, m, std::move(pos), std::move(neg),
      [key, ref_logprobs_pos, ref_logprobs_neg, beta](Sample p, Sample n) {
        // The reference values follow the order of the samples, positive then negative; as plain
        // floats they could be swapped without a compile error.
        return model_ops::dpo_request(key, std::move(p), std::move(n), ref_logprobs_pos,
                                      ref_logprobs_neg, beta);
      },
      std::move(done));
}

namespace {

void fetch_logs(const CallerRef& c, InferenceModel m, Done<model_ops::Logs> done) {
  auto request = std::make_shared<const req::Request>(req::GetLogsRequest{m.inner->key()});
  // Taken, like the key above, before `m` moves into the callback, which holds the model while the
  // request is out.
  auto& to = detail::link(m);
  c->send(to, std::move(request),
          [m = std::move(m), done = std::move(done)](corvane_core::CallResult<Response> r) mutable {
            // Lets go of this handle before `done` runs, so the caller's continuation does not
            // find the model kept alive by it.
            m.inner.reset();
            if (!r) return done(fail<model_ops::Logs>(std::move(r).error()));
            // The logs are expected as text to parse; a reply of another type, or text that does
            // not parse, becomes a client error. `text` points into `r`, which lives until the
            // callback returns.
            const auto* text = std::get_if<std::string>(&r->value);
            if (!text) {
              return done(fail<model_ops::Logs>(
                  CallError::client_error(std::string(model_ops::kLogsNotText))));
            }
            auto logs = model_ops::parse_logs(*text);
            if (!logs) return done(fail<model_ops::Logs>(CallError::client_error(logs.error())));
            done(std::move(*logs));
          });
}

}  // namespace

void optim_step(CallerRef c, TrainingModel m, float lr, float wd, float max_grad_norm,
                bool skip_nan_gradients, Done<model_ops::Logs> done) {
  // The number is taken once, before sending, and is not given back if the step fails.
  const std::uint64_t step = model_ops::take_number(*m.step_counter);
  InferenceModel base = std::move(m.base);
  auto request = model_ops::optim_step_request(lr, wd, max_grad_norm, step, base.inner->key());
  // One handle goes with the step's request, while `base` waits in the callback to fetch the logs
  // afterwards.
  auto model = base;
  // Two requests in a row: the last argument first turns the step's reply into an error or empty
  // logs, then the callback before it either passes the error on or replaces the empty logs with
  // those fetched from the service.
  send<Response::kResult, model_ops::Logs>(
      c, std::move(model), std::move(request),
      Done<model_ops::Logs>([c, base = std::move(base),
                             done = std::move(done)](Outcome<model_ops::Logs> logs) mutable {
        if (!logs) {
          base.inner.reset();
          return done(std::move(logs));
        }
        fetch_logs(c, std::move(base), std::move(done));
      }),
      [skip_nan_gradients](corvane_core::UnitResult r) -> Outcome<model_ops::Logs> {
        // With skip_nan_gradients a worker's error is logged as a warning and the call goes on to
        // fetch the logs; without it, the joined worker messages fail the call.
        if (const auto* e = r.error()) {
          if (!skip_nan_gradients) {
            return fail<model_ops::Logs>(
                CallError::client_error(model_ops::join_worker_messages(e->msg)));
          }
          shared_tracing::event(shared_tracing::Level::warn, corvane_core::kModelTarget,
                                model_ops::kSkippedStep);
        }
        // Stands for success only: the caller receives the fetched logs, not this empty value.
        return model_ops::Logs{};
      });
}

void save(CallerRef c, InferenceModel m, std::string model_name, bool inference_only,
          std::optional<std::string> draft_target, std::optional<std::uint32_t> num_draft_steps,
          Done<std::string> done) {
  // Of the whole reply only the final model key is handed on, moved out of the reply.
  send<Response::kSaveResponse, std::string>(
      c, m,
      model_ops::save_request(model_name, m.inner->key(), inference_only,
                              m.inner->client()->project, std::move(draft_target), num_draft_steps),
      std::move(done),
      [](resp::SaveResponse r) -> Outcome<std::string> { return std::move(r.final_model_key); });
}

void clone_inf(CallerRef c, InferenceModel m, Done<InferenceModel> done) {
  // The counter belongs to the inner model, so handles that share it draw from the same count, and
  // the number goes into the clone's request.
  const std::uint64_t number = model_ops::take_number(m.inner->clone_counter());
  auto request = model_ops::clone_request(m.inner->key(), number);
  // Copied out before the request is moved away, as it becomes the key of the new model.
  std::string tag = request.target_model_tag;
  auto model = m;
  send_unit(
      c, std::move(model), std::move(request),
      [m = std::move(m), tag = std::move(tag), done = std::move(done)](Outcome<Unit> s) mutable {
        if (!s) {
          m.inner.reset();
          return done(fail<InferenceModel>(std::move(s).error()));
        }
        // The handle is built only after the service confirmed the clone, so a failed call leaves
        // no handle to a model that was never made. It takes the source's parameters, builder and
        // scalar flag, but has an inner model of its own.
        InferenceModel clone;
        clone.create_params = m.create_params;
        clone.inner =
            std::make_shared<corvane_core::InnerModel>(std::move(tag), m.inner->builder());
        clone.is_scalar = m.is_scalar;
        // Released last, since the lines above still read the source, and before `done`, as on the
        // failure path.
        m.inner.reset();
        done(std::move(clone));
      });
}

void train_tangents(CallerRef c, InferenceModel m, std::vector<std::uint32_t> tokens,
                    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> image_patches,
                    Floats tangents, std::vector<std::uint32_t> targets, Done<Unit> done) {
  // Tokens, image patches, tangents and targets go out as the caller gave them: there is no
  // serialization step and so no weights.
  send_unit(c, m,
            model_ops::tangents_request(m.inner->key(), std::move(tokens), std::move(image_patches),
                                        std::move(tangents), std::move(targets)),
            std::move(done));
}

}  // namespace model_calls
