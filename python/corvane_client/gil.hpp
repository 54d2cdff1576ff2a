// Waiting without the interpreter lock, and the end of the process.
//
// Once the interpreter has begun to finalize, CPython (3.11 to 3.13) ends any other thread that
// asks for the lock back by unwinding it (`pthread_exit`). Such a thread may be anywhere Python
// code gives the lock away: at the module's own retake after a wait, or inside Python code that a
// frame of the module called (a user's `__index__`, `__float__`, `__str__`, `model_dump_json`,
// asyncio's methods), where bytecode drops the lock every few milliseconds for other threads. The
// unwind would run the destructors of the module's frames (pybind11 objects: reference counts
// changed, objects freed) without the lock and without a thread state, or reach a noexcept frame
// and abort the process. The rule, for every frame of the module:
//
//   Every call into Python that can run code not ours or give the lock away (a call, attribute
//   lookup, str(), repr(), iteration, a number protocol, a sequence copy, an import) is made
//   inside `py_call`, as raw C-API calls holding only borrowed or raw new references (no
//   pybind11 object, nothing thrown), and its result is owned only after the gate returns.
//
// A thread CPython ends inside the gate parks there for good, so nothing above it is unwound
// and whatever its frames own is left as it is. The waits follow the same rule: every one gives
// the lock up through `released` and takes it back in one place (`detail::retake`), which parks
// such a thread where CPython would have ended it; until then, `atexit` handlers included, every
// wait returns as usual. Calls that cannot run Python code (an exact int's value, a str's UTF-8,
// building lists, dicts and strs of our own) need no gate, nor do parameters taken as
// `py::object` (pybind11 takes a reference, nothing more): a parameter is never typed as a C++
// number or string, whose pybind11 conversion would call `__index__` or `__float__` ungated.
// A bound class is recognised by the object's type (`convert::is_instance`), never by
// isinstance(), which asks the object for its `__class__`; `self` of every method and property
// accessor is checked the same way by the descriptors `inspectable.cpp` installs, before
// pybind11 sees it (its lookup of a foreign type asks the class's metaclass). By construction:
//   - A container a user can reach is walked only by `convert::walk_sequence` and
//     `convert::walk_mapping`: the length is read again after each item, and the item (a
//     mapping's pair, so its key and value) is held while it converts.
//   - A Python object a frame owns is a `Ref`: a reference that may be the last is let go inside
//     the gate (freeing it may run a `__del__`, or close a file, which gives the lock away), and
//     none once the interpreter finalizes.
//   - A pending error is discarded only by `clear_error`, never `PyErr_Clear`: the exception
//     may hold the last reference to a user's object.
//   - An error is taken as a `PythonError`: fetched raw, normalized inside the gate only when it
//     is not yet an instance of its class, tested by the classes' own bases (never a metaclass's
//     `__subclasscheck__`), put back unchanged by the translator. One that is not an `Exception`
//     (Ctrl-C, `sys.exit()`) is never discarded nor replaced by the module's own.
// Not covered: Python code the interpreter runs of its own accord outside a gate (a cyclic
// collection that an allocation starts), and pybind11's own objects for arguments and results,
// which hold what the caller holds too.
//
// Inside a wait only the main thread, the one that sees Ctrl-C, takes the lock (for a moment, to
// run signal handlers), and runtime threads never do. After the interpreter is gone, and before
// the process's static destructors and the libraries' exit handlers run, threads that drive their
// own transfers give up and every runtime is stopped; what they might still touch is never torn
// down, so that bound is a courtesy, not what the exit's safety rests on.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <type_traits>
#include <utility>

namespace corvane_client::gil {

// Registers the exit hook and the fork handler; idempotent. Needs the interpreter lock.
void install();

// True once the interpreter is gone: work that drives its own transfers gives up.
bool process_ending() noexcept;

namespace detail {
[[noreturn]] void park() noexcept;

// Runs `f()`, which may ask CPython for the lock back. Once the interpreter finalizes, CPython
// ends any other thread that does by unwinding it (`pthread_exit`), which through C++ frames (a
// noexcept destructor, a catch-all) would abort the process: such a thread parks for good here
// instead. Never leaving the handler matters too: ending it without a rethrow aborts as well.
template <class F>
auto or_park(F&& f) noexcept -> std::invoke_result_t<F&> {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    park();
  }
}

// Takes the lock back for `saved`; a thread CPython ends there parks for good instead.
void retake(PyThreadState* saved) noexcept;
// The state the calling thread gave up in the innermost `released`, for `locked_on_main`.
PyThreadState*& saved_here() noexcept;
bool on_main_thread() noexcept;

// Marks the calling thread as driving I/O itself while it waits: the process's end gives it a
// moment to leave its transfer before the runtimes are stopped.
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
  struct Retake {
    PyThreadState*& here;
    PyThreadState* outer;
    ~Retake() {
      detail::retake(here);
      here = outer;
    }
  };
  PyThreadState*& here = detail::saved_here();
  Retake retake{here, here};
  here = PyEval_SaveThread();
  return work();
}

// The same for work that drives its own network transfers on the calling thread: it asks
// `process_ending()` (and, through `locked_on_main`, for a pending Ctrl-C) at short intervals.
template <class F>
auto released_io(F&& work) -> std::invoke_result_t<F&> {
  return released([&]() -> std::invoke_result_t<F&> {
    detail::DrivingIo driving;
    return work();
  });
}

// Inside `released` work on the main thread: runs `f()` with the lock taken for the moment and
// answers true. Elsewhere (where signal handlers never run) runs nothing and answers false.
template <class F>
bool locked_on_main(F&& f) {
  PyThreadState*& saved = detail::saved_here();
  if (saved == nullptr || !detail::on_main_thread()) return false;
  detail::retake(saved);
  struct Release {
    PyThreadState*& saved;
    ~Release() { saved = PyEval_SaveThread(); }
  } release{saved};
  std::forward<F>(f)();
  return true;
}

// The gate for a call into Python (the rule above): runs `call()`, raw C-API calls holding no
// Python object by RAII and throwing nothing, and returns its result. A thread other than the
// main one that CPython ends inside, once the interpreter finalizes, parks here for good.
template <class F>
auto py_call(F&& call) noexcept -> std::invoke_result_t<F&> {
  return detail::or_park(std::forward<F>(call));
}

// True once the interpreter has begun to finalize.
inline bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// Lets go of a reference a frame of the module holds (null is nothing). One that may be the
// last is dropped inside the gate, since freeing the object can run a user's `__del__` or a
// file's close. Once the interpreter finalizes, only the main thread, which finalizes it and is
// never ended, lets go (a file freed there is still closed and flushed); another lets go of
// nothing, the process is ending.
inline void drop(PyObject* o) noexcept {
  if (!o || (finalizing() && !detail::on_main_thread())) return;
  if (Py_REFCNT(o) > 1) {
    Py_DECREF(o);
    return;
  }
  py_call([o] { Py_DECREF(o); });
}

// Discards the pending error, if any. Its exception may hold the last reference to a user's
// object (an open socket in its args, a frame's locals in its traceback): `PyErr_Clear` would
// free that outside the gate, so the parts are let go through `drop`.
inline void clear_error() noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  drop(tb);
  drop(value);
  drop(type);
}

// The one owning handle for a Python object in a frame of the module: it releases through
// `drop`. Copies, moves and destruction need the interpreter lock.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* o) noexcept {
    Ref r;
    r.p_ = o;
    return r;
  }
  static Ref borrow(PyObject* o) noexcept { return steal(Py_XNewRef(o)); }
  Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // The old object is let go after the new one is in place.
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { drop(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept { drop(std::exchange(p_, nullptr)); }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace corvane_client::gil
