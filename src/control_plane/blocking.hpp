// Runs a task to completion on the calling thread: the thread turns an event loop of its own
// (the task's timers and continuations) and drives its own requests' sockets, while the
// connection pool's runtime carries whatever else the pool needs (timers, other callers). Every
// `kCheckEvery` the caller's `interrupted` is asked whether to give up (a Python thread runs its
// signal handlers there); on yes the task is cancelled, which abandons its request in flight, and
// the call returns nothing. Not for a thread of that runtime.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrali_http_client/http.hpp"

namespace control_plane {

namespace asio = boost::asio;

using Interrupted = std::function<bool()>;

inline constexpr std::chrono::milliseconds kCheckEvery{20};
// How long a cancelled task may take to wind down before it is dropped as it is.
inline constexpr std::chrono::milliseconds kWindDown{500};

// The calling thread's own loop, on which tasks are started and later finished.
class Driver {
 public:
  template <class T>
  struct Task {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    asio::cancellation_signal cancel;
  };

  Driver() : work_(asio::make_work_guard(loop_)) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts the task and runs it until it waits for something (its request handed to the pool).
  template <class T>
  std::shared_ptr<Task<T>> start(asio::awaitable<T> task) {
    auto t = std::make_shared<Task<T>>();
    asio::co_spawn(loop_, std::move(task),
                   asio::bind_cancellation_slot(t->cancel.slot(), [t](std::exception_ptr e, T v) {
                     t->done = true;
                     if (e)
                       t->failure = e;
                     else
                       t->value.emplace(std::move(v));
                   }));
    loop_.poll();
    return t;
  }

  // Requests started from now on are moved on by this thread alone (see DirectDrive::hold),
  // until the driver ends. Without it, finish() holds only while it runs.
  void hold() { direct_.hold(); }

  // Runs the loop until the task ends; nothing when `interrupted` said to give up (the task is
  // then cancelled, which abandons its request). Rethrows what the task threw.
  template <class T>
  std::optional<T> finish(Task<T>& t, const Interrupted& interrupted = {}) {
    using clock = std::chrono::steady_clock;
    const bool held = direct_.holding();
    direct_.hold();
    struct Release {
      kestrali_http_client::DirectDrive& d;
      bool keep;
      ~Release() {
        if (!keep) d.release();
      }
    } release{direct_, held};
    auto next_check = clock::now() + kCheckEvery;
    while (!t.done) {
      loop_.poll();
      if (t.done) break;
      if (clock::now() < next_check) {
        // This thread moves its own request on; the runtime steps in only for what it does not
        // see (timers, a connection still being made).
        if (!direct_.wait(next_check)) loop_.run_one_until(next_check);
        continue;
      }
      next_check = clock::now() + kCheckEvery;
      if (interrupted && interrupted()) {
        t.cancel.emit(asio::cancellation_type::terminal);
        const auto give_up = clock::now() + kWindDown;
        while (!t.done && clock::now() < give_up) loop_.run_one_until(give_up);
        return std::nullopt;
      }
    }
    if (t.failure) std::rethrow_exception(t.failure);
    return std::move(t.value);
  }

 private:
  kestrali_http_client::DirectDrive direct_;
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

template <class T>
std::optional<T> drive(asio::awaitable<T> task, const Interrupted& interrupted = {}) {
  Driver driver;
  // The caller waits from the start: its request is never handed to the runtime's threads.
  driver.hold();
  auto t = driver.start(std::move(task));
  return driver.finish(*t, interrupted);
}

}  // namespace control_plane
