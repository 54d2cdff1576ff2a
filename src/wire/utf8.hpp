// UTF-8 validation (strict: no overlong forms, surrogates or values above U+10FFFF), encoding
// of one code point, and decoding into fixed-width code points. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/result.hpp"

namespace wire {

bool is_valid_utf8(const char* data, std::size_t size) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept {
  return is_valid_utf8(s.data(), s.size());
}

// Appends the UTF-8 form of `cp`; a value that is no Unicode scalar value (a surrogate, or past
// U+10FFFF) is written as U+FFFD, so the text stays valid.
void append_utf8(std::string& out, char32_t cp);

// Text as code points of one width, the narrowest that holds its largest: 1 byte (ASCII, or
// up to U+00FF), 2 (up to U+FFFF) or 4, in native byte order; what a host that keeps its strings
// that way (CPython) copies in one piece, so the decoding can happen on another thread first.
struct FixedWidthText {
  std::uint8_t width = 1;
  bool ascii = true;
  std::size_t length = 0;  // code points
  std::string units;       // length * width bytes
};

// The text back, untouched, when it is not valid UTF-8. ASCII text is kept as it is, without a
// copy.
Result<FixedWidthText, std::string> decode_utf8(std::string utf8);

}  // namespace wire
