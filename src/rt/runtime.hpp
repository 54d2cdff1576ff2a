// The asynchronous runtime: a fixed number of named threads running io_contexts, spawned
// tasks with join handles, and `block_on` to run a task to completion from a plain thread.
// Shared scheduling: one io_context that every thread runs, for work that may block a thread.
// Per-thread scheduling: one io_context a thread, handed out in turn by `executor()`, so a
// task (and a connection made on its executor) stays on one thread: nothing it does is handed
// to another thread and woken there. Shutting down stops the contexts and joins the threads;
// when that happens on one of the runtime's own threads (its last owner let go inside a task),
// the join is handed to a reaper thread instead of deadlocking. Exactly one party joins a
// runtime's threads (a shutdown, a reaper or `stop_all`), and none waits for another's join
// but a second shutdown. At the end of the process `stop_all` stops every runtime still alive
// so that none of its threads is still at work when the process's static destructors and the
// libraries' exit handlers run; from then on no runtime's context or task is destroyed. In a
// forked child the runtimes made before the fork are inherited: left alone, never stopped,
// joined or destroyed. A lent runtime has no thread of its own: threads that wait for work they
// gave it run its context meanwhile, one at a time (`lend`); it is stopped, inherited and let go
// as the others are. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/oneshot.hpp"

namespace rt {

namespace asio = boost::asio;

class Runtime {
 public:
  enum class Scheduling : unsigned char { shared, per_thread };

  // `name` is given to every thread (cut to the 15 bytes a thread name may hold) before the
  // constructor returns.
  Runtime(std::size_t threads, std::string name, Scheduling scheduling = Scheduling::shared);
  // A lent runtime: one context, no thread.
  struct Lent {};
  explicit Runtime(Lent);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Shared: the one io_context's executor. Per-thread: the next thread's, in turn. Not for an
  // inherited runtime: nothing would run what it is given.
  asio::io_context::executor_type executor() const;

  // Stops the threads and waits for them, unless called from one of them (then a reaper waits)
  // or a reaper or `stop_all` has them (then it returns at once; a second caller elsewhere waits
  // as the first does, unless the process is ending). Tasks still suspended are destroyed with the
  // context when the last owner lets go, unless the process is ending. Idempotent; does nothing to
  // an inherited runtime.
  void shutdown();

  // True on one of this runtime's threads.
  bool in_worker_thread() const;

  // Lent runtimes only. Runs the context on the calling thread until `done()` holds or `until`
  // passes; while another thread runs it, waits for the same instead, and takes over when that
  // one leaves. Whoever makes `done()` true calls the runtime's `Waker` after. False when
  // nothing runs the context any more: the runtime is stopped (the process is ending) or
  // inherited, or the calling thread is the one running it already. A handler's exception
  // reaches the caller, the context handed on all the same. Not while holding a lock the
  // context's handlers take.
  bool lend(const std::function<bool()>& done, std::chrono::steady_clock::time_point until);
  // Lent runtimes only. Runs what is ready now (events that arrived meanwhile included) on the
  // calling thread, without waiting; nothing when another thread runs the context (it runs
  // them) or nothing may.
  void poll();

  // True in a forked child for a runtime made before the fork: its threads are in the parent
  // and its state is whatever they left, so it can only be let go.
  bool inherited() const noexcept;

  // True on a thread of a runtime that is being stopped: blocking work running there (a
  // download on a pool for such work) should give up.
  static bool stopping_here();

  // For the end of the process: stops every runtime still alive (but the caller's own and
  // inherited ones), then waits at most `bound` for their threads to leave what they are running
  // and for destructions of runtimes already under way. A thread still busy then is let go with
  // its runtime. From the call on no runtime's destruction begins: tasks are abandoned where they
  // stand, never resumed nor destroyed, and a runtime let go on its own thread gets no reaper.
  // Never waits for another thread's join.
  static void stop_all(std::chrono::milliseconds bound);

 private:
  struct Impl;
  struct Registry;
  std::shared_ptr<Impl> impl_;

 public:
  // Wakes the threads waiting in `lend` to look at their `done()` again. Safe to call after the
  // runtime is gone, from any thread, and from the context's own handlers.
  class Waker {
   public:
    void operator()() const;

   private:
    friend class Runtime;
    std::weak_ptr<Impl> impl_;
  };
  Waker waker() const;
};

// The process's fork generation, raised in each forked child before any of its code runs:
// something stamped with an older one was made by a parent, whose threads are not here. Cheap.
unsigned fork_generation() noexcept;

// How a spawned task ended without producing its value: it threw.
struct JoinError {
  std::string description;
};

template <class T>
struct Joined {
  std::variant<T, JoinError> outcome;
  bool ok() const { return outcome.index() == 0; }
};
template <>
struct Joined<void> {
  std::variant<std::monostate, JoinError> outcome;
  bool ok() const { return outcome.index() == 0; }
};

template <class T>
using JoinHandle = OneshotReceiver<Joined<T>>;

namespace detail {
std::string describe_exception(const std::exception_ptr& e);
}

// Starts a task; its end (value or exception) arrives on the returned handle. Dropping the
// handle does not stop the task.
template <class T, class Executor>
JoinHandle<T> spawn(const Executor& ex, asio::awaitable<T> task) {
  auto [tx, rx] = oneshot<Joined<T>>();
  auto holder = std::make_shared<OneshotSender<Joined<T>>>(std::move(tx));
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), [holder](std::exception_ptr e) {
      Joined<void> j;
      if (e) j.outcome = JoinError{detail::describe_exception(e)};
      holder->send(std::move(j));
    });
  } else {
    asio::co_spawn(ex, std::move(task), [holder](std::exception_ptr e, T value) {
      Joined<T> j{e ? std::variant<T, JoinError>(JoinError{detail::describe_exception(e)})
                    : std::variant<T, JoinError>(std::move(value))};
      holder->send(std::move(j));
    });
  }
  return std::move(rx);
}

// Runs the task on the runtime and blocks the calling thread until it ends; rethrows what the
// task threw. Must not be called from the runtime's own threads. A caller holding a lock that
// runtime threads need (such as an interpreter lock) must release it around this call.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(runtime.executor(), std::move(task), [&promise](std::exception_ptr e) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value();
      }
    });
  } else {
    asio::co_spawn(runtime.executor(), std::move(task), [&promise](std::exception_ptr e, T v) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(v));
      }
    });
  }
  return future.get();
}

}  // namespace rt
