// CorvaneClient, get_client, the process-wide one-time set-up and the read-only configuration
// records handed out by the control-plane client. Interpreter lock held for everything here;
// the waker is shared by every session's coroutines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "corvane_client/coro.hpp"
#include "corvane_client/errors.hpp"
#include "corvane_core/client_and_rt.hpp"
#include "model_calls/calls.hpp"

namespace control_plane {
struct ModelConfig;
struct DatasetConfig;
}  // namespace control_plane

namespace corvane_client::client {

namespace py = pybind11;

struct PyClient {
  std::shared_ptr<corvane_core::ClientAndRT> inner;
};

// Runs the one-time set-up (logging, trace context, TLS provider); a failure is fatal.
void init();

// Delivers the completions of every model coroutine to its event loop.
const std::shared_ptr<coro::Waker>& waker();

// A worker-call or model-operation failure as the recipe sees it.
RecipeError to_recipe_error(const corvane_core::CallError& e);
RecipeError to_recipe_error(const model_calls::ModelError& e);

void define_class(py::module_& m);
void define_get_client(py::module_& m);
py::object create_class_object(std::shared_ptr<corvane_core::ClientAndRT> bundle);

// The control plane's records as new read-only Python objects (ModelConfigResponse,
// DatasetConfigResponse); the classes are created on first use.
py::object create_class_object(control_plane::ModelConfig value);
py::object create_class_object(control_plane::DatasetConfig value);

}  // namespace corvane_client::client
