// One-shot channel: one value from one sender to one receiver. The receiver awaits it from
// Asio, polls it, waits for it with a deadline from a plain thread, or registers a completion
// callback (run once, on the thread that completes the channel, or at once when already
// complete) so a foreign event loop can be woken without running its code on the sender's
// thread. A sender dropped without a value reports "closed". Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/channel.hpp"
#include "rt/wait.hpp"

namespace rt {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState : WaitState {
  std::optional<T> value;
  bool sender_done = false;  // a value was sent or the sender is gone
  bool receiver_alive = true;
  std::function<void()> callback;

  // Completes the channel: wakes every kind of waiter. Called with `mu` held; returns the work
  // to do after unlocking.
  struct Wake {
    std::unique_ptr<WaitOp> op;
    std::function<void()> callback;
  };
  Wake complete_locked() {
    sender_done = true;
    return {take_one(), std::exchange(callback, nullptr)};
  }
};

template <class T>
void run_wake(OneshotState<T>& s, typename OneshotState<T>::Wake w) {
  s.cv.notify_all();
  if (w.op) w.op->fire({});
  if (w.callback) w.callback();
}

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value. When the receiver is gone the value is left as it was and false returned.
  bool send(T&& value) {
    if (!s_) return false;
    auto s = s_;
    typename detail::OneshotState<T>::Wake wake;
    {
      std::lock_guard lock(s->mu);
      if (!s->receiver_alive) return false;
      s->value.emplace(std::move(value));
      wake = s->complete_locked();
    }
    s_.reset();
    detail::run_wake(*s, std::move(wake));
    return true;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    typename detail::OneshotState<T>::Wake wake;
    {
      std::lock_guard lock(s->mu);
      wake = s->complete_locked();
    }
    detail::run_wake(*s, std::move(wake));
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or nothing when the sender went away without one (or it was already taken).
  // Do not race it against other waits; race `ready()` and then `try_recv` (see Receiver).
  asio::awaitable<std::optional<T>> recv() { return recv_impl(s_); }

  // Completes once the channel is complete (value sent or sender gone); takes nothing.
  asio::awaitable<void> ready() { return ready_impl(s_); }

  // True once a value was sent or the sender is gone.
  bool is_complete() const {
    std::lock_guard lock(s_->mu);
    return s_->sender_done;
  }

  // Takes the value if it is there. After completion, nothing means "closed".
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    return take_locked(*s_);
  }

  // Blocks the calling thread (never a runtime worker) until completion or the deadline.
  WaitStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_until(lock, deadline, [&] { return s_->sender_done; }))
      return WaitStatus::timed_out;
    out = take_locked(*s_);
    return out ? WaitStatus::ready : WaitStatus::closed;
  }
  WaitStatus recv_for(std::chrono::steady_clock::duration d, std::optional<T>& out) {
    return recv_until(std::chrono::steady_clock::now() + d, out);
  }

  // Runs `callback` once when the channel completes: on the completing thread, or here at once
  // if it already has. It must not block; it should only schedule the real wake-up (then call
  // try_recv there). Replaces a callback registered earlier that has not run.
  void on_complete(std::function<void()> callback) {
    if (!on_later_completion(callback)) callback();
  }
  // Keeps `callback` to run on the completing thread and answers true, or answers false (and
  // keeps nothing) when the channel has completed already: the caller then goes on itself,
  // under whatever lock it holds.
  bool on_later_completion(std::function<void()>& callback) {
    std::lock_guard lock(s_->mu);
    if (s_->sender_done) return false;
    s_->callback = std::move(callback);
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

  static std::optional<T> take_locked(detail::OneshotState<T>& s) {
    if (!s.value) return std::nullopt;
    std::optional<T> v = std::move(s.value);
    s.value.reset();
    return v;
  }

  static asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<detail::OneshotState<T>> s) {
    co_await ready_impl(s);
    std::lock_guard lock(s->mu);
    co_return take_locked(*s);
  }

  static asio::awaitable<void> ready_impl(std::shared_ptr<detail::OneshotState<T>> s) {
    co_await detail::async_wait(
        s, [raw = s.get()] { return raw->sender_done; }, asio::use_awaitable);
  }

  void release() {
    if (!s_) return;
    std::optional<T> dropped;
    std::function<void()> callback;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped = std::move(s_->value);
      s_->value.reset();
      callback = std::move(s_->callback);
      s_->callback = nullptr;
    }
    s_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace rt
