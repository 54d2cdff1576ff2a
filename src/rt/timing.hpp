// The transport's periods in one place, with the defaults it must use, so tests can shorten them;
// and the monotonic clock that stamps missing sequence numbers, replaceable by a test clock.
// Plain values; `FakeClock` is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace rt {

using namespace std::chrono_literals;

struct Timing {
  std::chrono::steady_clock::duration retry = 2s;      // pause after a failed connection attempt
  std::chrono::steady_clock::duration ping = 5s;       // ping period when none is configured
  std::chrono::steady_clock::duration silence = 60s;   // no message at all: the peer is gone
  std::chrono::steady_clock::duration close = 32s;     // wait for the peer's answer to a close
  std::chrono::steady_clock::duration missing = 120s;  // longest a sequence number may stay missing
  std::chrono::steady_clock::duration missing_check = 5s;  // between checks of that age
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// The process's monotonic clock, shared. Never destroyed: a runtime thread may still read it
// while the process's static destructors run.
inline std::shared_ptr<const Clock> steady_clock() {
  static const auto* clock =
      new std::shared_ptr<const Clock>(std::make_shared<const SteadyClock>());
  return *clock;
}

// A clock that only moves when told to.
class FakeClock final : public Clock {
 public:
  time_point now() const override {
    return time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }
  void advance(std::chrono::steady_clock::duration d) { ticks_ += d.count(); }

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1))
          .count()};
};

}  // namespace rt
