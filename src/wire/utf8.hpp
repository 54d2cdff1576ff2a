// UTF-8 validation (strict: no overlong forms, surrogates or values above U+10FFFF).
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace wire {

bool is_valid_utf8(const char* data, std::size_t size) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept {
  return is_valid_utf8(s.data(), s.size());
}

}  // namespace wire
