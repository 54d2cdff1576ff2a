// Text forms used in log lines: field values (text quoted and escaped, everything else bare),
// the RFC 3339 UTC time stamp with microseconds, and the complete console line.
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "shared_tracing/event.hpp"

namespace shared_tracing {

// Appends `s` in double quotes; quotes, backslashes, control characters and bytes that are
// not UTF-8 are escaped, so a line stays one line whatever the text holds.
void append_quoted(std::string& out, std::string_view s);

// A field value as written in a line: `Text` quoted, the rest bare.
void append_value(std::string& out, const FieldValue& value);

// The unquoted text of a value, as span field qualifiers of a filter compare it.
std::string display_text(const FieldValue& value);

// "2026-01-02T03:04:05.123456Z"; earlier instants are floored to the microsecond.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point t);

// One complete console line, ending in a line feed:
// time stamp, level (width 5), enclosing spans, "target: ", message, " name=value" fields.
void format_line(std::string& out, const Event& event, std::span<const SpanData* const> spans,
                 std::chrono::system_clock::time_point t, bool ansi);

}  // namespace shared_tracing
