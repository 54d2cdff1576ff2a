#include "corvane_client/gil.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <pybind11/pybind11.h>

#include "rt/runtime.hpp"

namespace corvane_client::gil {

namespace py = pybind11;

namespace {

// How long the process's end waits for threads that drive their own transfers to leave them
// (they look every 20 ms), then for the runtimes' threads to leave their handlers (an image
// download on the blocking pool looks about once a second).
constexpr auto kDrivingBound = std::chrono::milliseconds(250);
constexpr auto kRuntimeBound = std::chrono::milliseconds(1250);

// Trivially destructible, so still usable by a thread that outlives the static destructors.
std::atomic<bool> g_ending{false};
std::atomic<int> g_driving{0};
std::atomic<unsigned long> g_main_thread{0};
thread_local PyThreadState* t_saved = nullptr;
// How many `DrivingIo` the thread is inside: a signal handler may make a blocking call within
// one, and the thread counts once until the outermost ends.
thread_local int t_driving = 0;

// Once the interpreter is gone; no Python here.
void on_process_exit() {
  g_ending.store(true);
  const auto until = std::chrono::steady_clock::now() + kDrivingBound;
  while (g_driving.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rt::Runtime::stop_all(kRuntimeBound);
}

// The forking thread is the child's only thread, and CPython makes it the main one.
void on_fork_child() {
  g_driving.store(0);
  t_driving = 0;
  g_main_thread.store(PyThread_get_thread_ident());
}

}  // namespace

void install() {
  static const bool installed = [] {
    g_main_thread.store(
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
    if (Py_AtExit(&on_process_exit) != 0) throw std::runtime_error("Py_AtExit: table full");
    if (pthread_atfork(nullptr, nullptr, &on_fork_child) != 0)
      throw std::runtime_error("pthread_atfork failed");
    return true;
  }();
  (void)installed;
}

bool process_ending() noexcept {
  return g_ending.load(std::memory_order_relaxed);
}

namespace detail {

void retake(PyThreadState* saved) noexcept {
  or_park([saved] { PyEval_RestoreThread(saved); });
}

void park() noexcept {
  for (;;) ::pause();
}

PyThreadState*& saved_here() noexcept {
  return t_saved;
}

bool on_main_thread() noexcept {
  return PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed);
}

DrivingIo::DrivingIo() noexcept {
  if (t_driving++ == 0) g_driving.fetch_add(1);
}

// After a fork inside one (from a signal handler), the child's count started again at zero.
DrivingIo::~DrivingIo() {
  if (t_driving > 0 && --t_driving == 0) g_driving.fetch_sub(1);
}

}  // namespace detail

}  // namespace corvane_client::gil
