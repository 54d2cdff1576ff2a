// The InferenceModel methods that send requests about the model's view of text: tokens,
// tokenized and serialized threads, tool rendering, and generation.
#include <pybind11/pybind11.h>

#include "corvane_client/convert.hpp"
#include "corvane_client/inspectable.hpp"
#include "corvane_client/model.hpp"
#include "corvane_client/thread.hpp"
#include "corvane_client/timings.hpp"

namespace corvane_client::model {

namespace {

using corvane_core::InferenceModel;
using ostrelin_shared::requests::TurnContentFragment;
using ostrelin_shared::requests::TurnWeight;
using ostrelin_shared::requests::TurnWeightEnum;
using ostrelin_shared::responses::GenerateResponse;
using ostrelin_shared::responses::SerializedThread;
using ostrelin_shared::responses::TokenCreateResponse;

using inspectable::sig;

// Copies the turns without their weights. The thread is left intact because callers such as
// tokenize_thread() still need it when the reply arrives.
std::vector<corvane_core::Turn> text_forms(const thread::StringThread& t) {
  std::vector<corvane_core::Turn> turns;
  turns.reserve(t.turns.size());
  for (const auto& [turn, weight] : t.turns) turns.push_back(turn);
  return turns;
}

// Earlier turns stop counting: only the new last turn keeps a multiplier.
template <class Turns>
void silence_all_but_last(Turns& turns) {
  // Comparing i + 1 with the size, not i with size() - 1, keeps an empty list from wrapping the
  // unsigned value round. With three turns, 0 and 1 get mult 0 and turn 2 is kept; the kind of
  // weight is not touched.
  for (std::size_t i = 0; i + 1 < turns.size(); ++i) turns[i].second.mult = 0.0f;
}

// Gives Python a (tokens, patches, weights) tuple in which a patch is an (int, bytes) pair.
py::object serialized_tuple(SerializedThread s) {
  auto [tokens, patches, weights] = std::move(s).into_parts();
  // A py::list made with a size starts with empty slots, so the loop has to fill every index
  // before the list is handed out.
  py::list py_patches(patches.size());
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const auto& bytes = patches[i].second.bytes();
    // The length is passed explicitly, so zero bytes inside a patch survive, and py::bytes takes
    // its own copy before patches goes away.
    py_patches[i] =
        py::make_tuple(py::int_(patches[i].first),
                       py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return py::make_tuple(convert::to_list(tokens), py_patches, convert::to_list(weights));
}

using model_calls::GeneratedTokens;

}  // namespace

// The methods share one shape. Arguments are converted during the Python call, so bad input raises
// there and not at the await. The first closure then carries C++ copies of the model and the
// arguments to the runtime, and the second builds the Python result on the loop thread. A thread's
// metadata is a Python reference, so it must travel in the second closure and stay out of the
// first.
void add_inference_methods(py::class_<PyInferenceModel>& cls) {
  cls.def(
      "tokenize",
      [](py::object self, py::object data) {
        auto text = convert::to_string(data, "data");
        // Capturing v = state(self) copies the model out of the reference, so the operation does
        // not depend on self staying alive. The closure runs once, which is why its captures can
        // be moved onward.
        return call_coroutine<std::vector<std::uint32_t>>(
            "tokenize", qualname(self, "tokenize"),
            [v = state(self), text = std::move(text)](auto caller, auto done) mutable {
              model_calls::tokenize(std::move(caller), std::move(v), std::move(text),
                                    std::move(done));
            },
            [](std::vector<std::uint32_t> ids) -> py::object { return convert::to_list(ids); });
      },
      py::arg("data"), sig("tokenize($self, data)").c_str());
  cls.def(
      "detokenize",
      [](py::object self, py::object data) {
        auto ids = convert::to_u32_vec(data, "data");
        // The text of many ids is long: decoded where the reply arrives, not on the loop.
        return call_coroutine<convert::ReplyText>(
            "detokenize", qualname(self, "detokenize"),
            [v = state(self), ids = std::move(ids)](auto caller, auto done) mutable {
              model_calls::detokenize(
                  std::move(caller), std::move(v), std::move(ids),
                  [done = std::move(done)](model_calls::Outcome<std::string> r) {
                    // An error is forwarded as it came; ReplyText is built for a successful reply
                    // alone.
                    if (!r) return done(wire::unexpected(std::move(r).error()));
                    done(convert::ReplyText(std::move(*r)));
                  });
            },
            [](convert::ReplyText text) -> py::object { return convert::to_str(std::move(text)); });
      },
      py::arg("data"), sig("detokenize($self, data)").c_str());
  cls.def(
      "tokenize_thread",
      [](py::object self, py::object thread_arg) {
        // Held by shared pointer for the finishing closure, which needs the original metadata,
        // uuid, text and weights. The request itself gets a separate copy of the turns.
        auto t = std::make_shared<thread::StringThreadWithMetadata>(
            thread::extract_string_thread(thread_arg));
        return call_coroutine<std::vector<corvane_core::TokenizedTurn>>(
            "tokenize_thread", qualname(self, "tokenize_thread"),
            [v = state(self), turns = text_forms(t->inner)](auto caller, auto done) mutable {
              model_calls::tokenize_turns(std::move(caller), std::move(v), std::move(turns),
                                          std::move(done));
            },
            [t](std::vector<corvane_core::TokenizedTurn> reply) -> py::object {
              thread::TokenizedThreadWithMetadata out;
              out.metadata = t->metadata;
              out.inner.uuid = t->inner.uuid;
              // Replies are matched to turns by position. Taking the smaller count keeps both
              // lookups in range: three turns and two replies give a thread of two turns.
              const std::size_t n = std::min(reply.size(), t->inner.turns.size());
              for (std::size_t i = 0; i < n; ++i) {
                // The tokens come from the reply, while the text and weight are those of the input
                // turn at the same index.
                out.inner.turns.emplace_back(
                    thread::TokenizedRecipeTurn{std::move(reply[i]), t->inner.turns[i].first},
                    t->inner.turns[i].second);
              }
              return thread::create_class_object(std::move(out));
            });
      },
      py::arg("thread"), sig("tokenize_thread($self, thread)").c_str());
  cls.def(
      "detokenize_thread",
      [](py::object self, py::object thread_arg) {
        // Sends no request. A tokenized turn still carries its text form, so the string thread is
        // put together here, with uuid, metadata and weights kept.
        auto t = thread::extract_tokenized_thread(thread_arg);
        auto out = std::make_shared<thread::StringThreadWithMetadata>();
        out->metadata = t.metadata;
        out->inner.uuid = t.inner.uuid;
        for (auto& [turn, weight] : t.inner.turns) out->inner.turns.emplace_back(turn.turn, weight);
        // The result is ready already; the coroutine exists so that the method is awaited like its
        // neighbours. The bool is a mere signal that the finishing closure ignores, and since that
        // closure runs once it can move the thread out.
        return coro::make_coroutine<bool>(
            "detokenize_thread", qualname(self, "detokenize_thread"), client::waker(),
            [](coro::CompleterOf<bool> c) { c.set_value(true); },
            [out](bool) { return thread::create_class_object(std::move(*out)); });
      },
      py::arg("thread"), sig("detokenize_thread($self, thread)").c_str());
  cls.def(
      "serialize_thread",
      [](py::object self, py::object thread_arg) {
        // Here the weights go along with the turns, because the serialized form returns weights
        // next to the tokens. Metadata and uuid are not used, as the result is a plain tuple and
        // not a thread.
        auto t = thread::extract_string_thread(thread_arg);
        return call_coroutine<SerializedThread>(
            "serialize_thread", qualname(self, "serialize_thread"),
            [v = state(self), turns = std::move(t.inner.turns)](auto caller, auto done) mutable {
              model_calls::serialize_turns(std::move(caller), std::move(v), std::move(turns),
                                           std::move(done));
            },
            [](SerializedThread s) { return serialized_tuple(std::move(s)); });
      },
      py::arg("thread"), sig("serialize_thread($self, thread)").c_str());
  cls.def(
      "serialize_tokenized_thread",
      [](py::object self, py::object thread_arg) {
        auto t = thread::extract_tokenized_thread(thread_arg);
        std::vector<ostrelin_shared::requests::WeightedTokenizedTurn> turns;
        turns.reserve(t.inner.turns.size());
        // Sends the tokens already held in the turn together with its weight; the turn's text form
        // stays behind.
        for (auto& [turn, weight] : t.inner.turns) turns.emplace_back(turn.tokenized, weight);
        return call_coroutine<SerializedThread>(
            "serialize_tokenized_thread", qualname(self, "serialize_tokenized_thread"),
            [v = state(self), turns = std::move(turns)](auto caller, auto done) mutable {
              model_calls::serialize_tokenized_turns(std::move(caller), std::move(v),
                                                     std::move(turns), std::move(done));
            },
            [](SerializedThread s) { return serialized_tuple(std::move(s)); });
      },
      py::arg("thread"), sig("serialize_tokenized_thread($self, thread)").c_str());
  cls.def(
      "thread_with_tools",
      [](py::object self, py::object thread_arg, py::object tool_uris) {
        auto t = thread::extract_string_thread(thread_arg);
        auto uris = convert::to_string_vec(tool_uris, "tool_uris");
        // Kept apart from t so that the finishing closure holds this one reference and not the
        // whole thread.
        gil::Ref metadata = t.metadata;
        return call_coroutine<std::vector<corvane_core::Turn>>(
            "thread_with_tools", qualname(self, "thread_with_tools"),
            [v = state(self), turns = text_forms(t.inner), uris = std::move(uris)](
                auto caller, auto done) mutable {
              model_calls::thread_with_tools(std::move(caller), std::move(v), std::move(turns),
                                             std::move(uris), std::move(done));
            },
            [metadata](std::vector<corvane_core::Turn> turns) {
              thread::StringThreadWithMetadata out;
              out.metadata = metadata;
              // The reply holds turns without weights, so each one starts at the default of
              // PerToken with multiplier 1.0; the weights of the input thread are not carried
              // over.
              for (auto& turn : turns)
                out.inner.turns.emplace_back(std::move(turn),
                                             TurnWeight{TurnWeightEnum::PerToken, 1.0f});
              return thread::create_class_object(std::move(out));
            });
      },
      py::arg("thread"), py::arg("tool_uris"),
      sig("thread_with_tools($self, thread, tool_uris)").c_str());
  cls.def(
      "generate",
      [](py::object self, py::object thread_arg, py::object return_timings) {
        auto t = std::make_shared<thread::StringThreadWithMetadata>(
            thread::extract_string_thread(thread_arg));
        const bool timings_wanted = convert::to_bool(return_timings, "return_timings");
        auto v = state(self);  // a copy the operation can move from
        // Both closures are built in one argument list, whose evaluation order is unspecified. The
        // first therefore copies v and does not move it, so that the second can still read the
        // decoding constraint from it.
        return call_coroutine<GenerateResponse>(
            "generate", qualname(self, "generate"),
            [v, turns = text_forms(t->inner)](auto caller, auto done) mutable {
              model_calls::chat(std::move(caller), std::move(v), std::move(turns), std::move(done));
            },
            [t, timings_wanted,
             constrained = v.create_params.constrained_decoding](GenerateResponse reply) {
              corvane_core::Turn turn{std::string(thread::kAssistant), {}};
              // The structured fragment keeps the raw completion, its text and the schema it was
              // produced under, so the turn records more than plain text. In the other branch the
              // content comes from the reply's own fragments.
              if (!timings_wanted && constrained) {
                turn.content.push_back(TurnContentFragment::structured_output(
                    reply.raw_completion, reply.text(), constrained->schema));
              } else {
                turn.content = model_calls::fragments_from_response(reply);
              }
              thread::StringThreadWithMetadata out;
              out.metadata = t->metadata;
              // The input turns are copied with their weights and the answer goes after them, so
              // the result is the whole conversation and can be passed to generate() again.
              out.inner.turns = t->inner.turns;
              out.inner.turns.emplace_back(std::move(turn),
                                           TurnWeight{TurnWeightEnum::PerToken, 1.0f});
              // Must come after the answer is appended. With two input turns at multiplier 1.0 the
              // result has 0, 0 and 1; run earlier, it would spare the last input turn instead.
              silence_all_but_last(out.inner.turns);
              // The new thread takes the reply's uuid, not that of the input.
              out.inner.uuid = reply.uuid;
              py::object thread_obj = thread::create_class_object(std::move(out));
              // The shape of the result depends on the argument: a bare thread by default, or a
              // (thread, timings) pair when timings were asked for.
              if (!timings_wanted) return thread_obj;
              // Stays None if the reply has no timings, so the pair has two items in either case.
              py::object timings_obj = py::none();
              if (reply.timings)
                timings_obj =
                    timings::create_class_object(timings::Timings::from_record(*reply.timings));
              // Wrapped in py::object because the lambda's return type is deduced, and both
              // returns must agree on it.
              return py::object(py::make_tuple(thread_obj, timings_obj));
            });
      },
      py::arg("thread"), py::arg("return_timings") = false,
      sig("generate($self, thread, return_timings=False)").c_str());
  cls.def(
      "generate_tokens",
      [](py::object self, py::object thread_arg) {
        auto t = std::make_shared<thread::StringThreadWithMetadata>(
            thread::extract_string_thread(thread_arg));
        auto v = state(self);  // a copy the operation can move from
        // As in generate(), v is copied into the first closure because the second reads the
        // decoding constraint from it.
        return call_coroutine<GeneratedTokens>(
            "generate_tokens", qualname(self, "generate_tokens"),
            [v, turns = text_forms(t->inner)](auto caller, auto done) mutable {
              model_calls::generate_tokens(std::move(caller), std::move(v), std::move(turns),
                                           std::move(done));
            },
            [t, constrained = v.create_params.constrained_decoding](GeneratedTokens g) {
              thread::TokenizedThreadWithMetadata out;
              out.metadata = t->metadata;
              out.inner.uuid = t->inner.uuid;
              // g.tokenized holds the tokens of the input turns, matched by position. The smaller
              // count guards against a reply of a different length.
              const std::size_t n = std::min(g.tokenized.size(), t->inner.turns.size());
              for (std::size_t i = 0; i < n; ++i) {
                out.inner.turns.emplace_back(
                    thread::TokenizedRecipeTurn{std::move(g.tokenized[i]), t->inner.turns[i].first},
                    t->inner.turns[i].second);
              }
              // The answer's tokens come from g.reply.data and its text from g.text. With a
              // decoding constraint set, the parsed completion and the schema are stored in the
              // turn as well.
              auto turn =
                  constrained
                      ? thread::TokenizedRecipeTurn::assistant_structured(
                            g.reply.data, g.text, g.reply.parsed_completion, constrained->schema)
                      : thread::TokenizedRecipeTurn::assistant(g.reply.data, g.text);
              out.inner.turns.emplace_back(std::move(turn),
                                           TurnWeight{TurnWeightEnum::PerToken, 1.0f});
              // Runs once the answer is the last turn, so that the answer keeps its multiplier and
              // the input turns drop to 0.
              silence_all_but_last(out.inner.turns);
              return thread::create_class_object(std::move(out));
            });
      },
      py::arg("thread"), sig("generate_tokens($self, thread)").c_str());
  // Works on a bare prompt: no thread goes in or comes out, and the result is a plain str. The
  // generation settings still apply, since they travel inside the copied model state.
  cls.def(
      "raw_string_create",
      [](py::object self, py::object prompt) {
        auto text = convert::to_string(prompt, "prompt");
        return call_coroutine<GenerateResponse>(
            "raw_string_create", qualname(self, "raw_string_create"),
            [v = state(self), text = std::move(text)](auto caller, auto done) mutable {
              model_calls::string_create(std::move(caller), std::move(v), std::move(text),
                                         std::move(done));
            },
            [](GenerateResponse r) -> py::object { return py::str(r.text()); });
      },
      py::arg("prompt"), sig("raw_string_create($self, prompt)").c_str());
  // The token counterpart of raw_string_create(): ids go in and a list of ids comes back, with no
  // text conversion in this method.
  cls.def(
      "raw_token_create",
      [](py::object self, py::object prompt) {
        auto ids = convert::to_u32_vec(prompt, "prompt");
        return call_coroutine<TokenCreateResponse>(
            "raw_token_create", qualname(self, "raw_token_create"),
            [v = state(self), ids = std::move(ids)](auto caller, auto done) mutable {
              model_calls::token_create(std::move(caller), std::move(v), std::move(ids),
                                        std::move(done));
            },
            [](TokenCreateResponse r) -> py::object { return convert::to_list(r.data); });
      },
      py::arg("prompt"), sig("raw_token_create($self, prompt)").c_str());
}

}  // namespace corvane_client::model
