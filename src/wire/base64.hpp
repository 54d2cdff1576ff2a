// Base64 with the standard alphabet ("+", "/") and "=" padding.
// The decoder is strict: no whitespace, canonical padding only, no stray bits in the last
// symbol, so every accepted text has exactly one decoding and one encoding.
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wire {

std::string base64_encode(std::span<const std::uint8_t> bytes);

struct Base64Error {
  std::string message;
};

// The decoded bytes, or the first fault found (its text names the offset).
std::variant<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace wire
