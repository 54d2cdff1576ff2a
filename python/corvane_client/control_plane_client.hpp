// ControlPlaneClient: the Python class that reports a job to the control plane, fetches
// configurations and moves files. Each object owns two runtimes (queries and the heartbeat on
// one, blocking calls on the other) and a client whose copies share one connection pool.
// The state is immutable but for the heartbeat token, which its own mutex guards; methods take
// copies, so calls from several threads run side by side.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "corvane_client/errors.hpp"
#include "kestrali_client/client.hpp"
#include "rt/cancellation.hpp"
#include "rt/runtime.hpp"

namespace corvane_client::control_plane_client {

namespace py = pybind11;
namespace asio = boost::asio;

struct HeartbeatToken {
  std::mutex mu;
  rt::CancellationToken token;
};

// The object's value. Copies share the runtimes, the token and the connection pool.
struct State {
  kestrali_client::KestraliClient client;
  std::string project;
  boost::urls::url api_endpoint;
  std::shared_ptr<rt::Runtime> task_runtime;
  std::shared_ptr<rt::Runtime> blocking_runtime;
  std::shared_ptr<HeartbeatToken> heartbeat_token;
};

// The Python object's payload. Dropping it may join runtime threads, one of which may be
// waiting for the interpreter lock, so the lock is let go meanwhile.
struct PyControlPlaneClient {
  std::shared_ptr<State> state;
  PyControlPlaneClient() = default;
  PyControlPlaneClient(PyControlPlaneClient&&) = default;
  PyControlPlaneClient& operator=(PyControlPlaneClient&&) = default;
  ~PyControlPlaneClient();
};

// A value or the failure a Python method raises. Default-constructible for co_spawn.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<RecipeError> error;

  static Outcome ok(T v) {
    Outcome o;
    o.value.emplace(std::move(v));
    return o;
  }
  static Outcome fail(std::string message) {
    Outcome o;
    o.error.emplace(RecipeError::http_error(std::move(message)));
    return o;
  }
  static Outcome fail(RecipeError e) {
    Outcome o;
    o.error.emplace(std::move(e));
    return o;
  }
  // The value, or the error thrown for the Python boundary.
  T take() && {
    if (error) throw std::move(*error);
    return std::move(*value);
  }
};

struct Unit {};

// Runs the task on `runtime` from a thread entered from Python: the interpreter lock is let go
// for the wait when held. Refuses a thread that drives the runtime itself.
template <class T>
T wait_released(rt::Runtime& runtime, asio::awaitable<T> task) {
  if (runtime.in_worker_thread())
    throw RecipeError::http_error(
        "Cannot wait for the control plane on one of the client's own runtime threads");
  if (PyGILState_Check()) {
    py::gil_scoped_release unlocked;
    return rt::block_on(runtime, std::move(task));
  }
  return rt::block_on(runtime, std::move(task));
}

// Sends one job-progress event; "Failed to update job progress: {}" on failure.
asio::awaitable<Outcome<Unit>> async_send_job_progress(
    kestrali_client::KestraliClient client, wire::Uuid job_id,
    kestrali_client::JobProgressEventInput event);

// The endpoint's text without any trailing "/": the base of download addresses.
std::string endpoint_text(const boost::urls::url& endpoint);

// "Invalid <what>: <reason>" for a text that is not a UUID.
wire::Uuid parse_id(const std::string& text, std::string_view what);

void define_class(py::module_& m);
// The queries, downloads and upload (defined beside the class's other methods).
void define_transfer_methods(py::class_<PyControlPlaneClient>& cls);

}  // namespace corvane_client::control_plane_client
