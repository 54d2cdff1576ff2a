/*
 * Converts between bytes and Base64 text, three bytes to four symbols at a time, through one
 * alphabet and a reverse table derived from it at compile time. Decoding runs its checks in a
 * fixed order: foreign bytes, total length, position of the padding, then unused bits in the last
 * quad. The later steps index the text without further tests because the earlier ones have passed.
 */
#include "wire/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace wire {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbols map to 0 through 63, so this value cannot collide with one. "=" maps to it as well,
// which is why the decoder tests for "=" separately.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecode = make_decode_table();

std::string invalid_byte(std::string_view text, std::size_t offset) {
  return fmt::format("invalid Base64 byte 0x{:02X} at offset {}",
                     static_cast<unsigned char>(text[offset]), offset);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // At most two bytes are left. One byte fills two symbols and two bytes fill three, with zero
  // bits at the low end; "=" completes the quad.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Report a bad byte before a bad length: it is the more useful hint (a stray line break).
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kDecode[static_cast<unsigned char>(text[i])] == kInvalid && text[i] != '=') {
      return unexpected(invalid_byte(text, i));
    }
  }
  if (text.size() % 4 != 0) {
    return unexpected(
        fmt::format("invalid Base64 length {} (must be a multiple of 4)", text.size()));
  }

  std::size_t padding = 0;
  // The length is a non-zero multiple of 4 here, so reading the second-to-last character is in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;
  // Any "=" before the trailing run is misplaced. In "A===" padding counts as 2 and data_end is 2,
  // so the "=" at offset 1 is reported.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i < data_end)
      return unexpected(fmt::format("invalid Base64 padding at offset {}", i));
  }

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  // Takes only quads without padding; a padded last quad fails the bound and is handled below.
  for (; i + 4 <= data_end; i += 4) {
    const std::uint32_t v =
        (std::uint32_t{kDecode[static_cast<unsigned char>(text[i])]} << 18) |
        (std::uint32_t{kDecode[static_cast<unsigned char>(text[i + 1])]} << 12) |
        (std::uint32_t{kDecode[static_cast<unsigned char>(text[i + 2])]} << 6) |
        std::uint32_t{kDecode[static_cast<unsigned char>(text[i + 3])]};
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (padding == 0) return out;

  // The last quad holds 2 (one byte) or 3 (two bytes) symbols; the bits that no byte uses must
  // be zero, otherwise two different texts would decode to the same bytes.
  const auto sym = [&](std::size_t k) {
    return std::uint32_t{kDecode[static_cast<unsigned char>(text[i + k])]};
  };
  if (padding == 2) {
    // "QQ==" has symbols 16 and 16, so v is 0x410000 and the byte is 0x41. "QR==" has 17 second,
    // which leaves 0x1000 in the low 16 bits and is refused.
    const std::uint32_t v = (sym(0) << 18) | (sym(1) << 12);
    if ((v & 0xFFFF) != 0) {
      return unexpected(
          fmt::format("non-canonical Base64: unused bits set in the symbol at offset {}", i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
  } else {
    // Three symbols carry 18 bits for two bytes, so the low two bits of the third must be zero.
    // "QUI=" gives v = 0x414200, hence 0x41 and 0x42.
    const std::uint32_t v = (sym(0) << 18) | (sym(1) << 12) | (sym(2) << 6);
    if ((v & 0xFF) != 0) {
      return unexpected(
          fmt::format("non-canonical Base64: unused bits set in the symbol at offset {}", i + 2));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace wire
