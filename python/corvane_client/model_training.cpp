/*
 * Binds the scoring and training operations onto the two Python model classes. A bound method
 * first converts its Python arguments to C++ values, so a bad argument raises from the call itself
 * and no coroutine is made. The values are captured with the model's state in a lambda, which
 * op_coroutine wraps into the returned object. Once run, the lambda passes its captures, a caller
 * and a completion callback to the model_calls function of the same name, or to model_calls::train
 * for losses on a single thread. A finishing function then turns the C++ result into a Python one.
 */
#include "corvane_client/model_training.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_client/client.hpp"
#include "corvane_client/convert.hpp"
#include "corvane_client/inspectable.hpp"
#include "corvane_client/thread.hpp"
#include "model_calls/calls.hpp"

namespace corvane_client::model {

namespace {

namespace req = ostrelin_shared::requests;
namespace loss = model_ops::loss;
using corvane_core::InferenceModel;
using Floats = std::vector<float>;
using Unit = model_calls::Unit;

using inspectable::sig;

// A model operation's coroutine, named after its class and method.
template <class T, class Op, class Finish>
py::object op_coroutine(const char* name, const char* cls, Op op, Finish finish) {
  // The two names join into a qualified one, such as "InferenceModel.score". T has to be given
  // explicitly: it is the type the operation delivers and finish receives, and neither lambda lets
  // it be deduced.
  return call_coroutine<T>(name, std::string(cls) + "." + name, std::move(op), std::move(finish));
}

// Finisher shared by the operations that deliver a vector, so they all reach Python as a list.
py::object floats_result(Floats v) {
  return convert::to_list(v);
}
py::object float_result(float v) {
  // A Python float is a double. The widening is exact, so it shows the rounding the float already
  // had: 0.1f arrives as 0.10000000149011612.
  return py::float_(static_cast<double>(v));
}

// Keeps only the token form and the weight of each turn, in thread order. The thread is read by
// const reference and stays whole, which lets logprobs_per_token also read the other half of the
// same turns.
std::vector<req::WeightedTokenizedTurn> token_forms(const thread::TokenizedThread& t) {
  std::vector<req::WeightedTokenizedTurn> turns;
  turns.reserve(t.turns.size());
  for (const auto& [turn, weight] : t.turns) turns.emplace_back(turn.tokenized, weight);
  return turns;
}

// Paired losses take two threads: the error must say which argument is wrong.
template <class T>
void check_thread(py::handle o, std::string_view arg, const char* expected) {
  // Passing an int as neg_thread to train_ranking is reported against "neg_thread" as "expected
  // StringThread, got int". The callers go straight on to extract the thread, so they rely on
  // raise_arg_error not returning.
  if (!convert::is_instance<T>(o)) {
    convert::raise_arg_error(
        PyExc_TypeError, arg,
        std::string("expected ") + expected + ", got " + Py_TYPE(o.ptr())->tp_name);
  }
}

// The thread argument's turns; its metadata reference goes when the call returns.
std::vector<req::WeightedTurn> string_turns(py::handle o, std::string_view arg = "thread") {
  // The check must come before the extraction, which assumes the right type. The message uses the
  // class name that Python users see, not the C++ type's.
  check_thread<thread::StringThreadWithMetadata>(o, arg, "StringThread");
  // The function returns by value, so the turns are moved into the result before the extracted
  // temporary is destroyed.
  return std::move(thread::extract_string_thread(o).inner.turns);
}
// Counterpart of string_turns for token threads. It hands back the whole thread, since
// logprobs_per_token needs more than the token forms. The argument name is fixed because the
// methods that call it all name this parameter "thread".
thread::TokenizedThread tokenized(py::handle o) {
  check_thread<thread::TokenizedThreadWithMetadata>(o, "thread", "TokenizedThread");
  return std::move(thread::extract_tokenized_thread(o).inner);
}

// A single-thread loss on a StringThread or a TokenizedThread.
template <class Turns>
py::object train_coroutine(const char* name, const py::object& self, Turns turns,
                           model_ops::SingleLoss l) {
  // The operation has no value to deliver, hence Unit, and awaiting it gives None. Turns is
  // deduced as the string or the token vector, and model_calls::train receives whichever it is.
  return op_coroutine<Unit>(
      name, "TrainingModel",
      [v = state(self), turns = std::move(turns), l = std::move(l)](auto caller,
                                                                    auto done) mutable {
        // The captures are moved out, so the lambda serves for one run only. It has to be mutable:
        // in a const call operator the captures would be const and std::move could not move from
        // them.
        model_calls::train(std::move(caller), std::move(v), std::move(turns), std::move(l),
                           std::move(done));
      },
      none_result);
}

}  // namespace

// PyTrainingModel is bound with PyInferenceModel as its base, so training models inherit these
// methods too. Their coroutines are still named after InferenceModel, even when called on a
// training model. The signature text is passed as the docstring, which pybind11 copies during def,
// so it need not outlive the statement.
void add_scoring_methods(py::class_<PyInferenceModel>& cls) {
  cls.def(
      "logprobs",
      [](py::object self, py::object thread_arg) {
        // Takes a StringThread and gives one float, whereas logprobs_per_token takes a
        // TokenizedThread and gives a list. The other kind of thread is a TypeError; neither
        // method converts between them.
        auto turns = string_turns(thread_arg);
        return op_coroutine<float>(
            "logprobs", "InferenceModel",
            [v = state(self), turns = std::move(turns)](auto caller, auto done) mutable {
              model_calls::logprobs(std::move(caller), std::move(v), std::move(turns),
                                    std::move(done));
            },
            float_result);
      },
      py::arg("thread"), sig("logprobs($self, thread)").c_str());
  cls.def(
      "logprobs_per_token",
      [](py::object self, py::object thread_arg) {
        auto t = tokenized(thread_arg);
        std::vector<model_ops::FragmentSchemas> schemas;
        schemas.reserve(t.turns.size());
        // Runs parallel to the turns: schemas[i] is derived from the turn whose tokens are at
        // index i in token_forms(t). It has to be built here, because token_forms drops turn.turn
        // and t itself is not captured. Skipping a turn in one of the two would shift all later
        // pairs.
        for (const auto& [turn, weight] : t.turns)
          schemas.push_back(model_ops::fragment_schemas(turn.turn));
        return op_coroutine<Floats>(
            "logprobs_per_token", "InferenceModel",
            [v = state(self), turns = token_forms(t), schemas = std::move(schemas)](
                auto caller, auto done) mutable {
              model_calls::logprobs_per_token(std::move(caller), std::move(v), std::move(turns),
                                              std::move(schemas), std::move(done));
            },
            floats_result);
      },
      py::arg("thread"), sig("logprobs_per_token($self, thread)").c_str());
  cls.def(
      "raw_logprobs",
      [](py::object self, py::object tokens) {
        // Works on bare token ids, so there are no turns and no weights to carry, unlike the
        // methods that take a thread.
        auto ids = convert::to_u32_vec(tokens, "tokens");
        return op_coroutine<Floats>(
            "raw_logprobs", "InferenceModel",
            [v = state(self), ids = std::move(ids)](auto caller, auto done) mutable {
              model_calls::raw_logprobs(std::move(caller), std::move(v), std::move(ids),
                                        std::move(done));
            },
            floats_result);
      },
      py::arg("tokens"), sig("raw_logprobs($self, tokens)").c_str());
  cls.def(
      "score",
      [](py::object self, py::object thread_arg) {
        // The temporary thread lives until token_forms has returned, and the result holds its own
        // token forms, so nothing refers back to it.
        auto turns = token_forms(tokenized(thread_arg));
        return op_coroutine<Floats>(
            "score", "InferenceModel",
            [v = state(self), turns = std::move(turns)](auto caller, auto done) mutable {
              model_calls::score(std::move(caller), std::move(v), std::move(turns),
                                 std::move(done));
            },
            floats_result);
      },
      py::arg("thread"), sig("score($self, thread)").c_str());
  cls.def(
      "score_last_token",
      [](py::object self, py::object thread_arg) {
        // Like logprobs, this reads the string form and delivers a single float, although score
        // itself wants tokens and gives a list.
        auto turns = string_turns(thread_arg);
        return op_coroutine<float>(
            "score_last_token", "InferenceModel",
            [v = state(self), turns = std::move(turns)](auto caller, auto done) mutable {
              model_calls::score_last_token(std::move(caller), std::move(v), std::move(turns),
                                            std::move(done));
            },
            float_result);
      },
      py::arg("thread"), sig("score_last_token($self, thread)").c_str());
  cls.def(
      "embed",
      [](py::object self, py::object tokens) {
        // Same input form as raw_logprobs. The list that comes back is whatever length
        // model_calls::embed delivers; nothing here ties it to the number of tokens.
        auto ids = convert::to_u32_vec(tokens, "tokens");
        return op_coroutine<Floats>(
            "embed", "InferenceModel",
            [v = state(self), ids = std::move(ids)](auto caller, auto done) mutable {
              model_calls::embed(std::move(caller), std::move(v), std::move(ids), std::move(done));
            },
            floats_result);
      },
      py::arg("tokens"), sig("embed($self, tokens)").c_str());
  cls.def(
      "char_to_token_rewards",
      [](py::object self, py::object text, py::object char_rewards) {
        // The text is converted first, so when both arguments are bad the error names "text".
        auto s = convert::to_string(text, "text");
        auto rewards = convert::to_f32_vec(char_rewards, "char_rewards");
        return op_coroutine<Floats>(
            "char_to_token_rewards", "InferenceModel",
            [v = state(self), s = std::move(s), rewards = std::move(rewards)](auto caller,
                                                                              auto done) mutable {
              model_calls::char_to_token_rewards(std::move(caller), std::move(v), std::move(s),
                                                 std::move(rewards), std::move(done));
            },
            floats_result);
      },
      py::arg("text"), py::arg("char_rewards"),
      sig("char_to_token_rewards($self, text, char_rewards)").c_str());
}

// Losses on one thread go through train_coroutine. The paired losses, train_ranking and train_dpo,
// build their own coroutine because they carry two sets of turns, and the remaining methods take
// no thread at all.
void add_training_methods(py::class_<PyTrainingModel, PyInferenceModel>& cls) {
  cls.def(
      "train_language_modelling",
      [](py::object self, py::object thread_arg) {
        // This loss has no settings, so an empty value is enough to select it; only the turns
        // vary.
        return train_coroutine("train_language_modelling", self, string_turns(thread_arg),
                               loss::LanguageModelling{});
      },
      py::arg("thread"), sig("train_language_modelling($self, thread)").c_str());
  cls.def(
      "train_ppo",
      [](py::object self, py::object thread_arg, py::object trajectory_logprobs,
         py::object advantages, py::object clip_range) {
        auto turns = token_forms(tokenized(thread_arg));
        // The initializers are positional and must follow the field order of the struct. Braces
        // also fix the evaluation order, left to right: if both advantages and clip_range are bad,
        // the error names advantages.
        loss::Ppo l{convert::to_f32_vec(trajectory_logprobs, "trajectory_logprobs"),
                    convert::to_f32_vec(advantages, "advantages"),
                    convert::to_f32(clip_range, "clip_range")};
        return train_coroutine("train_ppo", self, std::move(turns), std::move(l));
      },
      py::arg("thread"), py::arg("trajectory_logprobs"), py::arg("advantages"),
      py::arg("clip_range"),
      sig("train_ppo($self, thread, trajectory_logprobs, advantages, clip_range)").c_str());
  cls.def(
      "train_grpo",
      [](py::object self, py::object thread_arg, py::object trajectory_logprobs,
         py::object reference_logprobs, py::object advantages, py::object clip_range,
         py::object kl_beta) {
        auto turns = token_forms(tokenized(thread_arg));
        // Three neighbouring fields are float vectors, as are the first three arguments, so
        // swapping two of them would still compile and silently train on the wrong numbers. The
        // same holds for the two trailing floats.
        loss::Grpo l{convert::to_f32_vec(trajectory_logprobs, "trajectory_logprobs"),
                     convert::to_f32_vec(reference_logprobs, "reference_logprobs"),
                     convert::to_f32_vec(advantages, "advantages"),
                     convert::to_f32(clip_range, "clip_range"),
                     convert::to_f32(kl_beta, "kl_beta")};
        return train_coroutine("train_grpo", self, std::move(turns), std::move(l));
      },
      py::arg("thread"), py::arg("trajectory_logprobs"), py::arg("reference_logprobs"),
      py::arg("advantages"), py::arg("clip_range"), py::arg("kl_beta"),
      sig("train_grpo($self, thread, trajectory_logprobs, reference_logprobs, advantages, "
          "clip_range, kl_beta)")
          .c_str());
  cls.def(
      "train_gspo",
      [](py::object self, py::object thread_arg, py::object trajectory_logprobs,
         py::object reference_logprobs, py::object advantage, py::object left_clip,
         py::object right_clip, py::object kl_beta) {
        auto turns = token_forms(tokenized(thread_arg));
        // Despite its singular name, advantage is read as a sequence, like advantages in
        // train_grpo: a caller passes [0.5], not 0.5. The clip limits are two separate numbers
        // here instead of a single clip_range.
        loss::Gspo l{convert::to_f32_vec(trajectory_logprobs, "trajectory_logprobs"),
                     convert::to_f32_vec(reference_logprobs, "reference_logprobs"),
                     convert::to_f32_vec(advantage, "advantage"),
                     convert::to_f32(left_clip, "left_clip"),
                     convert::to_f32(right_clip, "right_clip"),
                     convert::to_f32(kl_beta, "kl_beta")};
        return train_coroutine("train_gspo", self, std::move(turns), std::move(l));
      },
      py::arg("thread"), py::arg("trajectory_logprobs"), py::arg("reference_logprobs"),
      py::arg("advantage"), py::arg("left_clip"), py::arg("right_clip"), py::arg("kl_beta"),
      sig("train_gspo($self, thread, trajectory_logprobs, reference_logprobs, advantage, "
          "left_clip, right_clip, kl_beta)")
          .c_str());
  cls.def(
      "train_trust_region_mse",
      [](py::object self, py::object thread_arg, py::object targets, py::object clip_center,
         py::object clip_range) {
        auto turns = token_forms(tokenized(thread_arg));
        // clip_center is a sequence like targets, while clip_range is one number used with all of
        // it.
        loss::TrustRegionMse l{convert::to_f32_vec(targets, "targets"),
                               convert::to_f32_vec(clip_center, "clip_center"),
                               convert::to_f32(clip_range, "clip_range")};
        return train_coroutine("train_trust_region_mse", self, std::move(turns), std::move(l));
      },
      py::arg("thread"), py::arg("targets"), py::arg("clip_center"), py::arg("clip_range"),
      sig("train_trust_region_mse($self, thread, targets, clip_center, clip_range)").c_str());
  cls.def(
      "train_mse_per_token",
      [](py::object self, py::object thread_arg, py::object targets) {
        auto turns = token_forms(tokenized(thread_arg));
        loss::MsePerToken l{convert::to_f32_vec(targets, "targets")};
        return train_coroutine("train_mse_per_token", self, std::move(turns), std::move(l));
      },
      py::arg("thread"), py::arg("targets"),
      sig("train_mse_per_token($self, thread, targets)").c_str());
  cls.def(
      "train_mse",
      [](py::object self, py::object thread_arg, py::object target) {
        auto turns = string_turns(thread_arg);
        // Takes one number and a StringThread, where train_mse_per_token takes a sequence and a
        // TokenizedThread. The loss is built from a single float, so it is passed on by copy.
        loss::Mse l{convert::to_f32(target, "target")};
        return train_coroutine("train_mse", self, std::move(turns), l);
      },
      py::arg("thread"), py::arg("target"), sig("train_mse($self, thread, target)").c_str());
  cls.def(
      "train_ranking",
      [](py::object self, py::object pos_thread, py::object neg_thread) {
        // Both threads have the same C++ type once extracted, so only their order tells them apart
        // in the call below. The argument names are given so that an error points at the right
        // one.
        auto pos = string_turns(pos_thread, "pos_thread");
        auto neg = string_turns(neg_thread, "neg_thread");
        return op_coroutine<Unit>(
            "train_ranking", "TrainingModel",
            [v = state(self), pos = std::move(pos), neg = std::move(neg)](auto caller,
                                                                          auto done) mutable {
              model_calls::train_ranking(std::move(caller), std::move(v), std::move(pos),
                                         std::move(neg), std::move(done));
            },
            none_result);
      },
      py::arg("pos_thread"), py::arg("neg_thread"),
      sig("train_ranking($self, pos_thread, neg_thread)").c_str());
  cls.def(
      "train_dpo",
      [](py::object self, py::object sample_pos, py::object sample_neg, py::object ref_logprobs_pos,
         py::object ref_logprobs_neg, py::object beta) {
        auto pos = string_turns(sample_pos, "sample_pos");
        auto neg = string_turns(sample_neg, "sample_neg");
        // The reference log-probabilities are one number for each thread, not a sequence as in
        // train_grpo. They and beta are three adjacent floats in the call to
        // model_calls::train_dpo, so their order has to be kept by hand.
        const float ref_pos = convert::to_f32(ref_logprobs_pos, "ref_logprobs_pos");
        const float ref_neg = convert::to_f32(ref_logprobs_neg, "ref_logprobs_neg");
        const float b = convert::to_f32(beta, "beta");
        return op_coroutine<Unit>(
            "train_dpo", "TrainingModel",
            [v = state(self), pos = std::move(pos), neg = std::move(neg), ref_pos, ref_neg, b](
                auto caller, auto done) mutable {
              model_calls::train_dpo(std::move(caller), std::move(v), std::move(pos),
                                     std::move(neg), ref_pos, ref_neg, b, std::move(done));
            },
            none_result);
      },
      py::arg("sample_pos"), py::arg("sample_neg"), py::arg("ref_logprobs_pos"),
      py::arg("ref_logprobs_neg"), py::arg("beta"),
      sig("train_dpo($self, sample_pos, sample_neg, ref_logprobs_pos, ref_logprobs_neg, beta)")
          .c_str());
  cls.def(
      "optim_step",
      [](py::object self, py::object lr, py::object wd, py::object max_grad_norm,
         py::object skip_nan_gradients) {
        const float l = convert::to_f32(lr, "lr");
        const float w = convert::to_f32(wd, "wd");
        const float g = convert::to_f32(max_grad_norm, "max_grad_norm");
        const bool skip = convert::to_bool(skip_nan_gradients, "skip_nan_gradients");
        // self arrives as a plain object, so this cast is what checks its type. The step needs the
        // step counter besides the state that the other methods capture, so a core TrainingModel
        // is put together from both. The lambda holds that value and not the reference into the
        // Python object.
        const auto& t = self.cast<const PyTrainingModel&>();
        corvane_core::TrainingModel m{t.v, t.step_counter};
        return op_coroutine<model_ops::Logs>(
            "optim_step", "TrainingModel",
            [m = std::move(m), l, w, g, skip](auto caller, auto done) mutable {
              model_calls::optim_step(std::move(caller), m, l, w, g, skip, std::move(done));
            },
            [](model_ops::Logs logs) -> py::object {
              py::dict d;
              // Empty logs give an empty dict, not None. Values are widened to double as in
              // float_result.
              for (const auto& [k, v] : logs) d[py::str(k)] = py::float_(static_cast<double>(v));
              return d;
            });
      },
      py::arg("lr"), py::arg("wd"), py::arg("max_grad_norm"), py::arg("skip_nan_gradients"),
      sig("optim_step($self, lr, wd, max_grad_norm, skip_nan_gradients)").c_str());
  cls.def(
      "save",
      [](py::object self, py::object model_name, py::object inference_only, py::object draft_target,
         py::object num_draft_steps) {
        auto name = convert::to_string(model_name, "model_name");
        const bool inf_only = convert::to_bool(inference_only, "inference_only");
        auto draft = convert::to_optional_string(draft_target, "draft_target");
        std::optional<std::uint32_t> steps;
        // None and 0 stay distinct: None leaves the optional empty, while 0 gives an optional that
        // holds 0. No default is filled in here, so model_calls::save sees whether the caller
        // chose a number.
        if (!num_draft_steps.is_none()) steps = convert::to_u32(num_draft_steps, "num_draft_steps");
        return op_coroutine<std::string>(
            "save", "TrainingModel",
            [v = state(self), name = std::move(name), inf_only, draft = std::move(draft), steps](
                auto caller, auto done) mutable {
              model_calls::save(std::move(caller), std::move(v), std::move(name), inf_only,
                                std::move(draft), steps, std::move(done));
            },
            [](std::string key) -> py::object { return py::str(key); });
      },
      py::arg("model_name"), py::arg("inference_only"), py::arg("draft_target") = py::none(),
      py::arg("num_draft_steps") = py::none(),
      sig("save($self, model_name, inference_only, draft_target=None, num_draft_steps=None)")
          .c_str());
  cls.def(
      "clone_inf",
      [](py::object self) {
        // The operation delivers a C++ model, and the finisher wraps it in a new Python object.
        // That step belongs in the finisher because it needs the interpreter lock.
        return op_coroutine<InferenceModel>(
            "clone_inf", "TrainingModel",
            [v = state(self)](auto caller, auto done) mutable {
              model_calls::clone_inf(std::move(caller), std::move(v), std::move(done));
            },
            [](InferenceModel m) { return create_class_object(std::move(m)); });
      },
      sig("clone_inf($self)").c_str());
  cls.def(
      "train_tangents",
      [](py::object self, py::object tokens, py::object image_patches, py::object tangents,
         py::object targets) {
        auto ids = convert::to_u32_vec(tokens, "tokens");
        // Items read as the other sequence arguments are: no `__len__` or `__getitem__` of a
        // list subclass runs.
        gil::Ref items = convert::to_sequence(image_patches, "image_patches");
        std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> patches;
        // The size serves only as a reservation hint, not as a loop bound: converting an item can
        // run Python code that changes the list. The macro needs a real list or tuple, which
        // to_sequence supplies.
        patches.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())));
        convert::walk_sequence(items.get(), [&](PyObject* item) {
          gil::Ref pair = convert::to_sequence(item, "image_patches");
          // The item macros below do no bounds check, so the length must be settled first. Shorter
          // and longer items are both refused, and the error names image_patches because a pair
          // has no parameter name of its own.
          if (PySequence_Fast_GET_SIZE(pair.get()) != 2) {
            convert::raise_arg_error(PyExc_TypeError, "image_patches",
                                     "expected a (position, bytes) pair");
          }
          // The position's `__index__` may empty a list pair: both are held first.
          gil::Ref position = gil::Ref::borrow(PySequence_Fast_GET_ITEM(pair.get(), 0));
          gil::Ref bytes = gil::Ref::borrow(PySequence_Fast_GET_ITEM(pair.get(), 1));
          const std::uint32_t at = convert::to_u32(position.get(), "image_patches");
          // An item (7, b"\x01\x02") is stored as position 7 with the bytes {1, 2}. Input order is
          // kept and positions are not compared, so two patches with the same position both go
          // through. If a later item fails, the exception discards the whole vector and no
          // operation is created.
          patches.emplace_back(at, convert::to_u8_vec(bytes.get(), "image_patches"));
        });
        auto t = convert::to_f32_vec(tangents, "tangents");
        // Read as unsigned integers, unlike the float targets of the squared-error losses.
        auto tg = convert::to_u32_vec(targets, "targets");
        return op_coroutine<Unit>(
            "train_tangents", "TrainingModel",
            [v = state(self), ids = std::move(ids), patches = std::move(patches), t = std::move(t),
             tg = std::move(tg)](auto caller, auto done) mutable {
              model_calls::train_tangents(std::move(caller), std::move(v), std::move(ids),
                                          std::move(patches), std::move(t), std::move(tg),
                                          std::move(done));
            },
            none_result);
      },
      py::arg("tokens"), py::arg("image_patches"), py::arg("tangents"), py::arg("targets"),
      sig("train_tangents($self, tokens, image_patches, tangents, targets)").c_str());
}

}  // namespace corvane_client::model
