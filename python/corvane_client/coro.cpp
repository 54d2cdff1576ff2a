#include "corvane_client/coro.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvane_client/gil.hpp"
#include "rt/runtime.hpp"
#include "rt/wake_batch.hpp"

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace corvane_client::coro {

bool python_alive() {
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsFinalizing();
#else
  return !_Py_IsFinalizing();
#endif
}

class LoopWaker;

// Made in this process, or by a parent before a fork. Only the forking thread lives on in a
// child: what the parent's threads shared with it may stay locked, or half-changed, for good.
struct Stamped {
  const unsigned generation = rt::fork_generation();
  bool inherited() const noexcept { return generation != rt::fork_generation(); }
};

// The one way the bridge's Python side holds what it shares with runtime threads (a call's
// reply slot, a loop's channel). One made before a fork reads as empty in the child, so nothing
// there locks it, queues on it or touches its descriptor, and letting go of it keeps it for good
// (its destructors would take the same locks), as the runtime keeps what a child inherits.
template <class T>
class Local {
 public:
  Local() = default;
  Local(std::shared_ptr<T> p) noexcept : p_(std::move(p)) {}  // NOLINT: plain conversion
  Local(Local&&) noexcept = default;
  Local& operator=(Local&& o) noexcept {
    if (this != &o) {
      let_go();
      p_ = std::move(o.p_);
    }
    return *this;
  }
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
  ~Local() { let_go(); }

  T* get() const noexcept { return p_ && !p_->inherited() ? p_.get() : nullptr; }
  T* operator->() const noexcept { return get(); }
  T& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return get() != nullptr; }
  // Made before this process's fork: it reads as empty, and stays held.
  bool inherited() const noexcept { return p_ && p_->inherited(); }
  // The pointer, to hand on in this process; an inherited one stays here.
  std::shared_ptr<T> take() noexcept { return get() ? std::move(p_) : nullptr; }
  std::shared_ptr<T> share() const noexcept { return get() ? p_ : nullptr; }
  void reset() noexcept { let_go(); }

 private:
  void let_go() noexcept {
    if (inherited()) {
      // Its reference is moved where nothing ever releases it.
      alignas(std::shared_ptr<T>) unsigned char kept[sizeof(std::shared_ptr<T>)];
      new (kept) std::shared_ptr<T>(std::move(p_));
    }
    p_.reset();
  }

  std::shared_ptr<T> p_;
};

// One pending result, shared by the coroutine and its completers. `fut` is borrowed from the
// coroutine that waits on it and is touched only with the interpreter lock held; `completers`
// counts the live Completer copies; the rest is guarded by `mu`.
struct Completer::Control : Stamped {
  enum class State { pending, done, dropped };

  std::mutex mu;
  State state = State::pending;
  bool parked = false;    // a future waits: the completion must wake its loop
  bool blocking = false;  // a thread waits on `cv`
  std::atomic<int> completers{0};
  std::unique_ptr<Value> value;
  Value* inline_value = nullptr;  // constructed in `storage`
  alignas(std::max_align_t) unsigned char storage[Completer::kInlineValue];
  std::optional<RecipeError> error;
  std::shared_ptr<LoopWaker> waker;  // the channel of the loop that waits
  std::function<void()> on_drop;
  std::condition_variable cv;
  PyObject* fut = nullptr;

  Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  ~Control() {
    if (inline_value) inline_value->~Value();
  }

  Value* result() const { return inline_value ? inline_value : value.get(); }

  // `build` fills in the value under the lock, when this completion is the first.
  template <class Build>
  void complete(const std::shared_ptr<Control>& self, Build&& build);
  void complete(const std::shared_ptr<Control>& self, std::unique_ptr<Value> v,
                std::optional<RecipeError> e) {
    complete(self, [&] {
      value = std::move(v);
      error = std::move(e);
    });
  }
};

using Slot = Completer::Control;

// The wake-up channel of one event loop, as runtime threads see it: completed slots queue
// here from any thread; the first of a batch writes to `wfd_`, which the loop watches with
// add_reader, and the loop thread takes the whole batch. A completion made while its thread
// holds wake-ups back (a connection delivering what one socket read brought) leaves the write
// to the end of that run.
class Channel final : public Stamped,
                      public rt::Wakeable,
                      public std::enable_shared_from_this<Channel> {
 public:
  Channel(int rfd, int wfd) : rfd_(rfd), wfd_(wfd) {}
  ~Channel() {
    ::close(rfd_);
    if (wfd_ != rfd_) ::close(wfd_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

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
    if (!signal) return;
    if (rt::WakeBatch* batch = rt::WakeBatch::current())
      batch->hold(shared_from_this());
    else
      write_wakeup();
  }

  void wake_now() noexcept override { write_wakeup(); }

  // Loop thread: what has completed since the last call, in a list kept for the next one.
  std::vector<std::shared_ptr<Slot>>& take() {
    // The descriptor is reset before the queue is taken: a completion queued after the swap
    // writes again, so none is left waiting for a wake-up that already happened.
    read_wakeups();
    std::lock_guard lock(mu_);
    batch_.swap(ready_);
    signalled_ = false;
    return batch_;
  }

  // Later completions are discarded.
  void close() {
    std::vector<std::shared_ptr<Slot>> gone;
    std::lock_guard lock(mu_);
    closed_ = true;
    gone.swap(ready_);
  }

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

// An event loop's side of its channel, touched only with the interpreter lock held: the futures
// waiting on it, its registration. In a forked child the channel of a loop made in the parent is
// not this process's: its wake-ups and queue are left to the parent's threads, and only what
// the child's Python objects hold is let go.
class LoopWaker final {
 public:
  explicit LoopWaker(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // `loop_ref` is cleared by close_down(); one left here (Python gone first) is leaked.
  ~LoopWaker() = default;
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  // Any thread, no interpreter lock.
  void push(std::shared_ptr<Slot> slot) {
    if (Channel* c = channel_.get()) c->push(std::move(slot));
  }

  // Made before this process's fork.
  bool inherited() const noexcept { return channel_.inherited(); }

  // Loop thread, lock held. In a forked child the futures of an inherited channel are woken
  // instead: their calls end there with the error of a call made on the parent's objects.
  void drain();

  // Lock held: the loop closed or was collected. Later completions are discarded.
  void close_down();

  // Lock held. `fut` waits on this loop's channel: the loop holds it, as a transport holds the
  // future of a reply it reads, so a task nobody else holds lives until its wake-up while the
  // loop lives, and goes with a loop that is closed or collected.
  void park(PyObject* fut) {
    if (closed_) return;
    if (parked_.insert(fut).second) Py_INCREF(fut);
  }
  void unpark(PyObject* fut) {
    if (parked_.erase(fut) != 0) gil::drop(fut);
  }
  // The loop reaches the parked futures through its reader, which this shows the collector.
  int traverse(visitproc visit, void* arg) const {
    for (PyObject* fut : parked_) Py_VISIT(fut);
    return 0;
  }

  PyObject* loop = nullptr;      // registry key, borrowed
  PyObject* loop_ref = nullptr;  // weak reference whose callback closes this channel
  // The loop makes its futures with asyncio's own create_future: they are made here directly.
  bool stock_futures = false;

 private:
  Local<Channel> channel_;
  std::unordered_set<PyObject*> parked_;  // strong references
  bool closed_ = false;
};

template <class Build>
void Slot::complete(const std::shared_ptr<Slot>& self, Build&& build) {
  std::shared_ptr<LoopWaker> wake;
  std::function<void()> hook;
  bool notify = false;
  {
    std::lock_guard lock(mu);
    if (state != State::pending) return;  // a late value is discarded by its owner, in C++
    build();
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
// The last loop looked up, valid until its channel closes.
PyObject* g_last_loop = nullptr;
std::shared_ptr<LoopWaker>* g_last_waker = nullptr;

// The reader registered with the loop for `w`'s descriptor (a new reference): it drains the
// channel, shows the collector the futures parked there, and closes the channel when the loop
// lets go of it (closed, or collected).
PyObject* new_reader(std::shared_ptr<LoopWaker> w);

void open_channel(int& rfd, int& wfd) {
#if defined(__linux__)
  rfd = wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rfd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw_pending();
  }
#else
  int fds[2];
  if (::pipe(fds) < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw_pending();
  }
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  rfd = fds[0];
  wfd = fds[1];
#endif
}

// `module.name`, imported for the life of the process (a new reference, never released).
PyObject* imported(const char* module, const char* name) {
  PyObject* out = gil::py_call([module, name]() -> PyObject* {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) return nullptr;
    PyObject* attr = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return attr;
  });
  if (!out) throw_pending();
  return out;
}

// Whether the loop's class takes create_future from asyncio's base loop, which only makes an
// asyncio.Future of the loop: the bridge can then make it without a Python frame. Any other
// (uvloop's, a user's subclass) is called.
bool makes_stock_futures(PyObject* loop) {
  static PyObject* stock = imported("asyncio.base_events", "BaseEventLoop");
  static PyObject* name = PyUnicode_InternFromString("create_future");
  PyObject* ours = gil::py_call(
      [loop] { return PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop)), name); });
  PyObject* base = gil::py_call([] { return PyObject_GetAttr(stock, name); });
  const bool same = ours && base && ours == base;
  if (!ours || !base) gil::clear_error();
  gil::drop(ours);
  gil::drop(base);
  return same;
}

// A loop's channel the parent made, in a forked child (lock held): the calls waiting there are
// woken, to end as calls of the parent, and the loop gets a channel of this process at its
// next call.
void retire(std::shared_ptr<LoopWaker> old) {
  try {
    old->drain();
  } catch (...) {
    old->close_down();
    throw;
  }
  old->close_down();
}

// Every loop's channel the parent made, as soon as the child starts (lock held): a call
// awaited there before any of the child's own would otherwise wait for a wake-up that goes to
// the parent.
void retire_inherited() {
  std::vector<std::shared_ptr<LoopWaker>> inherited;
  for (auto& [loop, w] : registry())
    if (w->inherited()) inherited.push_back(w);
  std::exception_ptr first;
  for (auto& w : inherited) {
    try {
      retire(std::move(w));
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// The channel of a running loop, registered with it on first use (loop thread, lock held).
const std::shared_ptr<LoopWaker>& waker_for(PyObject* loop) {
  if (loop == g_last_loop && !(*g_last_waker)->inherited()) return *g_last_waker;
  auto& reg = registry();
  auto it = reg.find(loop);
  if (it != reg.end() && it->second->inherited()) {
    // A forked child runs a loop of its parent (forked where os.register_at_fork's hooks do
    // not run): the channel there is the parent's.
    retire(it->second);
    it = reg.end();
  }
  if (it == reg.end()) {
    int rfd = -1, wfd = -1;
    open_channel(rfd, wfd);
    auto channel = std::make_shared<Channel>(rfd, wfd);
    auto w = std::make_shared<LoopWaker>(channel);
    w->loop = loop;
    w->stock_futures = makes_stock_futures(loop);
    // A loop collected without being closed still ends its channel, before its address can
    // be reused as a key.
    std::weak_ptr<LoopWaker> weak = w;
    py::cpp_function gone([weak](py::handle) {
      if (auto s = weak.lock()) s->close_down();
    });
    w->loop_ref = PyWeakref_NewRef(loop, gone.ptr());
    if (!w->loop_ref) gil::clear_error();  // no weak references: the reader's end alone tells
    gil::Ref reader = gil::Ref::steal(new_reader(w));
    if (!reader) throw_pending();
    it = reg.emplace(loop, w).first;
    PyObject* added = gil::py_call([loop, fd = channel->read_fd(), r = reader.get()] {
      return PyObject_CallMethod(loop, "add_reader", "iO", fd, r);
    });
    if (!added) throw_pending();  // `reader` goes here and closes the channel
    Py_DECREF(added);
  }
  g_last_loop = loop;
  g_last_waker = &it->second;
  return it->second;
}

}  // namespace

namespace {

// Resolves `fut`, a future of the draining loop; the first stopping error (Ctrl-C, sys.exit()
// in the loop's own code) is kept in `stop`, for after the batch.
void wake(PyObject* fut, PyObject* (&stop)[3]) {
  static PyObject* set_result = PyUnicode_InternFromString("set_result");
  // The future's callbacks are scheduled by its loop, which may be a user's subclass.
  PyObject* r = gil::py_call([fut] { return PyObject_CallMethodOneArg(fut, set_result, Py_None); });
  if (r)
    gil::drop(r);
  else if (!stop[0] && !PyErr_ExceptionMatches(PyExc_Exception))
    PyErr_Fetch(&stop[0], &stop[1], &stop[2]);
  else
    gil::clear_error();  // cancelled meanwhile: the task is being thrown into
}

}  // namespace

void LoopWaker::drain() {
  PyObject* stop[3] = {nullptr, nullptr, nullptr};
  if (Channel* c = channel_.get()) {
    auto& batch = c->take();
    for (auto& slot : batch) {
      // A coroutine that moved to another loop, or went away, has taken its future back.
      if (slot->waker.get() != this || !slot->fut) continue;
      // The loop's hold passes to this frame: the future may be all that keeps its task.
      PyObject* fut = std::exchange(slot->fut, nullptr);
      if (parked_.erase(fut) == 0) Py_INCREF(fut);
      wake(fut, stop);
      gil::drop(fut);
    }
    batch.clear();  // slots hold no Python references; capacity is kept for the next batch
  } else {
    // The descriptor and the queue are the parent's; a resumed call sees its slot inherited.
    for (PyObject* fut : std::exchange(parked_, {})) {
      wake(fut, stop);
      gil::drop(fut);
    }
  }
  if (stop[0]) {
    PyErr_Restore(stop[0], stop[1], stop[2]);
    throw_pending();
  }
}

void LoopWaker::close_down() {
  if (Channel* c = channel_.get()) c->close();
  closed_ = true;
  // Nothing will wake these futures: their tasks are left to the collector, as asyncio's own.
  for (PyObject* fut : std::exchange(parked_, {})) gil::drop(fut);
  if (g_last_loop == loop) {
    g_last_loop = nullptr;
    g_last_waker = nullptr;
  }
  auto& reg = registry();
  if (auto it = reg.find(loop); it != reg.end() && it->second.get() == this) reg.erase(it);
  Py_CLEAR(loop_ref);
}

// ---- Completer -----------------------------------------------------------------------------

Completer::Completer(std::shared_ptr<Control> c) : c_(std::move(c)) {
  c_->completers.fetch_add(1, std::memory_order_relaxed);
}
Completer::Completer(const Completer& other) : c_(other.c_) {
  if (c_) c_->completers.fetch_add(1, std::memory_order_relaxed);
}
Completer& Completer::operator=(const Completer& other) {
  if (this != &other) {
    let_go();
    c_ = other.c_;
    if (c_) c_->completers.fetch_add(1, std::memory_order_relaxed);
  }
  return *this;
}
Completer& Completer::operator=(Completer&& other) noexcept {
  if (this != &other) {
    let_go();
    c_ = std::move(other.c_);
  }
  return *this;
}
Completer::~Completer() {
  let_go();
}

void Completer::let_go() noexcept {
  if (!c_) return;
  std::shared_ptr<Control> c = std::move(c_);
  if (c->completers.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Every copy is gone: an unfinished slot fails rather than leaving its awaiter hanging.
  {
    std::lock_guard lock(c->mu);
    if (c->state != Slot::State::pending) return;
  }
  c->complete(c, nullptr, RecipeError::http_error("operation ended without a result"));
}

void Completer::complete_value(std::unique_ptr<Value> v) const {
  c_->complete(c_, std::move(v), std::nullopt);
}
void Completer::emplace_value(Value* (*build)(void* at, void* ctx), void* ctx) const {
  Control& c = *c_;
  c_->complete(c_, [&] { c.inline_value = build(c.storage, ctx); });
}
void Completer::set_error(RecipeError e) const {
  c_->complete(c_, nullptr, std::move(e));
}
bool Completer::dropped() const {
  std::lock_guard lock(c_->mu);
  return c_->state == Slot::State::dropped;
}
void Completer::use_waker(std::shared_ptr<Waker>) const {}
void Completer::on_drop(std::function<void()> f) const {
  bool run_now = false;
  {
    std::lock_guard lock(c_->mu);
    if (c_->state == Slot::State::dropped)
      run_now = true;
    else if (c_->state == Slot::State::pending)
      c_->on_drop = std::move(f);
  }
  if (run_now && f) f();
}

Completer Again::wait() {
  if (!next_) {
    next_ = std::make_shared<Slot>();
    std::lock_guard lock(done_.mu);
    next_->waker = done_.waker;  // the loop the coroutine was last driven from
  }
  return Completer(next_);
}

std::shared_ptr<Waker> Waker::create(std::string) {
  return std::shared_ptr<Waker>(new Waker());
}

// ---- Coroutine object ----------------------------------------------------------------------

namespace {

constexpr const char* kOtherProcess =
    "the call was started in another process (before a fork): make it again in this process";

[[noreturn]] void throw_reuse() {
  PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  throw_pending();
}

// A new future of `loop`: asyncio.Future(loop=loop), which the stock create_future returns, or
// the loop's own create_future().
PyObject* new_future(PyObject* loop, bool stock) {
  if (stock) {
    static PyObject* future_type = imported("asyncio.futures", "Future");
    static PyObject* loop_kw = Py_BuildValue("(s)", "loop");
    PyObject* args[] = {loop};
    return gil::py_call([&] { return PyObject_Vectorcall(future_type, args, 0, loop_kw); });
  }
  static PyObject* create_future = PyUnicode_InternFromString("create_future");
  return gil::py_call([loop] { return PyObject_CallMethodNoArgs(loop, create_future); });
}

// The loop asyncio records as running on this thread: the rule a Python coroutine obeys, so a
// loop run inside another on the same thread (a notebook's helper, nest_asyncio) gets futures
// of its own. asyncio's C lookup, found once.
PyObject* running_loop() {
  static PyObject* get_running_loop = imported("asyncio.events", "get_running_loop");
  PyObject* loop = gil::py_call([] { return PyObject_CallNoArgs(get_running_loop); });
  if (!loop) throw_pending();
  return loop;
}

class Coroutine {
 public:
  enum class State { created, waiting, done };

  Coroutine(std::string name, std::string qualname, std::unique_ptr<Body> body)
      : name_(std::move(name)), qualname_(std::move(qualname)), body_(std::move(body)) {}
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;
  ~Coroutine() { drop(); }

  std::string name_, qualname_;

  void check_awaitable() const {
    if (state_ == State::done) throw_reuse();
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

  Step step(PyObject* arg) {
    switch (state_) {
      case State::created:
        if (arg != Py_None) {
          PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
          throw_pending();
        }
        return begin();
      case State::waiting:
        // Resumed in a forked child: the reply would come to the parent's threads.
        if (slot_.inherited()) {
          close();
          throw RecipeError::client_error(kOtherProcess, kOtherProcess);
        }
        return resume(nullptr);
      case State::done:
        break;
    }
    throw_reuse();
  }

  // Raises `typ`/`val`/`tb` the way a generator's throw() does, after dropping the call.
  void throw_(PyObject* typ, PyObject* val, PyObject* tb) {
    drop();
    state_ = State::done;
    gil::Ref exc;
    if (PyExceptionInstance_Check(typ)) {
      if (val && val != Py_None) {
        PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
        throw_pending();
      }
      exc = gil::Ref::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
      // The class and its instance check may be a user's Python code.
      PyObject* made = gil::py_call([typ, val]() -> PyObject* {
        if (val) {
          const int is = PyObject_IsInstance(val, typ);
          if (is == 1) return Py_NewRef(val);
          // A check that cannot decide gives the value to the class; Ctrl-C or sys.exit()
          // raised by it goes on.
          if (is < 0 && !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
          if (is < 0) gil::clear_error();
        }
        if (!val || val == Py_None) return PyObject_CallNoArgs(typ);
        return PyObject_CallOneArg(typ, val);
      });
      if (!made) throw_pending();
      exc = gil::Ref::steal(made);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "exceptions must be classes or instances deriving from BaseException, not %s",
                   Py_TYPE(typ)->tp_name);
      throw_pending();
    }
    // The traceback it replaces may hold the last references to a user's frames.
    gil::Ref replaced;
    if (tb && tb != Py_None) {
      replaced = gil::Ref::steal(PyException_GetTraceback(exc.get()));
      PyException_SetTraceback(exc.get(), tb);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw_pending();
  }

  void close() {
    drop();
    state_ = State::done;
  }

  // A waiting coroutine is part of a cycle asyncio makes: its task holds it, it holds the
  // future, whose callback holds the task; the loop is held by all three. What the body
  // captures (models, arguments) is not followed.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(loop_.get());
    Py_VISIT(fut_.get());
    return 0;
  }

  // The collector found it unreachable: nothing can drive it again, so the call goes as if
  // closed (through the gate: the future or the loop may go with it).
  void clear() { close(); }

 private:
  Step begin() {
    // Fails here, before anything runs, when no loop is running or the loop refuses the
    // channel: it was awaited all the same, and is not warned of as never awaited.
    state_ = State::done;
    loop_ = gil::Ref::steal(running_loop());
    std::shared_ptr<LoopWaker> waker = waker_for(loop_.get());
    state_ = State::waiting;
    slot_ = std::make_shared<Slot>();
    slot_->waker = std::move(waker);  // before any completer exists: no lock needed
    try {
      body_->start(Completer(slot_.share()));
    } catch (...) {
      drop();
      state_ = State::done;
      throw;
    }
    if (state_ != State::waiting || !slot_) throw_reuse();  // `start` re-entered this coroutine
    return resume(loop_.get());
  }

  bool slot_done() {
    std::lock_guard lock(slot_->mu);
    return slot_->state == Slot::State::done;
  }

  // `running` is the running loop when the caller has it at hand.
  Step resume(PyObject* running) {
    if (slot_done()) return finish();
    gil::Ref owned;
    if (!running) {
      owned = gil::Ref::steal(running_loop());
      running = owned.get();
    }
    if (running != loop_.get()) {
      // Driven from another loop now: its channel wakes it, and the old one forgets the slot.
      std::shared_ptr<LoopWaker> waker = waker_for(running);
      unpark(*slot_);
      {
        std::lock_guard lock(slot_->mu);
        slot_->waker = std::move(waker);
      }
      loop_ = gil::Ref::borrow(running);
      fut_.reset();
    }
    if (fut_) {
      static PyObject* done_name = PyUnicode_InternFromString("done");
      PyObject* done =
          gil::py_call([f = fut_.get()] { return PyObject_CallMethodNoArgs(f, done_name); });
      if (!done) throw_pending();
      const bool was_done = done == Py_True;
      gil::drop(done);  // a user's future may answer with any object
      if (was_done) {   // resolved or cancelled before the slot: wait anew
        unpark(*slot_);
        fut_.reset();
      }
    }
    if (!fut_) {
      PyObject* f = new_future(loop_.get(), slot_->waker && slot_->waker->stock_futures);
      if (!f) throw_pending();
      unpark(*slot_);
      fut_ = gil::Ref::steal(f);
    }
    bool done = false;
    {
      // Checked and registered under one lock, so a completion cannot slip in between.
      std::lock_guard lock(slot_->mu);
      done = slot_->state == Slot::State::done;
      if (!done) slot_->parked = true;
    }
    if (done) return finish();
    if (slot_->fut != fut_.get()) {
      unpark(*slot_);
      slot_->fut = fut_.get();
      if (slot_->waker) slot_->waker->park(slot_->fut);
    }
    static PyObject* blocking = PyUnicode_InternFromString("_asyncio_future_blocking");
    if (gil::py_call([f = fut_.get()] { return PyObject_SetAttr(f, blocking, Py_True); }) < 0)
      throw_pending();
    return {false, py::reinterpret_borrow<py::object>(fut_.get())};
  }

  // The slot is done: the body steps on and waits again, or the value is handed over (or its
  // error raised).
  Step finish() {
    for (;;) {
      std::shared_ptr<Slot> slot = slot_.take();
      unpark(*slot);
      if (!slot->error) {
        Again again(*slot);
        bool more = false;
        try {
          more = body_->settled(slot->result(), again);
        } catch (...) {
          abandon(again.take());
          drop();
          state_ = State::done;
          fut_.reset();
          loop_.reset();
          throw;
        }
        std::shared_ptr<Slot> next = again.take();
        if (more) {
          if (!next) panic("a coroutine step waits again without a completer");
          slot_ = std::move(next);
          fut_.reset();  // resolved already: the next wait gets a future of its own
          if (slot_done()) continue;
          return resume(nullptr);  // the loop that drives the coroutine now
        }
        abandon(std::move(next));
      }
      state_ = State::done;
      fut_.reset();
      loop_.reset();
      std::unique_ptr<Body> body = std::move(body_);
      if (slot->error) throw RecipeError(std::move(*slot->error));
      py::object result = body->finish(slot->result());
      if (!result) result = py::none();
      return {true, std::move(result)};
    }
  }

  // Nobody waits on `slot` any more: a late completion is discarded. The slot lets go of the
  // loop's channel, whose descriptor then goes with the loop, however long a runtime keeps the
  // slot.
  static void abandon(std::shared_ptr<Slot> slot) {
    if (!slot) return;
    unpark(*slot);
    std::function<void()> hook;
    std::shared_ptr<LoopWaker> waker;
    {
      std::lock_guard lock(slot->mu);
      if (slot->state == Slot::State::pending) {
        slot->state = Slot::State::dropped;
        hook = std::move(slot->on_drop);
      }
      waker = std::move(slot->waker);
    }
    if (hook) hook();
  }

  // The slot's future no longer waits on its loop's channel (lock held; the slot's channel
  // changes only with the lock held, so it is read here without the slot's own lock).
  static void unpark(Slot& slot) {
    PyObject* fut = std::exchange(slot.fut, nullptr);
    if (fut && slot.waker) slot.waker->unpark(fut);
  }

  // The awaiting side goes: the slot is dropped and everything the call captured released. A
  // call a parent started before this process forked is left as it stands, its slot and what
  // its body holds for the runtime's threads (a stream, the caller's drop hooks) included.
  void drop() {
    if (slot_.inherited()) static_cast<void>(body_.release());
    std::unique_ptr<Body> body = std::move(body_);
    abandon(slot_.take());
    slot_.reset();
    fut_.reset();
    loop_.reset();
  }

  std::unique_ptr<Body> body_;
  State state_ = State::created;
  bool warned_ = false;
  Local<Slot> slot_;
  // A user's loop and future (freeing a future whose exception nobody took runs the loop's
  // exception handler): let go through the gate.
  gil::Ref loop_;
  gil::Ref fut_;
};

// ---- The Python type ----

struct CoroObject {
  PyObject_HEAD alignas(Coroutine) unsigned char storage[sizeof(Coroutine)];
  Coroutine& c() { return *std::launder(reinterpret_cast<Coroutine*>(storage)); }
};

Coroutine& self_of(PyObject* self) {
  return reinterpret_cast<CoroObject*>(self)->c();
}

// Runs `f` and reports C++ and Python failures the C way: `fail` is returned with the error
// set.
template <class R, class F>
R guarded(R fail, F&& f) {
  try {
    return f();
  } catch (PythonError& e) {
    e.restore();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const RecipeError& e) {
    set_python_error(e);
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return fail;
}

// The send slot used by `await` and asyncio's tasks: the final value is returned directly, so
// no StopIteration is made and a tuple cannot be unpacked.
PySendResult am_send(PyObject* self, PyObject* arg, PyObject** result) {
  *result = nullptr;
  return guarded(PYGEN_ERROR, [&] {
    auto st = self_of(self).step(arg);
    *result = st.value.release().ptr();
    return st.done ? PYGEN_RETURN : PYGEN_NEXT;
  });
}

// send() for explicit callers: the final value travels in an explicit StopIteration instance,
// so a tuple result is not taken as its arguments.
PyObject* send_method(PyObject* self, PyObject* arg) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto st = self_of(self).step(arg);
    if (!st.done) return st.value.release().ptr();
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, st.value.ptr());
    if (!stop) throw_pending();
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
  });
}

PyObject* iternext(PyObject* self) {
  return send_method(self, Py_None);
}

PyObject* throw_method(PyObject* self, PyObject* args) {
  PyObject *typ = nullptr, *val = nullptr, *tb = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    self_of(self).throw_(typ, val, tb);
    return nullptr;
  });
}

PyObject* close_method(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    self_of(self).close();
    Py_RETURN_NONE;
  });
}

PyObject* await_self(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    self_of(self).check_awaitable();
    Py_INCREF(self);
    return self;
  });
}

PyObject* repr(PyObject* self) {
  return PyUnicode_FromFormat("<corvane_client coroutine object %s>",
                              self_of(self).qualname_.c_str());
}

template <std::string Coroutine::*Member>
PyObject* get_text(PyObject* self, void*) {
  const std::string& s = self_of(self).*Member;
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

template <std::string Coroutine::*Member>
int set_text(PyObject* self, PyObject* value, void*) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "must be set to a string object");
    return -1;
  }
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &n);
  if (!text) return -1;
  self_of(self).*Member = std::string(text, static_cast<std::size_t>(n));
  return 0;
}

void warn_never_awaited(PyObject* self, const std::string& qualname) {
  try {
    static PyObject* warn = imported("warnings", "warn");
    py::dict kwargs;
    kwargs["stacklevel"] = 2;
    kwargs["source"] = py::handle(self);
    py::str message("coroutine '" + qualname + "' was never awaited");
    py::tuple args = py::make_tuple(message, py::handle(PyExc_RuntimeWarning));
    // Warning filters and showwarning may be a user's Python code.
    PyObject* r =
        gil::py_call([a = args.ptr(), k = kwargs.ptr()] { return PyObject_Call(warn, a, k); });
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
  Coroutine& c = self_of(self);
  if (!c.take_never_awaited()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  warn_never_awaited(self, c.qualname_);
  PyErr_Restore(type, value, tb);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return self_of(self).traverse(visit, arg);
}

int clear(PyObject* self) {
  self_of(self).clear();
  return 0;
}

void dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // the warning's record kept it
  PyObject_GC_UnTrack(self);
  self_of(self).~Coroutine();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef g_methods[] = {
    {"send", send_method, METH_O, nullptr},
    {"throw", throw_method, METH_VARARGS, nullptr},
    {"close", close_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"__name__", get_text<&Coroutine::name_>, set_text<&Coroutine::name_>, nullptr, nullptr},
    {"__qualname__", get_text<&Coroutine::qualname_>, set_text<&Coroutine::qualname_>, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_am_await, reinterpret_cast<void*>(await_self)},
    {Py_am_send, reinterpret_cast<void*>(am_send)},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "corvane_client.Coroutine",
    static_cast<int>(sizeof(CoroObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    g_slots,
};

PyObject* after_fork_in_child(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    retire_inherited();
    Py_RETURN_NONE;
  });
}

// The coroutine type of this copy of the code, made on first use (lock held). Every
// extension that links this code makes its own, all registered as coroutines.
PyTypeObject* coroutine_type() {
  static PyTypeObject* type = [] {
    PyObject* t = PyType_FromSpec(&g_spec);
    if (!t) throw_pending();
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(t));
    // This copy's exit hook and main-thread record: a test extension links this code too.
    gil::install();
    static PyMethodDef after_fork = {"_retire_inherited_channels", after_fork_in_child, METH_NOARGS,
                                     nullptr};
    py::object hook = py::reinterpret_steal<py::object>(PyCFunction_New(&after_fork, nullptr));
    if (!hook) throw_pending();
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = hook);
    return reinterpret_cast<PyTypeObject*>(t);  // lives for the process
  }();
  return type;
}

// ---- The loop's reader ----

struct ReaderObject {
  PyObject_HEAD std::shared_ptr<LoopWaker> waker;
};

std::shared_ptr<LoopWaker>& waker_of(PyObject* self) {
  return reinterpret_cast<ReaderObject*>(self)->waker;
}

PyObject* reader_call(PyObject* self, PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Kept here: what the drain runs may let the loop drop its reader.
    if (std::shared_ptr<LoopWaker> w = waker_of(self)) w->drain();
    Py_RETURN_NONE;
  });
}

int reader_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto& w = waker_of(self);
  return w ? w->traverse(visit, arg) : 0;
}

// Collected with its loop: the channel closes and lets go of its futures.
int reader_clear(PyObject* self) {
  if (auto w = std::move(waker_of(self))) w->close_down();
  return 0;
}

void reader_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  reader_clear(self);
  waker_of(self).~shared_ptr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot g_reader_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(reader_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(reader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(reader_clear)},
    {0, nullptr},
};

PyType_Spec g_reader_spec = {
    "corvane_client.LoopReader",
    static_cast<int>(sizeof(ReaderObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    g_reader_slots,
};

PyObject* new_reader(std::shared_ptr<LoopWaker> w) {
  static PyTypeObject* type = [] {
    PyObject* t = PyType_FromSpec(&g_reader_spec);
    if (!t) throw_pending();
    return reinterpret_cast<PyTypeObject*>(t);  // lives for the process
  }();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&waker_of(self)) std::shared_ptr<LoopWaker>(std::move(w));
  return self;
}

}  // namespace

py::object make_coroutine_from(std::string name, std::string qualname, std::unique_ptr<Body> body) {
  PyTypeObject* type = coroutine_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) throw_pending();
  new (reinterpret_cast<CoroObject*>(self)->storage)
      Coroutine(std::move(name), std::move(qualname), std::move(body));
  return py::reinterpret_steal<py::object>(self);
}

namespace {

class ErasedBody final : public Body {
 public:
  ErasedBody(Start s, Finish f) : start_(std::move(s)), finish_(std::move(f)) {}
  void start(Completer c) override {
    Start s = std::move(start_);
    start_ = nullptr;
    s(std::move(c));
  }
  py::object finish(Value* v) override { return finish_(v); }

 private:
  Start start_;
  Finish finish_;
};

}  // namespace

py::object make_coroutine_erased(std::string name, std::string qualname, std::shared_ptr<Waker>,
                                 Start start, Finish finish) {
  return make_coroutine_from(std::move(name), std::move(qualname),
                             std::make_unique<ErasedBody>(std::move(start), std::move(finish)));
}

py::object block_on_erased(Start start, Finish finish) {
  auto slot = std::make_shared<Slot>();
  slot->blocking = true;
  start(Completer(slot));
  gil::released([&] {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->state != Slot::State::pending; });
  });
  if (slot->error) throw RecipeError(std::move(*slot->error));
  py::object result = finish(slot->result());
  return result ? result : py::none();
}

void define_class(py::handle scope) {
  PyObject* type = reinterpret_cast<PyObject*>(coroutine_type());
  if (PyObject_SetAttrString(scope.ptr(), "Coroutine", type) < 0) throw_pending();
}

}  // namespace corvane_client::coro
