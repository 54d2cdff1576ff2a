// Runs a task to completion on the calling thread: the thread turns an event loop of its own
// (the task's timers and continuations), while the connection pool's runtime carries the
// network I/O. Every `kCheckEvery` the caller's `interrupted` is asked whether to give up (a
// Python thread runs its signal handlers there); on yes the task is cancelled, which abandons
// its request in flight, and the call returns nothing. Not for a thread of that runtime.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace control_plane {

namespace asio = boost::asio;

using Interrupted = std::function<bool()>;

inline constexpr std::chrono::milliseconds kCheckEvery{20};
// How long a cancelled task may take to wind down before it is dropped as it is.
inline constexpr std::chrono::milliseconds kWindDown{500};

template <class T>
std::optional<T> drive(asio::awaitable<T> task, const Interrupted& interrupted = {}) {
  using clock = std::chrono::steady_clock;
  // Declared so that the loop goes first: dropping a task that did not wind down destroys its
  // frame, which still refers to the cancellation signal and never reaches the completion.
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
  asio::cancellation_signal cancel;
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  asio::co_spawn(loop, std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T v) {
                   done = true;
                   if (e)
                     failure = e;
                   else
                     value.emplace(std::move(v));
                 }));
  auto next_check = clock::now() + kCheckEvery;
  while (!done) {
    loop.run_one_until(next_check);
    if (done || clock::now() < next_check) continue;
    next_check = clock::now() + kCheckEvery;
    if (interrupted && interrupted()) {
      cancel.emit(asio::cancellation_type::terminal);
      const auto give_up = clock::now() + kWindDown;
      while (!done && clock::now() < give_up) loop.run_one_until(give_up);
      return std::nullopt;
    }
  }
  if (failure) std::rethrow_exception(failure);
  return value;
}

}  // namespace control_plane
