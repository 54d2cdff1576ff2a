// The console subscriber: an `EnvFilter` in front of a formatter that writes each enabled event
// as one line. The clock and the line sink are replaceable so tests can pin both. Thread-safe:
// each line is formatted privately and handed to the sink in one call.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "shared_tracing/event.hpp"
#include "shared_tracing/filter.hpp"

namespace shared_tracing {

using Clock = std::function<std::chrono::system_clock::time_point()>;
using LineSink = std::function<void(std::string_view line)>;

// Writes each line to standard output with one write (continuing after a partial one); a line
// that cannot be written is lost after a diagnostic on standard error.
LineSink stdout_sink();

class ConsoleSubscriber final : public Subscriber {
 public:
  struct Options {
    bool ansi = true;
    Clock clock;    // default: the system clock
    LineSink sink;  // default: stdout_sink()
  };

  ConsoleSubscriber(EnvFilter filter, Options options);

  bool enabled(Level level, std::string_view target) const override;
  void on_event(const Event& event) override;
  bool span_enabled(const SpanData& span) const override;

  const EnvFilter& filter() const { return filter_; }
  bool ansi() const { return options_.ansi; }

 private:
  EnvFilter filter_;
  Options options_;
};

}  // namespace shared_tracing
