// The module's awaitable: a lazy, once-only coroutine object driven by the caller's asyncio
// loop, completed from any thread through a Completer.
//
// Threads: a Completer may be used and dropped on any thread and never touches Python. A
// completion queues its slot on the awaiting loop's wake-up channel; the first completion of
// a batch writes to the channel's descriptor, which the loop watches, and the loop thread
// then resolves every queued future at once. No thread but the loop's takes the interpreter
// lock. Results become Python objects only on the loop thread, when the coroutine resumes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "corvane_client/errors.hpp"

namespace corvane_client::coro {

namespace py = pybind11;

// A finished C++ value, waiting for the coroutine to turn it into a Python object.
class Value {
 public:
  virtual ~Value() = default;
};

// Kept for the signatures of its users: delivery needs no thread of its own, so a Waker is an
// empty token and every coroutine wakes the loop that awaits it.
class Waker {
 public:
  static std::shared_ptr<Waker> create(std::string thread_name = {});
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

 private:
  Waker() = default;
};

// The completing side of one awaitable. Copies share the slot; the first completion wins and
// later ones are ignored. When the last copy goes without completing, the awaiting side gets
// an error instead of waiting forever. Completers carry only C++ values.
class Completer {
 public:
  struct Control;
  explicit Completer(std::shared_ptr<Control> c);
  Completer(const Completer& other);
  Completer(Completer&& other) noexcept = default;
  Completer& operator=(const Completer& other);
  Completer& operator=(Completer&& other) noexcept;
  ~Completer();

  void set_error(RecipeError e) const;
  // True once the awaiting side has gone (cancelled, closed or collected).
  bool dropped() const;
  // Runs `f` (loop thread, lock held) when the awaiting side drops the slot before completion.
  // `f` must not own Python references: it may be destroyed on any thread.
  void on_drop(std::function<void()> f) const;
  // Accepted for its callers; delivery always goes to the awaiting loop.
  void use_waker(std::shared_ptr<Waker> w) const;

 protected:
  void complete_value(std::unique_ptr<Value> v) const;
  // Room for a small value inside the slot, so most completions allocate nothing.
  static constexpr std::size_t kInlineValue = 64;
  // Completes with the value that `build(at, ctx)` constructs at `at` (kInlineValue bytes,
  // aligned for any scalar); `build` runs only when this completion is the first.
  void emplace_value(Value* (*build)(void* at, void* ctx), void* ctx) const;

 private:
  void let_go() noexcept;
  std::shared_ptr<Control> c_;
};

template <class T>
struct Boxed : Value {
  explicit Boxed(T x) : v(std::move(x)) {}
  T v;
};

template <class T>
class CompleterOf : public Completer {
 public:
  explicit CompleterOf(Completer c) : Completer(std::move(c)) {}
  void set_value(T v) const {
    if constexpr (sizeof(Boxed<T>) <= kInlineValue &&
                  alignof(Boxed<T>) <= alignof(std::max_align_t)) {
      emplace_value(
          [](void* at, void* ctx) -> Value* {
            return new (at) Boxed<T>(std::move(*static_cast<T*>(ctx)));
          },
          &v);
    } else {
      complete_value(std::make_unique<Boxed<T>>(std::move(v)));
    }
  }
};

template <>
class CompleterOf<void> : public Completer {
 public:
  explicit CompleterOf(Completer c) : Completer(std::move(c)) {}
  void set_value() const { complete_value(nullptr); }
};

// Handed to a body's `settled`: completers for one more wait of the same coroutine, on the
// loop that awaits it.
class Again {
 public:
  explicit Again(Completer::Control& done) : done_(done) {}
  // A completer for the next wait; the same one on every call.
  Completer wait();
  // The slot of the next wait, if `wait` made one (the coroutine's own use).
  std::shared_ptr<Completer::Control> take() { return std::move(next_); }

 private:
  Completer::Control& done_;  // the wait that has just completed
  std::shared_ptr<Completer::Control> next_;
};

using Start = std::function<void(Completer)>;
// Turns the finished value into the Python result (loop thread, lock held); null for None.
using Finish = std::function<py::object(Value*)>;

// What one call runs: `start` once, on the first send; `finish` when its value is in. The
// coroutine destroys its body (loop thread, lock held) when the call ends.
class Body {
 public:
  virtual ~Body() = default;
  // Runs once; what only the start needed should go when it returns.
  virtual void start(Completer c) = 0;
  // Runs each time a wait completes with a value (loop thread, lock held), before `finish`. A
  // body of several steps takes its next step here, where the coroutine has resumed: returning
  // true waits once more, on `again.wait()`, which the step has handed to what it waits for;
  // false finishes with `v`. Runtime threads then only wake the coroutine, and a coroutine
  // dropped before it resumes has taken no step.
  virtual bool settled(Value* /*v*/, Again& /*again*/) { return false; }
  virtual py::object finish(Value* v) = 0;
};

// A new coroutine object running `body`.
py::object make_coroutine_from(std::string name, std::string qualname, std::unique_ptr<Body> body);

// A new coroutine object. `start` runs on the first send(), on the event loop's thread with
// the interpreter lock held; it may complete at once or hand its completer to other threads.
// `start` and `finish` belong to the coroutine object and may hold Python references; each is
// destroyed (on the loop thread) as soon as it can no longer run: `start` once it has run,
// both when the call finishes, fails, is cancelled or closed.
py::object make_coroutine_erased(std::string name, std::string qualname,
                                 std::shared_ptr<Waker> waker, Start start, Finish finish);

namespace detail {

template <class T, class StartF, class FinishF>
class TypedBody final : public Body {
 public:
  TypedBody(StartF s, FinishF f) : start_(std::move(s)), finish_(std::move(f)) {}
  void start(Completer c) override {
    StartF s = std::move(*start_);
    start_.reset();
    s(CompleterOf<T>(std::move(c)));
  }
  py::object finish(Value* v) override {
    if constexpr (std::is_void_v<T>) {
      return py::none();
    } else {
      return finish_(std::move(static_cast<Boxed<T>*>(v)->v));
    }
  }

 private:
  std::optional<StartF> start_;
  FinishF finish_;
};

struct NoFinish {};

}  // namespace detail

// Typed form: `start(CompleterOf<T>)`, `finish(T&&) -> py::object` (or no finish for void).
template <class T, class StartF, class FinishF>
py::object make_coroutine(std::string name, std::string qualname, std::shared_ptr<Waker>,
                          StartF start, FinishF finish) {
  return make_coroutine_from(
      std::move(name), std::move(qualname),
      std::make_unique<detail::TypedBody<T, StartF, FinishF>>(std::move(start), std::move(finish)));
}
template <class StartF>
py::object make_void_coroutine(std::string name, std::string qualname, std::shared_ptr<Waker>,
                               StartF start) {
  return make_coroutine_from(std::move(name), std::move(qualname),
                             std::make_unique<detail::TypedBody<void, StartF, detail::NoFinish>>(
                                 std::move(start), detail::NoFinish{}));
}

// Runs `start` and waits for its completion with the interpreter lock released, then
// finishes the value (or raises the error) with the lock held again.
py::object block_on_erased(Start start, Finish finish);
template <class T, class StartF, class FinishF>
py::object block_on(StartF start, FinishF finish) {
  return block_on_erased(
      [start = std::move(start)](Completer c) mutable { start(CompleterOf<T>(std::move(c))); },
      [finish = std::move(finish)](Value* v) mutable -> py::object {
        return finish(std::move(static_cast<Boxed<T>*>(v)->v));
      });
}

// Creates the coroutine class (once, at module initialisation) and puts it on `scope`, which
// is not the module itself; it is registered as a collections.abc.Coroutine.
void define_class(py::handle scope);

// False once the interpreter has begun to shut down.
bool python_alive();

}  // namespace corvane_client::coro
