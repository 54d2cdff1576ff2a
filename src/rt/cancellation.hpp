// Cancellation: a token shared by its copies, cancelled once and for all; tasks await it or poll
// it. `DropGuard` cancels its token when it goes away unless disarmed first. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/notify.hpp"

namespace rt {

class CancellationToken {
 public:
  CancellationToken() = default;

  void cancel() { latch_.set(); }
  bool is_cancelled() const { return latch_.is_set(); }
  // Completes once the token is cancelled (at once if it already is).
  asio::awaitable<void> cancelled() { return latch_.wait(); }
  bool wait_for(std::chrono::steady_clock::duration d) { return latch_.wait_for(d); }
  // Runs `callback` once on cancellation (at once if already cancelled).
  void on_cancel(std::function<void()> callback) { latch_.on_set(std::move(callback)); }

 private:
  Latch latch_;
};

class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
  DropGuard(DropGuard&& o) noexcept : token_(std::exchange(o.token_, std::nullopt)) {}
  DropGuard& operator=(DropGuard&& o) noexcept {
    if (this != &o) {
      fire();
      token_ = std::exchange(o.token_, std::nullopt);
    }
    return *this;
  }
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() { fire(); }

  // Takes the token out; the guard then does nothing.
  std::optional<CancellationToken> disarm() { return std::exchange(token_, std::nullopt); }

 private:
  void fire() {
    if (token_) std::exchange(token_, std::nullopt)->cancel();
  }
  std::optional<CancellationToken> token_;
};

}  // namespace rt
