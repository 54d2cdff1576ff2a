// Running coroutines on a runtime from a test thread and waiting for them with a deadline.
// co_spawn wants a default-constructible value, so results travel wrapped in an optional.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"

namespace ostrelin_shared::client::testing {

inline constexpr std::chrono::seconds kDeadline{20};

template <class T>
rt::JoinHandle<std::optional<T>> start(rt::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return rt::spawn(runtime.executor(), wrapped(std::move(task)));
}

template <class T>
T join(rt::JoinHandle<std::optional<T>>& handle,
       std::chrono::steady_clock::duration deadline = kDeadline) {
  std::optional<rt::Joined<std::optional<T>>> joined;
  if (handle.recv_for(deadline, joined) != rt::WaitStatus::ready)
    throw std::runtime_error("the task did not end in time");
  if (!joined->ok()) throw std::runtime_error(std::get<1>(joined->outcome).description);
  return std::move(*std::get<0>(joined->outcome));
}

// True once the task has ended.
template <class T>
bool finished(rt::JoinHandle<std::optional<T>>& handle) {
  return handle.is_complete();
}

}  // namespace ostrelin_shared::client::testing
