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
#include <vector>

#include "wire/result.hpp"

namespace wire {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The decoded bytes, or a text describing the first fault found (with its offset).
Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace wire
