// Small text helpers shared by the propagators: ASCII classes, trimming of optional white space
// and a strict UTF-8 decoder. Internal to shared_tracing; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace shared_tracing::detail {

inline bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

inline bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline char hex_digit(unsigned v) {
  return "0123456789abcdef"[v & 0xf];
}

// Length of the valid UTF-8 sequence at the start of `s` (and its code point); 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::uint32_t& cp);

// Copies `s`, replacing every ill-formed byte with U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace shared_tracing::detail
