// Waiting on several things at once. Tasks combine awaitables with the awaitable operators
// (`a || b` completes with the first and cancels the rest); these helpers add timers: a plain
// sleep, a deadline on one wait, and a periodic interval whose missed ticks fire at once, one
// after another, until it has caught up. Run the combining task on a strand: the operators
// cancel the losers from the winner's completion. A loser may still have completed, and its
// result is then dropped: race only waits that take nothing (readiness, timers, tokens), and
// take the value after the race.
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rt {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using steady_time = std::chrono::steady_clock::time_point;

inline asio::awaitable<void> sleep_until(steady_time deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  co_await sleep_until(std::chrono::steady_clock::now() + d);
}

// The task's value, or nothing when the deadline came first (the task is then cancelled).
// A deadline of time_point::max() means no deadline.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> task, steady_time deadline) {
  if (deadline == steady_time::max()) co_return co_await std::move(task);
  auto r = co_await (std::move(task) || sleep_until(deadline));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// A deadline `d` from now, saturating instead of overflowing (a huge period means none).
inline steady_time deadline_after(std::chrono::steady_clock::duration d) {
  const auto now = std::chrono::steady_clock::now();
  if (d >= steady_time::max() - now) return steady_time::max();
  return now + d;
}

// Ticks every period; the first tick is immediate. A tick that is late does not shift the
// schedule: the missed ones come at once until the interval has caught up.
class Interval {
 public:
  explicit Interval(std::chrono::steady_clock::duration period,
                    steady_time first = std::chrono::steady_clock::now())
      : period_(period), next_(first) {}

  // Waits for the next tick and uses it up.
  asio::awaitable<void> tick() {
    co_await due();
    consume();
  }

  // Completes when the next tick is due, without using it up: safe to race; the winner then
  // calls consume().
  asio::awaitable<void> due() {
    if (next_ > std::chrono::steady_clock::now()) co_await sleep_until(next_);
  }
  void consume() { next_ += period_; }

  std::chrono::steady_clock::duration period() const { return period_; }
  // When the next tick is due.
  steady_time next_due() const { return next_; }

 private:
  std::chrono::steady_clock::duration period_;
  steady_time next_;
};

}  // namespace rt
