// Hand-written number and string text layouts shared by the JSON writer, the debug text and
// the schema writer. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

// JSON number text of an f32 / f64: shortest round-trip digits, fixed form inside the
// exponent window (f32: -6..12, f64: -5..15), else d.ddde±X. Non-finite values are "null".
void append_json_f32(std::string& out, float v);
void append_json_f64(std::string& out, double v);

// Debug text of a float: fixed with at least one decimal when zero or 1e-4 <= |x| < 1e16,
// else d.ddde-X / d.dddeX (no plus sign). Non-finite: NaN, inf, -inf.
void append_debug_f32(std::string& out, float v);
void append_debug_f64(std::string& out, double v);

// A JSON string literal with the minimal escapes (\" \\ \b \t \n \f \r, \u00XX for other
// controls); everything else, U+007F and non-ASCII included, is copied as is.
void append_json_string(std::string& out, std::string_view s);

// A debug string literal: quotes, \" \\ \t \r \n \0 escapes, \u{hex} for other control and
// non-printable characters. Invalid UTF-8 bytes are shown as \u{fffd}.
void append_debug_string(std::string& out, std::string_view s);

void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);

}  // namespace wire
