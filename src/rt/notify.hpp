// Notifications. `Notify` keeps at most one pending permit: a signal given while nobody waits
// is kept for the next wait, a signal given to a waiter goes to exactly one. `Latch` stays set
// once set: every wait, earlier or later, completes. Both may be waited on from Asio or, with a
// deadline, from a plain thread. Thread-safe; shared by handle (copies refer to one state).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/wait.hpp"

namespace rt {

namespace detail {

struct NotifyState : WaitState {
  bool permit = false;
};

struct LatchState : WaitState {
  std::atomic<bool> set{false};
  std::vector<std::function<void()>> callbacks;
};

}  // namespace detail

class Notify {
 public:
  Notify() : s_(std::make_shared<detail::NotifyState>()) {}

  // Wakes one waiter, or keeps the permit for the next wait when nobody waits.
  void notify_one() {
    std::unique_ptr<detail::WaitOp> op;
    {
      std::lock_guard lock(s_->mu);
      op = s_->take_one();
      if (!op) s_->permit = true;
    }
    s_->cv.notify_one();
    if (op) op->fire({});
  }

  // Completes when a permit is taken (a kept one at once). A wait that loses a race after it
  // was handed the permit uses it up; race it only where that does not matter (a deadline).
  asio::awaitable<void> notified() { return notified_impl(s_); }

  // Blocks until a permit is taken or the deadline passes; false on time-out.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_until(lock, deadline, [&] { return s_->permit; })) return false;
    s_->permit = false;
    return true;
  }
  bool wait_for(std::chrono::steady_clock::duration d) {
    return wait_until(std::chrono::steady_clock::now() + d);
  }

 private:
  static asio::awaitable<void> notified_impl(std::shared_ptr<detail::NotifyState> s) {
    // Either a kept permit is taken here, or notify_one hands this wait its signal directly.
    co_await detail::async_wait(
        s,
        [raw = s.get()] {
          if (!raw->permit) return false;
          raw->permit = false;
          return true;
        },
        asio::use_awaitable);
  }

  std::shared_ptr<detail::NotifyState> s_;
};

class Latch {
 public:
  Latch() : s_(std::make_shared<detail::LatchState>()) {}

  // Sets the latch (again: nothing) and completes every wait.
  void set() {
    std::map<std::uint64_t, std::unique_ptr<detail::WaitOp>> ops;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(s_->mu);
      if (s_->set.load(std::memory_order_relaxed)) return;
      s_->set.store(true, std::memory_order_release);
      ops = s_->take_all();
      callbacks.swap(s_->callbacks);
    }
    s_->cv.notify_all();
    detail::fire_all(std::move(ops));
    for (auto& cb : callbacks) cb();
  }

  bool is_set() const { return s_->set.load(std::memory_order_acquire); }

  asio::awaitable<void> wait() { return wait_impl(s_); }

  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_until(lock, deadline,
                             [&] { return s_->set.load(std::memory_order_relaxed); });
  }
  bool wait_for(std::chrono::steady_clock::duration d) {
    return wait_until(std::chrono::steady_clock::now() + d);
  }

  // Runs `callback` once when the latch is set: on the setting thread, or here when already set.
  void on_set(std::function<void()> callback) {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->set.load(std::memory_order_relaxed)) {
        s_->callbacks.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

 private:
  static asio::awaitable<void> wait_impl(std::shared_ptr<detail::LatchState> s) {
    co_await detail::async_wait(
        s, [raw = s.get()] { return raw->set.load(std::memory_order_relaxed); },
        asio::use_awaitable);
  }

  std::shared_ptr<detail::LatchState> s_;
};

}  // namespace rt
