// Shortened debug texts for long message fields: token lists, float lists and prompts, so a
// diagnostic about a large command stays one readable line. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrelin_shared::utils {

// Up to 10 items whole; from 11 on, the first five, ", ...", the last five and " (len=N)".
std::string format_int_vec(std::span<const std::uint32_t> items);

// As format_int_vec, each item with exactly three decimals (0.500).
std::string format_float_vec(std::span<const float> items);

// format_float_vec without the length suffix (the text of a FloatArray record).
std::string format_float_vec_unsuffixed(std::span<const float> items);

// The longest prefix of at most `limit` bytes ending on a character boundary, then
// "... (N chars)" with N the whole length in bytes, when the text is longer than `limit`.
std::string truncate_string(std::string_view text, std::size_t limit);

}  // namespace ostrelin_shared::utils
