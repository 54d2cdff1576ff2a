// Waiting without the interpreter lock, and the end of the process.
//
// Once the interpreter has begun to exit, CPython ends any other thread that asks for the lock
// back by unwinding it, and an unwind through C++ frames (a noexcept destructor, a catch-all)
// aborts the process. So every wait of the module releases and retakes the lock here: a thread
// whose wait ends after the exit began never asks for the lock again; it parks until the
// process ends. Runtime threads that need Python for a moment leave it alone from then on.
// At the very end, after the interpreter is gone and before the process's static destructors
// and the libraries' exit handlers run, every runtime is stopped, so that no thread of ours is
// still in the HTTP client, TLS or logging while those are torn down.
#pragma once

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace corvane_client::gil {

// Registers the exit hooks; idempotent. Needs the interpreter lock.
void install();

// True once the interpreter has begun to exit.
bool exiting();

namespace detail {
// Takes the lock back for `saved`, or parks the thread for good.
void retake(PyThreadState* saved) noexcept;
// PyGILState_Ensure, or nothing once exiting (`park`: then the thread parks instead).
std::optional<PyGILState_STATE> ensure(bool park) noexcept;

// Marks the calling thread as driving I/O itself while it waits: the process's end waits,
// briefly, for it to park before the libraries go.
class DrivingIo {
 public:
  DrivingIo() noexcept;
  ~DrivingIo();
  DrivingIo(const DrivingIo&) = delete;
  DrivingIo& operator=(const DrivingIo&) = delete;
};
}  // namespace detail

// Runs `work()` with the interpreter lock released and returns its result with the lock held
// again. Called with the lock held.
template <class F>
auto released(F&& work) -> std::invoke_result_t<F&> {
  PyThreadState* saved = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      detail::retake(saved);
    } else {
      auto out = work();
      detail::retake(saved);
      return out;
    }
  } catch (...) {
    detail::retake(saved);
    throw;
  }
}

// The same for work that drives its own network transfers on the calling thread; it must ask
// Python something (a pending Ctrl-C, through `locked_or_park`) at short intervals.
template <class F>
auto released_io(F&& work) -> std::invoke_result_t<F&> {
  return released([&]() -> std::invoke_result_t<F&> {
    detail::DrivingIo driving;
    return work();
  });
}

namespace detail {
// Runs `f()`, then gives back the lock `ensure` took.
template <class F>
void then_release(PyGILState_STATE state, F&& f) {
  try {
    f();
  } catch (...) {
    PyGILState_Release(state);
    throw;
  }
  PyGILState_Release(state);
}
}  // namespace detail

// Runs `f()` with the lock taken for the moment, on a Python thread inside `released` work.
// Once the interpreter exits, the thread parks instead.
template <class F>
void locked_or_park(F&& f) {
  detail::then_release(*detail::ensure(true), std::forward<F>(f));
}

// Runs `f()` with the lock taken for the moment, on a thread that does not hold it (a runtime
// thread). Once the interpreter exits nothing is run and the answer is false.
template <class F>
bool locked_unless_exiting(F&& f) {
  const auto state = detail::ensure(false);
  if (!state) return false;
  detail::then_release(*state, std::forward<F>(f));
  return true;
}

}  // namespace corvane_client::gil
