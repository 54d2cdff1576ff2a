// The event filter built from a comma-separated directive text ("info,nodra::client=debug",
// "corvane_client[request{id=7}]=trace"). The most specific matching directive decides: longest
// target prefix first, then a span name, then the number of span fields; later wins a tie.
// Immutable once parsed; safe to query from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared_tracing/event.hpp"

namespace shared_tracing {

enum class LevelFilter : std::uint8_t { trace, debug, info, warn, error, off };

// Level names in either case: trace, debug, info, warn, error, off.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

struct FieldMatch {
  std::string name;
  std::optional<std::string> value;  // none: the field only has to be present

  friend bool operator==(const FieldMatch&, const FieldMatch&) = default;
};

struct Directive {
  std::optional<std::string> target;  // none: every target
  std::optional<std::string> span;    // the event must lie inside a span of this name
  std::vector<FieldMatch> fields;     // ... whose fields match these
  LevelFilter level = LevelFilter::trace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

// One directive, or the description of why it does not parse.
std::variant<Directive, std::string> parse_directive(std::string_view text);

struct DirectiveError {
  std::string directive;
  std::string description;
};

class EnvFilter {
 public:
  struct Parsed;

  // Splits at ",", skips empty pieces and collects the pieces that do not parse. When no piece
  // parses, the filter is the single directive `default_level` for every target.
  static Parsed parse(std::string_view text, LevelFilter default_level = LevelFilter::warn);

  bool enabled(Level level, std::string_view target, std::span<const SpanData* const> spans) const;
  // A span is recorded when the filter admits it or some directive names it.
  bool span_enabled(const SpanData& span, std::span<const SpanData* const> parents) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  std::optional<LevelFilter> most_verbose_;  // cheap early rejection
};

struct EnvFilter::Parsed {
  EnvFilter filter;
  std::vector<DirectiveError> errors;
};

}  // namespace shared_tracing
