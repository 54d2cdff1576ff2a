#include "corvane_client/coro.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace corvane_client::coro {

namespace {

std::atomic<bool> g_python_alive{true};

}  // namespace

bool python_alive() {
#if PY_VERSION_HEX >= 0x030D0000
  return g_python_alive.load(std::memory_order_acquire) && !Py_IsFinalizing();
#else
  return g_python_alive.load(std::memory_order_acquire) && !_Py_IsFinalizing();
#endif
}

class LoopWaker;

// One pending result. `fut` is borrowed from the coroutine that waits on it and is touched
// only with the interpreter lock held; the rest is guarded by `mu`.
class Slot {
 public:
  enum class State { pending, done, dropped };

  std::mutex mu;
  State state = State::pending;
  bool parked = false;    // a future waits: the completion must wake its loop
  bool blocking = false;  // a thread waits on `cv`
  std::unique_ptr<Value> value;
  std::optional<RecipeError> error;
  std::shared_ptr<LoopWaker> waker;  // the channel of the loop that waits
  std::function<void()> on_drop;
  std::condition_variable cv;
  PyObject* fut = nullptr;

  void complete(const std::shared_ptr<Slot>& self, std::unique_ptr<Value> v,
                std::optional<RecipeError> e);
};

// The wake-up channel of one event loop: completed slots queue here from any thread; the
// first of a batch writes to `wfd_`, which the loop watches with add_reader, and the loop
// thread drains the whole batch.
class LoopWaker {
 public:
  LoopWaker(int rfd, int wfd) : rfd_(rfd), wfd_(wfd) {}
  ~LoopWaker() {
    ::close(rfd_);
    if (wfd_ != rfd_) ::close(wfd_);
    // `loop_ref` is cleared by close_down(); one left here (Python gone first) is leaked.
  }
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  int read_fd() const { return rfd_; }

  // Any thread, no interpreter lock.
  void push(std::shared_ptr<Slot> slot) {
    bool signal = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;  // the loop is gone: nobody is left to resume
      ready_.push_back(std::move(slot));
      signal = !signalled_;
      signalled_ = true;
    }
    if (signal) write_wakeup();
  }

  // Loop thread, lock held.
  void drain() {
    // The descriptor is reset before the queue is taken: a completion queued after the swap
    // writes again, so none is left waiting for a wake-up that already happened.
    read_wakeups();
    {
      std::lock_guard lock(mu_);
      batch_.swap(ready_);
      signalled_ = false;
    }
    static PyObject* set_result = PyUnicode_InternFromString("set_result");
    for (auto& slot : batch_) {
      // A coroutine that moved to another loop, or went away, has taken its future back.
      if (slot->waker.get() != this || !slot->fut) continue;
      PyObject* fut = slot->fut;
      slot->fut = nullptr;
      PyObject* r = PyObject_CallMethodOneArg(fut, set_result, Py_None);
      if (r)
        Py_DECREF(r);
      else
        PyErr_Clear();  // cancelled meanwhile: the task is being thrown into
    }
    batch_.clear();  // slots hold no Python references; capacity is kept for the next batch
  }

  // Lock held: the loop closed or was collected. Later completions are discarded.
  void close_down();

  PyObject* loop = nullptr;      // registry key, borrowed
  PyObject* loop_ref = nullptr;  // weak reference whose callback closes this channel

 private:
  void write_wakeup() {
#if defined(__linux__)
    const std::uint64_t one = 1;
    while (::write(wfd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
#else
    const char one = 1;
    while (::write(wfd_, &one, 1) < 0 && errno == EINTR) {
    }
#endif
  }
  void read_wakeups() {
#if defined(__linux__)
    std::uint64_t n;
    while (::read(rfd_, &n, sizeof n) < 0 && errno == EINTR) {
    }
#else
    char buf[64];
    while (::read(rfd_, buf, sizeof buf) > 0) {
    }
#endif
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> ready_;
  std::vector<std::shared_ptr<Slot>> batch_;  // loop thread only
  bool signalled_ = false;
  bool closed_ = false;
  int rfd_, wfd_;
};

void Slot::complete(const std::shared_ptr<Slot>& self, std::unique_ptr<Value> v,
                    std::optional<RecipeError> e) {
  std::shared_ptr<LoopWaker> wake;
  std::function<void()> hook;
  bool notify = false;
  {
    std::lock_guard lock(mu);
    if (state != State::pending) return;  // v is discarded here, outside any Python state
    value = std::move(v);
    error = std::move(e);
    state = State::done;
    hook = std::move(on_drop);
    if (parked) wake = waker;
    notify = blocking;
  }
  if (notify) cv.notify_all();
  if (wake) wake->push(self);
}

namespace {

// Channels by loop; touched only with the interpreter lock held. Never destroyed: runtime
// threads may still push after the interpreter is gone.
std::unordered_map<PyObject*, std::shared_ptr<LoopWaker>>& registry() {
  static auto* r = new std::unordered_map<PyObject*, std::shared_ptr<LoopWaker>>();
  return *r;
}

// Owned by the loop's reader callback: when the loop closes, its selector lets go of the
// callback and the channel closes with it.
struct Registration {
  explicit Registration(std::shared_ptr<LoopWaker> w) : waker(std::move(w)) {}
  Registration(Registration&&) noexcept = default;
  Registration(const Registration&) = delete;
  ~Registration() {
    if (waker) waker->close_down();
  }
  std::shared_ptr<LoopWaker> waker;
};

void open_channel(int& rfd, int& wfd) {
#if defined(__linux__)
  rfd = wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rfd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
#else
  int fds[2];
  if (::pipe(fds) < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  rfd = fds[0];
  wfd = fds[1];
#endif
}

// The channel of a running loop, registered with it on first use (loop thread, lock held).
std::shared_ptr<LoopWaker> waker_for(PyObject* loop) {
  auto& reg = registry();
  if (auto it = reg.find(loop); it != reg.end()) return it->second;
  int rfd = -1, wfd = -1;
  open_channel(rfd, wfd);
  auto w = std::make_shared<LoopWaker>(rfd, wfd);
  w->loop = loop;
  // A loop collected without being closed still ends its channel, before its address can be
  // reused as a key.
  std::weak_ptr<LoopWaker> weak = w;
  py::cpp_function gone([weak](py::handle) {
    if (auto s = weak.lock()) s->close_down();
  });
  w->loop_ref = PyWeakref_NewRef(loop, gone.ptr());
  if (!w->loop_ref) PyErr_Clear();  // no weak references: the reader's end alone tells
  py::cpp_function reader([r = Registration(w)] { r.waker->drain(); });
  reg.emplace(loop, w);
  PyObject* added = PyObject_CallMethod(loop, "add_reader", "iO", w->read_fd(), reader.ptr());
  if (!added) throw py::error_already_set();  // `reader` goes here and closes the channel
  Py_DECREF(added);
  return w;
}

}  // namespace

void LoopWaker::close_down() {
  std::vector<std::shared_ptr<Slot>> gone;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    gone.swap(ready_);
  }
  auto& reg = registry();
  if (auto it = reg.find(loop); it != reg.end() && it->second.get() == this) reg.erase(it);
  Py_CLEAR(loop_ref);
}

struct Completer::Control {
  explicit Control(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
  ~Control() {
    // Every copy is gone: an unfinished slot fails rather than leaving its awaiter hanging.
    {
      std::lock_guard lock(slot->mu);
      if (slot->state != Slot::State::pending) return;
    }
    slot->complete(slot, nullptr, RecipeError::http_error("operation ended without a result"));
  }
  std::shared_ptr<Slot> slot;
};

void Completer::complete_value(std::unique_ptr<Value> v) const {
  c_->slot->complete(c_->slot, std::move(v), std::nullopt);
}
void Completer::set_error(RecipeError e) const {
  c_->slot->complete(c_->slot, nullptr, std::move(e));
}
bool Completer::dropped() const {
  std::lock_guard lock(c_->slot->mu);
  return c_->slot->state == Slot::State::dropped;
}
void Completer::use_waker(std::shared_ptr<Waker>) const {}
void Completer::on_drop(std::function<void()> f) const {
  bool run_now = false;
  {
    std::lock_guard lock(c_->slot->mu);
    if (c_->slot->state == Slot::State::dropped)
      run_now = true;
    else if (c_->slot->state == Slot::State::pending)
      c_->slot->on_drop = std::move(f);
  }
  if (run_now && f) f();
}

std::shared_ptr<Waker> Waker::create(std::string) {
  return std::shared_ptr<Waker>(new Waker());
}

// ---- Coroutine object ----------------------------------------------------------------------

// Named (not anonymous) namespace: the test extension finds the class registered by the
// module through its C++ type name.
namespace detail {

class Coroutine {
 public:
  enum class State { created, waiting, done };

  Coroutine(std::string name, std::string qualname, Start start, Finish finish)
      : name_(std::move(name)),
        qualname_(std::move(qualname)),
        start_(std::move(start)),
        finish_(std::move(finish)) {}
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;
  ~Coroutine() { drop(); }

  std::string name_, qualname_;

  py::object await(py::object self) {
    if (state_ == State::done) throw_reuse();
    return self;
  }

  // Collected without ever being driven nor closed; true once, for the warning.
  bool take_never_awaited() {
    if (state_ != State::created || warned_) return false;
    warned_ = true;
    return true;
  }

  // One step: either the future to wait on (done == false) or the final value.
  struct Step {
    bool done;
    py::object value;
  };

  // send() for explicit callers: the final value travels in an explicit StopIteration
  // instance, so a tuple result is not taken as its arguments.
  py::object send(py::handle arg) {
    Step st = step(arg);
    if (!st.done) return std::move(st.value);
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, st.value.ptr());
    if (!stop) throw py::error_already_set();
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    throw py::error_already_set();
  }

  Step step(py::handle arg) {
    switch (state_) {
      case State::created:
        if (!arg.is_none()) {
          PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
          throw py::error_already_set();
        }
        return begin();
      case State::waiting:
        return resume(nullptr);
      case State::done:
        break;
    }
    throw_reuse();
  }

  py::object throw_(py::handle typ, py::handle val, py::handle tb) {
    drop();
    state_ = State::done;
    py::object exc;
    if (PyExceptionInstance_Check(typ.ptr())) {
      if (!val.is_none()) {
        PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
        throw py::error_already_set();
      }
      exc = py::reinterpret_borrow<py::object>(typ);
    } else if (PyExceptionClass_Check(typ.ptr())) {
      if (PyObject_IsInstance(val.ptr(), typ.ptr()) == 1)
        exc = py::reinterpret_borrow<py::object>(val);
      else if (val.is_none())
        exc = py::reinterpret_borrow<py::object>(typ)();
      else
        exc = py::reinterpret_borrow<py::object>(typ)(val);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "exceptions must be classes or instances deriving from BaseException, not %s",
                   Py_TYPE(typ.ptr())->tp_name);
      throw py::error_already_set();
    }
    if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }

  void close() {
    drop();
    state_ = State::done;
  }

 private:
  [[noreturn]] static void throw_reuse() {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    throw py::error_already_set();
  }

  static PyObject* running_loop() {
    static PyObject* get_running_loop = [] {
      return py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr();
    }();
    PyObject* loop = PyObject_CallNoArgs(get_running_loop);
    if (!loop) throw py::error_already_set();
    return loop;
  }

  Step begin() {
    // Fails here, before anything runs, when no loop is running.
    loop_ = py::reinterpret_steal<py::object>(running_loop());
    auto waker = waker_for(loop_.ptr());
    state_ = State::waiting;
    slot_ = std::make_shared<Slot>();
    slot_->waker = std::move(waker);  // before any completer exists: no lock needed
    {
      // `start` has done its part once it returns; what it captured goes with it.
      Start start = std::move(start_);
      start_ = nullptr;
      Completer c(std::make_shared<Completer::Control>(slot_));
      try {
        start(std::move(c));
      } catch (...) {
        drop();
        state_ = State::done;
        throw;
      }
    }
    if (state_ != State::waiting || !slot_) throw_reuse();  // `start` re-entered this coroutine
    return resume(loop_.ptr());
  }

  bool slot_done() {
    std::lock_guard lock(slot_->mu);
    return slot_->state == Slot::State::done;
  }

  // `running` is the running loop when the caller has it at hand.
  Step resume(PyObject* running) {
    if (slot_done()) return finish();
    py::object owned;
    if (!running) {
      owned = py::reinterpret_steal<py::object>(running_loop());
      running = owned.ptr();
    }
    if (running != loop_.ptr()) {
      // Driven from another loop now: its channel wakes it, and the old one forgets the slot.
      auto waker = waker_for(running);
      slot_->fut = nullptr;
      {
        std::lock_guard lock(slot_->mu);
        slot_->waker = std::move(waker);
      }
      loop_ = py::reinterpret_borrow<py::object>(running);
      fut_ = py::object();
    }
    if (fut_) {
      static PyObject* done_name = PyUnicode_InternFromString("done");
      PyObject* done = PyObject_CallMethodNoArgs(fut_.ptr(), done_name);
      if (!done) throw py::error_already_set();
      const bool was_done = done == Py_True;
      Py_DECREF(done);
      if (was_done) fut_ = py::object();  // resolved or cancelled before the slot: wait anew
    }
    if (!fut_) {
      static PyObject* create_future = PyUnicode_InternFromString("create_future");
      PyObject* f = PyObject_CallMethodNoArgs(loop_.ptr(), create_future);
      if (!f) throw py::error_already_set();
      fut_ = py::reinterpret_steal<py::object>(f);
      slot_->fut = nullptr;
    }
    bool done = false;
    {
      // Checked and registered under one lock, so a completion cannot slip in between.
      std::lock_guard lock(slot_->mu);
      done = slot_->state == Slot::State::done;
      if (!done) slot_->parked = true;
    }
    if (done) return finish();
    slot_->fut = fut_.ptr();
    static PyObject* blocking = PyUnicode_InternFromString("_asyncio_future_blocking");
    if (PyObject_SetAttr(fut_.ptr(), blocking, Py_True) < 0) throw py::error_already_set();
    return {false, fut_};
  }

  // The slot is done: hand over its value or raise its error.
  Step finish() {
    std::shared_ptr<Slot> slot = std::move(slot_);
    state_ = State::done;
    slot->fut = nullptr;
    fut_ = py::object();
    loop_ = py::object();
    Finish finish = std::move(finish_);
    finish_ = nullptr;
    if (slot->error) throw RecipeError(std::move(*slot->error));
    py::object result = finish(slot->value.get());
    if (!result) result = py::none();
    return {true, std::move(result)};
  }

  // The awaiting side goes: the slot is dropped and everything the call captured released.
  void drop() {
    Start start = std::move(start_);
    Finish finish = std::move(finish_);
    start_ = nullptr;
    finish_ = nullptr;
    if (!slot_) return;
    std::shared_ptr<Slot> slot = std::move(slot_);
    slot->fut = nullptr;
    std::function<void()> hook;
    {
      std::lock_guard lock(slot->mu);
      if (slot->state == Slot::State::pending) {
        slot->state = Slot::State::dropped;
        hook = std::move(slot->on_drop);
      }
    }
    if (hook) hook();
    fut_ = py::object();
    loop_ = py::object();
  }

  Start start_;
  Finish finish_;
  State state_ = State::created;
  bool warned_ = false;
  std::shared_ptr<Slot> slot_;
  py::object loop_;
  py::object fut_;
};

}  // namespace detail

using detail::Coroutine;

py::object make_coroutine_erased(std::string name, std::string qualname, std::shared_ptr<Waker>,
                                 Start start, Finish finish) {
  return py::cast(std::make_unique<Coroutine>(std::move(name), std::move(qualname),
                                              std::move(start), std::move(finish)));
}

py::object block_on_erased(Start start, Finish finish) {
  auto slot = std::make_shared<Slot>();
  slot->blocking = true;
  {
    Completer c(std::make_shared<Completer::Control>(slot));
    start(std::move(c));
  }
  {
    py::gil_scoped_release unlocked;
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->state != Slot::State::pending; });
  }
  if (slot->error) throw RecipeError(std::move(*slot->error));
  py::object result = finish(slot->value.get());
  return result ? result : py::none();
}

namespace {

// Runs one step and reports exceptions the C way.
template <class F>
PySendResult guarded(PyObject** result, F&& f) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const RecipeError& e) {
    set_python_error(e);
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  *result = nullptr;
  return PYGEN_ERROR;
}

// The send slot used by `await` and asyncio's tasks: the final value is returned directly, so
// no StopIteration is made and a tuple cannot be unpacked.
PySendResult am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return guarded(result, [&] {
    auto& c = py::handle(self).cast<Coroutine&>();
    auto st = c.step(arg);
    *result = st.value.release().ptr();
    return st.done ? PYGEN_RETURN : PYGEN_NEXT;
  });
}

destructor g_base_dealloc = nullptr;

void warn_never_awaited(PyObject* self, const std::string& qualname) {
  static PyObject* warn = py::object(py::module_::import("warnings").attr("warn")).release().ptr();
  try {
    py::dict kwargs;
    kwargs["stacklevel"] = 2;
    kwargs["source"] = py::handle(self);
    py::str message("coroutine '" + qualname + "' was never awaited");
    PyObject* r = PyObject_Call(
        warn, py::make_tuple(message, py::handle(PyExc_RuntimeWarning)).ptr(), kwargs.ptr());
    if (r) {
      Py_DECREF(r);
      return;
    }
  } catch (py::error_already_set& e) {
    e.restore();
  }
  PyErr_WriteUnraisable(self);  // the warning made an error, as an error filter does
}

// A coroutine collected without ever being awaited (nor closed) says so, as Python's do.
void finalize(PyObject* self) {
  if (!python_alive()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  auto* c = static_cast<Coroutine*>(
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder().value_ptr());
  if (c && c->take_never_awaited()) warn_never_awaited(self, c->qualname_);
  PyErr_Restore(type, value, tb);
}

void dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // the warning's record kept it
  g_base_dealloc(self);
}

}  // namespace

void define_class(py::handle scope) {
  py::class_<Coroutine> cls(scope, "Coroutine");
  cls.def("__await__", [](py::object self) { return self.cast<Coroutine&>().await(self); })
      .def("__next__", [](Coroutine& c) { return c.send(py::none()); })
      .def(
          "send", [](Coroutine& c, py::object arg) { return c.send(arg); }, py::arg("value"))
      .def("throw", &Coroutine::throw_, py::arg("typ"), py::arg("val") = py::none(),
           py::arg("tb") = py::none())
      .def("close", &Coroutine::close)
      .def("__repr__", [](py::object self) {
        auto& c = self.cast<Coroutine&>();
        return "<corvane_client coroutine object " + c.qualname_ + ">";
      });
  // __name__ and __qualname__ of instances: setting them on the class through setattr would
  // rename the class, so the properties go into its dictionary directly.
  py::object property = py::module_::import("builtins").attr("property");
  auto add_text_property = [&](const char* key, std::string Coroutine::*member) {
    py::object prop = property(
        py::cpp_function([member](const Coroutine& c) { return c.*member; }),
        py::cpp_function([member](Coroutine& c, std::string v) { c.*member = std::move(v); }));
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (PyDict_SetItemString(type->tp_dict, key, prop.ptr()) < 0) throw py::error_already_set();
    PyType_Modified(type);
  };
  add_text_property("__name__", &Coroutine::name_);
  add_text_property("__qualname__", &Coroutine::qualname_);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (!type->tp_as_async) panic("coroutine class without async slots");
  type->tp_as_async->am_send = am_send;
  g_base_dealloc = type->tp_dealloc;
  type->tp_dealloc = dealloc;
  type->tp_finalize = finalize;
  PyType_Modified(type);
  py::module_::import("collections.abc")
      .attr("Coroutine")
      .attr("register")(scope.attr("Coroutine"));
  // Once shutdown has begun, collected coroutines stay quiet and Python objects are left alone.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { g_python_alive.store(false, std::memory_order_release); }));
}

}  // namespace corvane_client::coro
