// The retry wrapper every retried operation runs its attempts through: exponential back-off
// without jitter (first delay as given, doubling, capped), transient failures only, one WARN
// event per retry, the sleep on the driving runtime's timer. Each call starts a new sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrali_client/error.hpp"
#include "kestrali_http_client/http.hpp"
#include "wire/result.hpp"
#include "wire/types.hpp"

namespace kestrali_client {

namespace asio = boost::asio;

// A value or a KestraliError. Default-constructible (a default value) because Asio's co_spawn,
// and so rt::block_on, needs a value to stand in when a task throws.
template <class T>
struct KResult : wire::Result<T, KestraliError> {
  using Base = wire::Result<T, KestraliError>;
  using Base::Base;
  KResult() : Base(T{}) {}
  KResult(Base b) : Base(std::move(b)) {}  // NOLINT: implicit on purpose
};

struct RetryPolicy {
  wire::Duration initial_delay{1, 0};
  wire::Duration max_delay{30, 0};
  std::uint32_t max_retries = 5;
};

// The delays of one call: initial_delay, then each previous one doubled (in single-precision
// seconds, saturating) while below max_delay, capped at max_delay; at most max_retries of them.
class Backoff {
 public:
  explicit Backoff(const RetryPolicy& policy) : policy_(policy) {}
  std::optional<wire::Duration> next();

 private:
  RetryPolicy policy_;
  std::uint32_t taken_ = 0;
  std::optional<wire::Duration> previous_;
};

// Logs "Transient HTTP error, retrying" with error_kind and retry_in.
void warn_retry(const KestraliError& error, const wire::Duration& delay);
std::chrono::nanoseconds to_chrono(const wire::Duration& d);

// `factory()` returns a fresh asio::awaitable<KResult<T>> per attempt. (The pragma: GCC 12
// mistakes the sized delete of Asio's coroutine frames for a mismatch.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T, class Factory>
asio::awaitable<KResult<T>> retry(const std::optional<RetryPolicy>& policy, Factory factory) {
  if (!policy) co_return co_await factory();
  Backoff backoff(*policy);
  for (;;) {
    KResult<T> outcome = co_await factory();
    if (outcome || !outcome.error().is_retryable()) co_return outcome;
    const auto delay = backoff.next();
    if (!delay) co_return outcome;
    warn_retry(outcome.error(), *delay);
    asio::steady_timer timer(co_await asio::this_coro::executor, to_chrono(*delay));
    co_await timer.async_wait(asio::use_awaitable);
  }
}
#pragma GCC diagnostic pop

// Sleeps on the calling thread for `d`, asking `interrupted` every kInterruptCheckEvery; false
// when it said to give up.
bool pause(std::chrono::nanoseconds d, const kestrali_http_client::Interrupted& interrupted);

// The same schedule on the calling thread: `attempt()` returns std::optional<KResult<T>>, empty
// when the caller gave up, and so is the result; the back-off waits are `pause`s.
template <class T, class Attempt>
std::optional<KResult<T>> retry_blocking(const std::optional<RetryPolicy>& policy,
                                         const kestrali_http_client::Interrupted& interrupted,
                                         Attempt attempt) {
  if (!policy) return attempt();
  Backoff backoff(*policy);
  for (;;) {
    std::optional<KResult<T>> outcome = attempt();
    if (!outcome || *outcome || !outcome->error().is_retryable()) return outcome;
    const auto delay = backoff.next();
    if (!delay) return outcome;
    warn_retry(outcome->error(), *delay);
    if (!pause(to_chrono(*delay), interrupted)) return std::nullopt;
  }
}

}  // namespace kestrali_client
