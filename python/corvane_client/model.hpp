// The Python model classes: Tool, InferenceModel and its subclass TrainingModel. Each object
// holds its own generation settings and shares the model core (and a training model's step
// counter) with the objects made from it. Interpreter lock held for everything here; the
// coroutines hand only C++ values to the runtime threads that complete them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "corvane_client/client.hpp"
#include "corvane_client/coro.hpp"
#include "corvane_core/model.hpp"

namespace corvane_client::model {

namespace py = pybind11;

struct PyInferenceModel {
  corvane_core::InferenceModel v;
};

// The model behind a Python InferenceModel or TrainingModel.
inline const corvane_core::InferenceModel& state(const py::object& self) {
  return self.cast<const PyInferenceModel&>().v;
}

struct PyTrainingModel : PyInferenceModel {
  std::shared_ptr<std::atomic<std::uint64_t>> step_counter;
};

struct PyTool {
  std::string name;
  std::string description;
  gil::Ref parameters;  // None when absent

  // The worker's tool record; the parameter object must read as a schema.
  corvane_core::Tool to_internal() const;
};

void define_tool(py::module_& m);
void define_inference_model(py::module_& m);
void define_training_model(py::module_& m);

py::object create_class_object(corvane_core::InferenceModel v);
py::object create_class_object(corvane_core::TrainingModel v);

// "Class.method", the qualified name of a method's coroutine.
std::string qualname(const py::handle& self, const char* method);

// A coroutine that runs `op(caller, done)` when first awaited and turns the value into
// Python with `finish` on the loop thread. The caller leaves when the coroutine is dropped
// (cancelled, closed, collected), which stops the operation's later steps. `op` may keep C++
// values only.
template <class T, class Op, class Finish>
py::object call_coroutine(const char* name, std::string qual, Op op, Finish finish) {
  return coro::make_coroutine<T>(
      name, std::move(qual), client::waker(),
      [op = std::move(op)](coro::CompleterOf<T> c) mutable {
        // Moved out: what the operation holds (the model) goes with it, not with the
        // coroutine object, which a finished task may keep for long.
        auto run = std::move(op);
        auto caller = corvane_core::Caller::make();
        c.on_drop([caller] { caller->leave(); });
        run(std::move(caller), [c](model_calls::Outcome<T> r) {
          if (!r) return c.set_error(client::to_recipe_error(r.error()));
          c.set_value(std::move(*r));
        });
      },
      std::move(finish));
}

inline py::object none_result(model_calls::Unit) {
  return py::none();
}

// The methods defined on both classes whose requests only read the model's state (thread
// operations and generation), in model_inference.cpp.
void add_inference_methods(py::class_<PyInferenceModel>& cls);

}  // namespace corvane_client::model
