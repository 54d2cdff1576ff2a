#include "corvane_client/gil.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <pybind11/pybind11.h>

#include "rt/runtime.hpp"

namespace corvane_client::gil {

namespace py = pybind11;

namespace {

// How long the process's end waits for threads that drive their own transfers to park (they
// look every kInterruptCheckEvery), then for the runtimes' threads to leave their handlers (an
// image download on the blocking pool looks about once a second).
constexpr auto kDrivingBound = std::chrono::milliseconds(250);
constexpr auto kRuntimeBound = std::chrono::milliseconds(1250);

// Trivially destructible, so still usable by a thread that outlives the static destructors.
std::atomic<bool> g_exiting{false};
// Threads between deciding to take the lock and having it: the exit hook lets them finish.
std::atomic<int> g_taking{0};
std::atomic<int> g_driving{0};
thread_local bool t_finalizer = false;
thread_local bool t_driving = false;

[[noreturn]] void park() noexcept {
  if (t_driving) {
    t_driving = false;
    g_driving.fetch_sub(1);
  }
  for (;;) ::pause();
}

// Whether this thread may ask for the lock; when it may, it counts as taking until `taken`.
bool may_take() noexcept {
  g_taking.fetch_add(1);
  if (g_exiting.load() && !t_finalizer) {
    g_taking.fetch_sub(1);
    return false;
  }
  return true;
}

void taken() noexcept {
  g_taking.fetch_sub(1);
}

// Python's atexit, lock held, before the interpreter is finalized. From here on only this
// thread, which finalizes, takes the lock; those already on their way get it first.
void on_interpreter_exit() {
  t_finalizer = true;
  g_exiting.store(true);
  while (g_taking.load() != 0) {
    Py_BEGIN_ALLOW_THREADS;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS;
  }
}

// Once the interpreter is gone; no Python here.
void on_process_exit() {
  const auto until = std::chrono::steady_clock::now() + kDrivingBound;
  while (g_driving.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rt::Runtime::stop_all(kRuntimeBound);
}

}  // namespace

void install() {
  static const bool installed = [] {
    py::module_::import("atexit").attr("register")(py::cpp_function(&on_interpreter_exit));
    if (Py_AtExit(&on_process_exit) != 0) throw std::runtime_error("Py_AtExit: table full");
    return true;
  }();
  (void)installed;
}

bool exiting() {
  return g_exiting.load();
}

namespace detail {

void retake(PyThreadState* saved) noexcept {
  if (!may_take()) park();
  PyEval_RestoreThread(saved);
  taken();
}

std::optional<PyGILState_STATE> ensure(bool park_instead) noexcept {
  if (!may_take()) {
    if (park_instead) park();
    return std::nullopt;
  }
  const PyGILState_STATE state = PyGILState_Ensure();
  taken();
  return state;
}

DrivingIo::DrivingIo() noexcept {
  t_driving = true;
  g_driving.fetch_add(1);
}

DrivingIo::~DrivingIo() {
  if (t_driving) {
    t_driving = false;
    g_driving.fetch_sub(1);
  }
}

}  // namespace detail

}  // namespace corvane_client::gil
