// Trace-context propagation over text maps (HTTP headers): the context that travels (a span
// context and baggage), carriers, the W3C Trace Context and W3C Baggage propagators, a composite,
// and the one process-wide propagator that outgoing HTTP requests are injected with.
// Propagators are immutable and thread-safe; the current context is per thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared_tracing::propagation {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// The "tracestate" list: vendor key/value pairs, most recent first.
struct TraceState {
  std::vector<std::pair<std::string, std::string>> entries;

  // None when the header breaks the W3C rules (then the whole header is discarded).
  static std::optional<TraceState> parse(std::string_view header);
  std::string header() const;

  friend bool operator==(const TraceState&, const TraceState&) = default;
};

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t trace_flags = 0;  // bit 0: sampled
  bool remote = false;
  TraceState trace_state;

  // Neither id is all zeros.
  bool valid() const;
  bool sampled() const { return (trace_flags & 0x01) != 0; }

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

struct BaggageEntry {
  std::string name;
  std::string value;
  std::string metadata;  // the member's properties as written after its first ";", if any

  friend bool operator==(const BaggageEntry&, const BaggageEntry&) = default;
};

// Name/value pairs in insertion order; a name appears once (a later insert replaces the value).
class Baggage {
 public:
  void insert(std::string name, std::string value, std::string metadata = {});
  const BaggageEntry* find(std::string_view name) const;
  const std::vector<BaggageEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const Baggage&, const Baggage&) = default;

 private:
  std::vector<BaggageEntry> entries_;
};

struct Context {
  std::optional<SpanContext> span;
  Baggage baggage;

  // The context attached to the calling thread (empty unless a ContextGuard is alive).
  static const Context& current();

  friend bool operator==(const Context&, const Context&) = default;
};

// Makes a context the calling thread's current one for the life of the guard (strictly nested).
class ContextGuard {
 public:
  explicit ContextGuard(Context context);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  Context previous_;
};

class Injector {
 public:
  virtual ~Injector() = default;
  virtual void set(std::string_view key, std::string value) = 0;
};

class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual std::optional<std::string_view> get(std::string_view key) const = 0;
};

// Header names compare without regard to ASCII case; setting a name again replaces its value.
// Insertion order is kept, so requests carry their headers in a stable order.
class HeaderMap final : public Injector, public Extractor {
 public:
  void set(std::string_view key, std::string value) override;
  std::optional<std::string_view> get(std::string_view key) const override;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void inject(const Context& context, Injector& carrier) const = 0;
  // Returns `base` with what the carrier holds merged in; malformed headers are ignored.
  virtual Context extract(const Extractor& carrier, const Context& base) const = 0;
  // The header names this propagator reads and writes.
  virtual std::vector<std::string_view> fields() const = 0;
};

// "traceparent" and "tracestate"; writes nothing for a context without a valid span context.
class TraceContextPropagator final : public TextMapPropagator {
 public:
  void inject(const Context& context, Injector& carrier) const override;
  Context extract(const Extractor& carrier, const Context& base) const override;
  std::vector<std::string_view> fields() const override;
};

// "baggage"; writes nothing for empty baggage.
class BaggagePropagator final : public TextMapPropagator {
 public:
  void inject(const Context& context, Injector& carrier) const override;
  Context extract(const Extractor& carrier, const Context& base) const override;
  std::vector<std::string_view> fields() const override;
};

// Injects and extracts with each member in order; with no members it does nothing.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> members);
  void inject(const Context& context, Injector& carrier) const override;
  Context extract(const Extractor& carrier, const Context& base) const override;
  std::vector<std::string_view> fields() const override;
  const std::vector<std::shared_ptr<const TextMapPropagator>>& members() const { return members_; }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> members_;
};

// The composite that an `OTEL_PROPAGATORS` text selects: trace context when the text contains
// "tracecontext", then baggage when it contains "baggage" (substring tests, case-sensitive).
std::shared_ptr<const CompositePropagator> propagator_for(std::string_view otel_propagators);

// The process-wide propagator; an empty composite until one is installed.
void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator);
std::shared_ptr<const TextMapPropagator> text_map_propagator();

// Writes the calling thread's current context into `carrier` with the process-wide propagator.
void inject_current(Injector& carrier);

}  // namespace shared_tracing::propagation
