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

struct ModelConfigResponse {
  std::string model_id;
  std::string model_key;
  std::string corvane_url;
  std::optional<std::uint32_t> tp;
  std::optional<std::uint32_t> kv_cache_len;
  std::optional<std::uint32_t> max_seq_len;
  std::optional<std::string> extra_params;
};

struct DatasetConfigResponse {
  std::string dataset_id;
  std::string dataset_key;
  std::string name;
  std::string file_path;
  std::string kind;
};

// New read-only Python objects; the classes are created on first use.
py::object create_class_object(ModelConfigResponse value);
py::object create_class_object(DatasetConfigResponse value);

}  // namespace corvane_client::client
