// ControlPlaneClient: the Python class that reports a job to the control plane, fetches
// configurations and moves files. Each object owns two runtimes (queries, the heartbeat and the
// connection pool's I/O on one; the other kept for blocking work) and a client whose copies
// share one connection pool. What the methods do lives in the control_plane library; this
// layer converts arguments and results. The state is immutable but for the heartbeat token,
// which its own mutex guards; methods take copies, so calls from several threads run side by
// side.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "control_plane/operations.hpp"
#include "corvane_client/errors.hpp"
#include "corvane_client/gil.hpp"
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

  control_plane::Endpoint endpoint() const;
};

// The Python object's payload. Dropping it joins runtime threads, which may be finishing a
// handler, so the lock is let go meanwhile.
struct PyControlPlaneClient {
  std::shared_ptr<State> state;
  PyControlPlaneClient() = default;
  PyControlPlaneClient(PyControlPlaneClient&&) = default;
  PyControlPlaneClient& operator=(PyControlPlaneClient&&) = default;
  ~PyControlPlaneClient();
};

// Inside `run_released` work: asks Python, lock taken for the moment on the main thread,
// whether a signal handler raised (Ctrl-C); the exception then stays set for the caller to
// raise. True as well once the interpreter is gone, so the transfer gives up.
bool python_interrupted();

// Refuses a forked child's call on an object made before the fork: its threads are absent.
void check_same_process(const State& state);
// Refuses a thread that drives one of the object's runtimes: waiting there could starve them.
// Refuses a forked child's call too.
void check_not_on_runtime(const State& state);

// Runs `work()`, which waits on the calling thread itself, with the interpreter lock released;
// it returns std::optional<Outcome<T>>, empty when a signal handler stopped it. Raises the
// failure as CorvaneError, or the exception of that signal handler (KeyboardInterrupt).
template <class F>
auto run_released(const State& state, F&& work) {
  check_not_on_runtime(state);
  auto out = gil::released_io(std::forward<F>(work));
  if (!out) throw_pending();
  if (!out->ok()) throw RecipeError::http_error(std::move(out->error));
  return std::move(*out->value);
}

// "Invalid <what>: <reason>" for a text that is not a UUID.
wire::Uuid parse_id(const std::string& text, std::string_view what);

void define_class(py::module_& m);
// The queries, downloads and upload (defined beside the class's other methods).
void define_transfer_methods(py::class_<PyControlPlaneClient>& cls);

}  // namespace corvane_client::control_plane_client
