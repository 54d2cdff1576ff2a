/*
 * Turns the environment's token limit into a 32-bit number, taking the fallback both when the
 * variable is unset and when its text fails to parse.
 */
#include "ostrelin_shared/constants/constants.hpp"

#include <cstdlib>
#include <limits>

namespace ostrelin_shared::constants {

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so `value` is at most 4294967295 before the next step and
    // 4294967295 * 10 + 9 still fits 64 bits.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t default_max_tokens_in_inf_batch() {
  const char* text = std::getenv("DEFAULT_MAX_TOKENS_IN_INF_BATCH");
  if (!text) return kFallbackMaxTokensInInfBatch;
  return parse_decimal_u32(text).value_or(kFallbackMaxTokensInInfBatch);
}

}  // namespace ostrelin_shared::constants
