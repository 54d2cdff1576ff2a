// Spawn defaults that come from the environment. Reads the environment on every call; safe
// from any thread as long as nothing changes the environment meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrelin_shared::constants {

inline constexpr std::uint32_t kFallbackMaxTokensInInfBatch = 4096;

// DEFAULT_MAX_TOKENS_IN_INF_BATCH as a decimal u32 (an optional leading "+", digits, leading
// zeros allowed); 4096 when unset or not such a number. 0 is a valid value.
std::uint32_t default_max_tokens_in_inf_batch();

// The parsing rule alone: none for anything but an optional "+" and 1+ digits within u32.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace ostrelin_shared::constants
