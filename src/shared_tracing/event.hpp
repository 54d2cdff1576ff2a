// Structured log events: a level, a target (the emitting module's path, e.g. "nodra::client"),
// a fixed message and named fields, optionally inside spans entered on the emitting thread.
// Events go to the one process-wide subscriber; before one is installed they are dropped.
// Emitting is thread-safe and never throws.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shared_tracing {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// A field value. `Text` is written quoted and escaped (a string's debug form); `Display` is
// written bare (a value's display form, e.g. an error text or an address).
struct Text {
  std::string value;
};
struct Display {
  std::string value;
};
using FieldValue = std::variant<Text, Display, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view name;
  FieldValue value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// A span as its subscriber sees it. Target and name are static texts like an event's; the field
// values are copied, so they may come from temporaries.
struct SpanData {
  Level level;
  std::string_view target;
  std::string_view name;
  std::vector<Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
  // Whether a span is recorded at all; an unrecorded span is invisible to events inside it.
  virtual bool span_enabled(const SpanData& span) const { return enabled(span.level, span.target); }
};

// Installs the process-wide subscriber; false when one is already installed.
bool set_global_default(std::shared_ptr<Subscriber> subscriber);

// Cheap check so callers can skip building fields for disabled events.
bool enabled(Level level, std::string_view target);

void emit(const Event& event);

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (!enabled(level, target)) return;
  emit(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

// The spans entered on the calling thread, root first.
std::span<const SpanData* const> current_spans() noexcept;

// Enters a span on the calling thread for the life of the object; events emitted on this thread
// meanwhile lie inside it. Spans nest strictly, so a Span never crosses a co_await or a thread.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  SpanData data_;
  bool entered_ = false;
};

inline Field text(std::string_view name, std::string_view value) {
  return {name, Text{std::string(value)}};
}
inline Field display(std::string_view name, std::string_view value) {
  return {name, Display{std::string(value)}};
}

namespace testing {

// Replaces the subscriber for the life of the scope (tests only; not for concurrent scopes).
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

}  // namespace testing
}  // namespace shared_tracing
