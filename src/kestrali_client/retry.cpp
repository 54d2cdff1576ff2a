/*
 * Computes the back-off delays and carries out the blocking wait between attempts. Backoff::next
 * keeps the previous delay and doubles it through float seconds, to_chrono turns the result into a
 * clamped chrono value, and pause sleeps it off in slices so that an interrupt is noticed.
 */
#include "kestrali_client/retry.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "shared_tracing/event.hpp"
#include "wire/codec.hpp"

namespace kestrali_client {
namespace {

constexpr wire::Duration kMaxDuration{UINT64_MAX, 999'999'999};

bool less(const wire::Duration& a, const wire::Duration& b) {
  return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos;
}

float to_f32_secs(const wire::Duration& d) {
  return static_cast<float>(static_cast<double>(d.secs) + d.nanos / 1e9);
}

// Expects a non-negative input; infinity, NaN and anything from 2^64 seconds up saturate to
// kMaxDuration.
wire::Duration from_f32_secs(float secs) {
  if (!std::isfinite(secs) || static_cast<long double>(secs) >= 18446744073709551616.0L)
    return kMaxDuration;
  const long double v = secs;
  const long double whole = std::floor(v);
  wire::Duration d{static_cast<std::uint64_t>(whole),
                   static_cast<std::uint32_t>(std::nearbyint((v - whole) * 1e9L))};
  if (d.nanos >= 1'000'000'000u) {
    d.secs += 1;
    d.nanos -= 1'000'000'000u;
  }
  return d;
}

}  // namespace

std::optional<wire::Duration> Backoff::next() {
  if (taken_ >= policy_.max_retries) return std::nullopt;
  ++taken_;
  wire::Duration d;
  // The first delay skips the cap: 40 s under a 30 s cap waits 40 s once, then 30 s. The default
  // policy gives 1, 2, 4, 8 and 16 s, then nothing.
  if (!previous_) {
    d = policy_.initial_delay;
  } else {
    d = *previous_;
    if (less(d, policy_.max_delay)) d = from_f32_secs(to_f32_secs(d) * 2.0f);
    if (less(policy_.max_delay, d)) d = policy_.max_delay;
  }
  previous_ = d;
  return d;
}

void warn_retry(const KestraliError& error, const wire::Duration& delay) {
  constexpr std::string_view kTarget = "kestrali_client";
  if (!shared_tracing::enabled(shared_tracing::Level::warn, kTarget)) return;
  shared_tracing::event(shared_tracing::Level::warn, kTarget, "Transient HTTP error, retrying",
                        {shared_tracing::text("error_kind", error.retryable_summary()),
                         shared_tracing::display("retry_in", wire::debug_text(delay))});
}

std::chrono::nanoseconds to_chrono(const wire::Duration& d) {
  // Far beyond any real wait; keeps the conversion in range.
  constexpr std::uint64_t kMaxSecs = 1'000'000'000;
  const std::uint64_t secs = std::min(d.secs, kMaxSecs);
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(d.nanos);
}

bool pause(std::chrono::nanoseconds d, const kestrali_http_client::Interrupted& interrupted) {
  using clock = std::chrono::steady_clock;
  // A fixed deadline keeps the slices from adding up their overshoot. A zero or negative wait
  // returns true without asking interrupted.
  const auto until = clock::now() + d;
  for (;;) {
    const auto now = clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<clock::duration>(until - now, kestrali_http_client::kInterruptCheckEvery));
    if (interrupted && interrupted()) return false;
  }
}

}  // namespace kestrali_client
