/*
 * Turns a chain of immutable builder settings into a spawned model. A spawn method copies the
 * builder into a coroutine that starts the spawn and yields a future object; awaiting that
 * future's calls then reports progress or produces the model. Those calls are stepped on the event
 * loop and share the future's reply state, so an atomic flag lets one pending call at a time hold
 * the future. The future's class decides the kind of model that comes out: the training one adds a
 * step counter.
 */
#include "corvane_client/model_builder.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <pybind11/stl.h>

#include "corvane_client/client.hpp"
#include "corvane_client/convert.hpp"
#include "corvane_client/inspectable.hpp"
#include "corvane_client/model.hpp"
#include "corvane_client/registry.hpp"
#include "corvane_core/model.hpp"

namespace corvane_client::model_builder {

namespace {

using corvane_core::ModelBuilder;

using inspectable::sig;

constexpr std::string_view kWithAdapterDoc =
    "Configure adapter/LoRA mode for model spawning.\n"
    "\n"
    "# Arguments\n"
    "* `use_adapter` - Optional boolean to control adapter mode:\n"
    "  - `true` (default): Enable adapter mode. For FW models, creates a new adapter.\n"
    "    For LoRA models, uses the existing adapter (no-op).\n"
    "  - `false`: Disable adapter mode. For FW models, trains the full weights directly.\n"
    "    For LoRA models, this is an error (cannot fall back to FW from a LoRA).\n"
    "\n"
    "If `with_adapter()` is not called at all:\n"
    "- FW models default to training full weights (equivalent to `with_adapter(false)`)\n"
    "- LoRA models default to using the adapter (equivalent to `with_adapter(true)`)";

// The change is applied to a full copy, so builders can be forked: base.tp(2) and base.tp(4) give
// two builders and leave base alone. The change runs exactly once, which lets extra_params() move
// its object in.
template <class Change>
py::object changed(const PyModelBuilder& self, Change change) {
  ModelBuilder copy = self.b;
  change(copy);
  return create_class_object(std::move(copy));
}

// An exclusive hold on a spawn future for one pending call: taken when the method is called,
// given back when its coroutine finishes, fails or is dropped.
class Borrow {
 public:
  // exchange() tests and takes the flag in one step, so two calls cannot both find it free. If it
  // was taken already it stays true for its holder: a constructor that throws runs no destructor,
  // and nothing here stores false.
  explicit Borrow(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {
    if (flag_->exchange(true)) {
      flag_.reset();
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      throw_pending();
    }
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { release(); }
  // Can be called repeatedly. The first call clears the flag and lets go of it, so a later one,
  // say from a finished coroutine being collected, cannot clear a hold that a newer call has taken
  // since. The mutex keeps two releases from both finding flag_ set.
  void release() {
    std::lock_guard lock(mu_);
    if (flag_) flag_->store(false);
    flag_.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Both members are shared pointers so that a pending coroutine can outlive the Python future
// object: it keeps the spawn state alive and can still clear the flag.
struct PySpawnFuture {
  std::shared_ptr<corvane_core::SpawnFuture> st;
  std::shared_ptr<std::atomic<bool>> borrowed = std::make_shared<std::atomic<bool>>(false);
};
// The two types add no members. They exist so that pybind11 registers two classes and get() can
// choose its result by type.
struct PySpawnInferenceFuture : PySpawnFuture {};
struct PySpawnTrainingFuture : PySpawnFuture {};

// A call on a spawn future, stepped where its coroutine resumes on the event loop's thread:
// the runtime only wakes it, so a coroutine cancelled, closed or thrown into before it resumes
// has taken no stream item and sent no request. It holds the exclusive borrow until it
// finishes or is dropped; its caller leaves first, forgetting any wait still pending.
template <class T, class Step, class Convert>
class FutureCall final : public coro::Body {
 public:
  FutureCall(std::unique_ptr<Borrow> borrow, model_calls::CallerRef caller, Step step,
             Convert convert)
      : borrow_(std::move(borrow)),
        caller_(std::move(caller)),
        step_(std::move(step)),
        convert_(std::move(convert)) {}
  FutureCall(const FutureCall&) = delete;
  FutureCall& operator=(const FutureCall&) = delete;
  ~FutureCall() override { end(); }

  // The first step runs once the coroutine is driven, like every later one.
  void start(coro::Completer c) override { coro::CompleterOf<void>(std::move(c)).set_value(); }

  // Runs one step. The completer for the next wake is made first because the step is handed a way
  // to trigger it. Despite the name, true means there is no outcome yet and the call must wait for
  // that wake; false means outcome_ is filled and finish() can read it.
  bool settled(coro::Value*, coro::Again& again) override {
    coro::CompleterOf<void> woken(again.wait());
    auto r = step_(model_calls::Wake([woken] { woken.set_value(); }));
    if (!r) return true;
    outcome_ = std::move(*r);
    return false;
  }

  // Requires that settled() has returned false, since outcome_ is read unchecked. The hold is
  // given back before the error is thrown or the value converted, so Python code that catches the
  // error can call the future again at once.
  py::object finish(coro::Value*) override {
    end();
    model_calls::Outcome<T> r = std::move(*outcome_);
    // Cleared so that a finished coroutine object does not keep the remains of the outcome.
    outcome_.reset();
    if (!r) throw client::to_recipe_error(r.error());
    return convert_(std::move(*r));
  }

 private:
  // Leaving comes first: once the flag is clear another call may step the same future, and this
  // caller must have no wait left on it by then. It runs from finish() and again from the
  // destructor, which also covers a coroutine dropped midway.
  void end() {
    caller_->leave();
    borrow_->release();
  }

  std::unique_ptr<Borrow> borrow_;
  model_calls::CallerRef caller_;
  Step step_;
  Convert convert_;
  std::optional<model_calls::Outcome<T>> outcome_;
};

template <class T, class Step, class Convert>
py::object future_call(std::string name, std::string qualname, std::unique_ptr<Borrow> borrow,
                       model_calls::CallerRef caller, Step step, Convert convert) {
  return coro::make_coroutine_from(
      std::move(name), std::move(qualname),
      std::make_unique<FutureCall<T, Step, Convert>>(std::move(borrow), std::move(caller),
                                                     std::move(step), std::move(convert)));
}

template <class Future>
void define_future(const char* name) {
  py::options options;
  options.disable_function_signatures();
  // The class is final, so no Python subclass exists and name is the right prefix for the
  // coroutines' qualified names.
  py::class_<Future> cls(registry::hidden_scope(), name, py::is_final());
  cls.def(
      "_await_progress",
      [name](py::object self) {
        const auto& fut = self.cast<const Future&>();
        // The hold starts at the call, awaited or not: after c = f.get(), calling
        // f._await_progress() raises "Already borrowed" for as long as c is alive and unfinished.
        auto borrow = std::make_unique<Borrow>(fut.borrowed);
        auto caller = corvane_core::Caller::make();
        return future_call<float>(
            "_await_progress", std::string(name) + "._await_progress", std::move(borrow), caller,
            [caller, st = fut.st](const model_calls::Wake& wake) {
              return model_calls::progress_step(caller, *st, wake);
            },
            [](float p) -> py::object { return py::float_(static_cast<double>(p)); });
      },
      sig("_await_progress($self)").c_str());
  cls.def(
      "get",
      [name](py::object self) {
        const auto& fut = self.cast<const Future&>();
        auto borrow = std::make_unique<Borrow>(fut.borrowed);
        auto caller = corvane_core::Caller::make();
        // One GetModel serves the whole call and is stepped again after a wake, so the closure is
        // mutable and keeps it between steps.
        return future_call<corvane_core::InferenceModel>(
            "get", std::string(name) + ".get", std::move(borrow), caller,
            [get = model_calls::GetModel(caller, fut.st)](const model_calls::Wake& wake) mutable {
              return get.step(wake);
            },
            [](corvane_core::InferenceModel v) -> py::object {
              if constexpr (std::is_same_v<Future, PySpawnTrainingFuture>) {
                // A training model starts its step counter at 1. The counter is created here, so
                // it belongs to this result and to the training models later derived from it by
                // setters.
                return model::create_class_object(corvane_core::TrainingModel{
                    std::move(v), std::make_shared<std::atomic<std::uint64_t>>(1)});
              } else {
                return model::create_class_object(std::move(v));
              }
            });
      },
      sig("get($self)").c_str());
}

// The core spawn is the same for both kinds of model; Future picks just the wrapper class put
// around its result.
template <class Future>
py::object spawn_coroutine(const char* method, const PyModelBuilder& self, std::string name,
                           std::optional<std::uint32_t> max_batch_size) {
  ModelBuilder b = self.b;
  using Spawned = std::shared_ptr<corvane_core::SpawnFuture>;
  return coro::make_coroutine<Spawned>(
      method, std::string("ModelBuilder.") + method, client::waker(),
      [b = std::move(b), name = std::move(name),
       max_batch_size](coro::CompleterOf<Spawned> c) mutable {
        // std::exchange hands the builder over and leaves an empty one behind, so the closure does
        // not hold on to the settings once the spawn has started.
        auto f = corvane_core::spawn(std::exchange(b, {}), name, max_batch_size);
        if (!f) return c.set_error(client::to_recipe_error(f.error()));
        c.set_value(std::move(*f));
      },
      [](Spawned f) {
        // The new object gets its own flag from the member initializer, so it starts out free to
        // be called.
        Future fut;
        fut.st = std::move(f);
        return py::cast(std::move(fut));
      });
}

}  // namespace

py::object create_class_object(ModelBuilder b) {
  return py::cast(PyModelBuilder{std::move(b)});
}

// Absent optionals become None, which keeps an adapter_mode that was not set apart from an
// explicit False. The draft settings, max_seqlen and the tool URIs are not part of the result.
py::dict to_python_dict(const ModelBuilder& b) {
  const auto& p = b.inf_info.create_params;
  py::dict create_params;
  py::list stops;
  for (const auto& s : p.stop_sequences) stops.append(py::str(s));
  create_params["stop_sequences"] = stops;
  // Both branches are wrapped in py::object because the conditional operator needs one common
  // type.
  create_params["max_num_tokens"] =
      p.max_num_tokens ? py::object(py::int_(*p.max_num_tokens)) : py::object(py::none());
  create_params["min_num_tokens"] = py::int_(p.min_num_tokens);
  // Widening to double is exact and does not restore the decimal that was typed: a value stored as
  // the float nearest 0.1 appears as 0.10000000149011612.
  create_params["temperature"] = py::float_(static_cast<double>(p.temperature));
  create_params["top_p"] = py::float_(static_cast<double>(p.top_p));
  create_params["serialized_python"] = py::str(p.serialized_python);
  create_params["max_ttft_ms"] = py::int_(p.max_ttft_ms);
  py::dict inf_info;
  inf_info["kv_cache_len"] = py::int_(b.inf_info.kv_cache_len);
  inf_info["create_params"] = create_params;
  py::dict d;
  d["tp"] = b.tp ? py::object(py::int_(*b.tp)) : py::object(py::none());
  d["path"] = py::str(b.path);
  d["adapter_mode"] =
      b.adapter_mode ? py::object(py::bool_(*b.adapter_mode)) : py::object(py::none());
  d["inf_info"] = inf_info;
  d["override_with_scalar_head"] = py::bool_(b.override_with_scalar_head);
  d["api_key"] = b.api_key ? py::object(py::str(*b.api_key)) : py::object(py::none());
  return d;
}

void define_class(py::module_& m) {
  // py::cast can wrap a spawn result only if its class is registered, so the futures are set up
  // along with the builder that produces them.
  define_future<PySpawnInferenceFuture>("SpawnInferenceFuture");
  define_future<PySpawnTrainingFuture>("SpawnTrainingFuture");

  py::options options;
  options.disable_function_signatures();
  py::class_<PyModelBuilder> cls(m, "ModelBuilder", py::is_final());
  cls.def(
      "tp",
      [](const PyModelBuilder& self, py::object tp) {
        auto x = convert::to_u32(tp, "tp");
        return changed(self, [&](ModelBuilder& b) { b.tp = x; });
      },
      py::arg("tp"), sig("tp($self, tp)").c_str());
  cls.def(
      "max_seqlen",
      [](const PyModelBuilder& self, py::object max_seqlen) {
        auto x = convert::to_u32(max_seqlen, "max_seqlen");
        return changed(self, [&](ModelBuilder& b) { b.max_seqlen = x; });
      },
      py::arg("max_seqlen"), sig("max_seqlen($self, max_seqlen)").c_str());
  // Takes URIs as strings, unlike tools() on a model, which takes Tool objects.
  cls.def(
      "tools",
      [](const PyModelBuilder& self, py::object tools) {
        auto x = convert::to_string_vec(tools, "tools");
        return changed(self, [&](ModelBuilder& b) { b.inf_info.create_params.tool_uris = x; });
      },
      py::arg("tools"), sig("tools($self, tools)").c_str());
  cls.def(
      "api_key",
      [](const PyModelBuilder& self, py::object api_key) {
        auto x = convert::to_string(api_key, "api_key");
        return changed(self, [&](ModelBuilder& b) { b.api_key = x; });
      },
      py::arg("api_key"), sig("api_key($self, api_key)").c_str());
  // No method here sets the flag back to false, so keep the earlier builder if the plain model is
  // needed too.
  cls.def(
      "into_scoring_model",
      [](const PyModelBuilder& self) {
        return changed(self, [](ModelBuilder& b) { b.override_with_scalar_head = true; });
      },
      sig("into_scoring_model($self)").c_str());
  cls.def(
      "with_adapter",
      [](const PyModelBuilder& self, py::object use_adapter) {
        bool x = convert::to_bool(use_adapter, "use_adapter");
        return changed(self, [&](ModelBuilder& b) { b.adapter_mode = x; });
      },
      py::arg("use_adapter") = true,
      sig("with_adapter($self, use_adapter=True)", kWithAdapterDoc).c_str());
  cls.def(
      "with_draft",
      [](const PyModelBuilder& self, py::object draft_model_path, py::object num_draft_steps) {
        auto path = convert::to_string(draft_model_path, "draft_model_path");
        auto steps = convert::to_u32(num_draft_steps, "num_draft_steps");
        // The step count is checked before a copy is made. Path and count are then set together,
        // so this method cannot leave a builder with one and not the other.
        if (auto e = corvane_core::draft_steps_error(steps)) {
          throw RecipeError::client_error(*e, *e);
        }
        return changed(self, [&](ModelBuilder& b) {
          b.draft_model_path = path;
          b.num_draft_steps = steps;
        });
      },
      py::arg("draft_model_path"), py::arg("num_draft_steps"),
      sig("with_draft($self, draft_model_path, num_draft_steps)").c_str());
  cls.def(
      "extra_params",
      [](const PyModelBuilder& self, py::kwargs kwargs) {
        boost::json::object obj;
        try {
          // Keyword arguments arrive as a dict, so the JSON value is an object and as_object()
          // applies. Converting comes before the copy: a value that cannot be converted raises and
          // yields no new builder.
          wire::Json v = convert::py_to_json(kwargs);
          obj = std::move(v.as_object());
        } catch (PythonError& e) {
          raise_python_error(e);
        }
        return changed(self,
                       [&](ModelBuilder& b) { corvane_core::set_extra_params(b, std::move(obj)); });
      },
      sig("extra_params($self, **extra_params)").c_str());
  cls.def(
      "to_python_dict", [](const PyModelBuilder& self) { return to_python_dict(self.b); },
      sig("to_python_dict($self)").c_str());
  cls.def(
      "spawn_train_with_progress",
      [](const PyModelBuilder& self, py::object name, py::object max_batch_size) {
        // Both arguments are converted before the coroutine exists, so a bad one raises from this
        // call and not from the await.
        auto n = convert::to_string(name, "name");
        auto size = convert::to_u32(max_batch_size, "max_batch_size");
        return spawn_coroutine<PySpawnTrainingFuture>("spawn_train_with_progress", self,
                                                      std::move(n), size);
      },
      py::arg("name"), py::arg("max_batch_size"),
      sig("spawn_train_with_progress($self, name, max_batch_size)").c_str());
  cls.def(
      "spawn_inference_with_progress",
      [](const PyModelBuilder& self, py::object name) {
        auto n = convert::to_string(name, "name");
        // Inference has no batch size argument, so the core spawn is given nullopt.
        return spawn_coroutine<PySpawnInferenceFuture>("spawn_inference_with_progress", self,
                                                       std::move(n), std::nullopt);
      },
      py::arg("name"), sig("spawn_inference_with_progress($self, name)").c_str());
}

}  // namespace corvane_client::model_builder
