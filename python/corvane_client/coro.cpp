#include "corvane_client/coro.hpp"

#include <atomic>
#include <deque>
#include <optional>
#include <utility>

#include <pthread.h>

namespace corvane_client::coro {

namespace {

std::atomic<bool> g_python_alive{true};

// A Python reference released only with the interpreter lock held; while the interpreter is
// shutting down it is leaked instead.
void release_ref(PyObject*& o) {
  if (o) Py_DECREF(o);
  o = nullptr;
}

}  // namespace

bool python_alive() {
#if PY_VERSION_HEX >= 0x030D0000
  return g_python_alive.load(std::memory_order_acquire) && !Py_IsFinalizing();
#else
  return g_python_alive.load(std::memory_order_acquire) && !_Py_IsFinalizing();
#endif
}

// One pending result. `loop`/`fut` are the waker's own references, touched only with the
// interpreter lock held (and the mutex, since completers read whether they are set).
class Slot : public std::enable_shared_from_this<Slot> {
 public:
  enum class State { pending, done, dropped };

  std::mutex mu;
  std::condition_variable cv;
  State state = State::pending;
  std::unique_ptr<Value> value;
  std::optional<RecipeError> error;
  PyObject* loop = nullptr;
  PyObject* fut = nullptr;
  std::shared_ptr<Waker> waker;
  std::function<void()> on_drop;

  ~Slot() {
    // Only reachable with references set when Python went away first: leak them.
    loop = fut = nullptr;
  }

  void complete(std::unique_ptr<Value> v, std::optional<RecipeError> e) {
    std::shared_ptr<Waker> wake;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      if (state != State::pending) return;  // v is discarded here, outside any Python state
      value = std::move(v);
      error = std::move(e);
      state = State::done;
      if (fut) wake = waker;
      hook = std::move(on_drop);
    }
    cv.notify_all();
    if (wake) wake->push(shared_from_this());
  }

  // Awaiting side gone (lock held). Returns the hook to run.
  std::function<void()> drop() {
    PyObject *l = nullptr, *f = nullptr;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      if (state == State::pending) {
        state = State::dropped;
        hook = std::move(on_drop);
      }
      std::swap(l, loop);
      std::swap(f, fut);
    }
    release_ref(l);
    release_ref(f);
    return hook;
  }
};

struct Completer::Control {
  explicit Control(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
  ~Control() {
    // Every copy is gone: an unfinished slot fails rather than leaving its awaiter hanging.
    {
      std::lock_guard lock(slot->mu);
      if (slot->state != Slot::State::pending) return;
    }
    slot->complete(nullptr, RecipeError::http_error("operation ended without a result"));
  }
  std::shared_ptr<Slot> slot;
};

void Completer::complete_value(std::unique_ptr<Value> v) const {
  c_->slot->complete(std::move(v), std::nullopt);
}
void Completer::set_error(RecipeError e) const {
  c_->slot->complete(nullptr, std::move(e));
}
bool Completer::dropped() const {
  std::lock_guard lock(c_->slot->mu);
  return c_->slot->state == Slot::State::dropped;
}
void Completer::use_waker(std::shared_ptr<Waker> w) const {
  std::lock_guard lock(c_->slot->mu);
  c_->slot->waker = std::move(w);
}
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

// ---- Waker -------------------------------------------------------------------------------

struct Waker::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Slot>> items;
  bool stop = false;
};

namespace {

PyObject* wake_function() {
  // Runs on the event loop: completes each future that is still waiting.
  static PyObject* fn = [] {
    py::cpp_function f([](py::list futs) {
      for (py::handle fut : futs) {
        py::object done = fut.attr("done")();
        if (!PyObject_IsTrue(done.ptr())) fut.attr("set_result")(py::none());
      }
    });
    return f.release().ptr();  // lives for the process
  }();
  return fn;
}

void deliver(std::deque<std::shared_ptr<Slot>>& batch) {
  struct Group {
    PyObject* loop;
    PyObject* futs;
  };
  std::vector<Group> groups;
  for (auto& slot : batch) {
    PyObject *loop = nullptr, *fut = nullptr;
    {
      std::lock_guard lock(slot->mu);
      std::swap(loop, slot->loop);
      std::swap(fut, slot->fut);
    }
    if (!fut) {
      release_ref(loop);
      continue;
    }
    Group* g = nullptr;
    for (auto& x : groups)
      if (x.loop == loop) g = &x;
    if (!g) {
      PyObject* list = PyList_New(0);
      if (!list) {
        PyErr_Clear();
        release_ref(loop);
        release_ref(fut);
        continue;
      }
      groups.push_back({loop, list});
      g = &groups.back();
    } else {
      release_ref(loop);
    }
    if (PyList_Append(g->futs, fut) < 0) PyErr_Clear();
    release_ref(fut);
  }
  PyObject* fn = wake_function();
  for (auto& g : groups) {
    PyObject* r = PyObject_CallMethod(g.loop, "call_soon_threadsafe", "OO", fn, g.futs);
    if (!r)
      PyErr_Clear();  // a closed loop: nobody is left to wake
    else
      Py_DECREF(r);
    release_ref(g.futs);
    release_ref(g.loop);
  }
}

void run_waker(std::shared_ptr<Waker::Queue> q) {
  for (;;) {
    std::deque<std::shared_ptr<Slot>> batch;
    {
      std::unique_lock lock(q->mu);
      q->cv.wait(lock, [&] { return q->stop || !q->items.empty(); });
      if (q->items.empty()) return;
      batch.swap(q->items);
    }
    if (!python_alive()) continue;  // slots keep (leak) their references
    PyGILState_STATE g = PyGILState_Ensure();
    deliver(batch);
    PyGILState_Release(g);
  }
}

}  // namespace

std::shared_ptr<Waker> Waker::create(std::string thread_name) {
  std::shared_ptr<Waker> w(new Waker());
  w->queue_ = std::make_shared<Queue>();
  w->thread_ = std::thread(run_waker, w->queue_);
  thread_name.resize(std::min<std::size_t>(thread_name.size(), 15));
  pthread_setname_np(w->thread_.native_handle(), thread_name.c_str());
  return w;
}

Waker::~Waker() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->stop = true;
  }
  queue_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // dropped from inside a delivery; the thread ends by itself
  } else if (python_alive() && PyGILState_Check()) {
    // The thread may be waiting for the lock to finish a delivery.
    Py_BEGIN_ALLOW_THREADS thread_.join();
    Py_END_ALLOW_THREADS
  } else {
    thread_.join();
  }
}

void Waker::push(std::shared_ptr<Slot> slot) {
  bool was_empty;
  {
    std::lock_guard lock(queue_->mu);
    was_empty = queue_->items.empty();
    queue_->items.push_back(std::move(slot));
  }
  // A non-empty queue has a wake-up on its way already.
  if (was_empty) queue_->cv.notify_one();
}

// ---- Coroutine object ----------------------------------------------------------------------

// Named (not anonymous) namespace: the test extension finds the class registered by the
// module through its C++ type name.
namespace detail {

class Coroutine {
 public:
  enum class State { created, waiting, done };

  Coroutine(std::string name, std::string qualname, std::shared_ptr<Waker> waker, Start start,
            Finish finish)
      : name_(std::move(name)),
        qualname_(std::move(qualname)),
        waker_(std::move(waker)),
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
        return resume();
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

  Step begin() {
    static PyObject* get_running_loop = [] {
      return py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr();
    }();
    // Fails here, before anything runs, when no loop is running.
    loop_ = py::reinterpret_borrow<py::object>(get_running_loop)();
    state_ = State::waiting;
    slot_ = std::make_shared<Slot>();
    slot_->waker = waker_;  // before any completer exists: no lock needed
    {
      Completer c(std::make_shared<Completer::Control>(slot_));
      try {
        start_(std::move(c));
      } catch (...) {
        drop();
        state_ = State::done;
        throw;
      }
    }
    if (state_ != State::waiting || !slot_) throw_reuse();  // `start` re-entered this coroutine
    return resume();
  }

  bool slot_done() {
    std::lock_guard lock(slot_->mu);
    return slot_->state == Slot::State::done;
  }

  Step resume() {
    if (slot_done()) return finish();
    if (!fut_) fut_ = loop_.attr("create_future")();
    bool done = false;
    {
      // Checked and registered under one lock, so a completion cannot slip in between.
      std::lock_guard lock(slot_->mu);
      done = slot_->state == Slot::State::done;
      if (!done && !slot_->fut) {
        slot_->loop = py::object(loop_).release().ptr();
        slot_->fut = py::object(fut_).release().ptr();
      }
    }
    if (done) return finish();
    if (PyObject_SetAttrString(fut_.ptr(), "_asyncio_future_blocking", Py_True) < 0)
      throw py::error_already_set();
    return {false, fut_};
  }

  // The slot is done: hand over its value or raise its error.
  Step finish() {
    std::shared_ptr<Slot> slot = std::move(slot_);
    state_ = State::done;
    slot->drop();  // releases the waker's references, if it has not taken them yet
    fut_ = py::object();
    loop_ = py::object();
    if (slot->error) throw RecipeError(std::move(*slot->error));
    py::object result = finish_(slot->value.get());
    if (!result) result = py::none();
    return {true, std::move(result)};
  }

  void drop() {
    if (!slot_) return;
    std::shared_ptr<Slot> slot = std::move(slot_);
    if (auto hook = slot->drop()) hook();
    fut_ = py::object();
    loop_ = py::object();
  }

  std::shared_ptr<Waker> waker_;
  Start start_;
  Finish finish_;
  State state_ = State::created;
  std::shared_ptr<Slot> slot_;
  py::object loop_;
  py::object fut_;
};

}  // namespace detail

using detail::Coroutine;

py::object make_coroutine_erased(std::string name, std::string qualname,
                                 std::shared_ptr<Waker> waker, Start start, Finish finish) {
  return py::cast(std::make_unique<Coroutine>(
      std::move(name), std::move(qualname), std::move(waker), std::move(start), std::move(finish)));
}

py::object block_on_erased(Start start, Finish finish) {
  auto slot = std::make_shared<Slot>();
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
  PyType_Modified(type);
  py::module_::import("collections.abc")
      .attr("Coroutine")
      .attr("register")(scope.attr("Coroutine"));
  // Wake-ups that arrive once shutdown has begun are dropped rather than take the lock.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { g_python_alive.store(false, std::memory_order_release); }));
}

}  // namespace corvane_client::coro
