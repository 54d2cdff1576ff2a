/*
 * Decodes UTF-8 one code point at a time; the copying function calls the decoder in a loop and
 * advances by the length it returns.
 */
#include "shared_tracing/text_util.hpp"

namespace shared_tracing::detail {

std::size_t decode_utf8(std::string_view s, std::uint32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t len;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Bit patterns alone are not enough: C0 80 is well-formed but decodes to 0, below the two-byte
  // minimum of 0x80, so it is refused as overlong.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(s, cp);
    if (len == 0) {
      // Only one byte is skipped after a fault, so a valid sequence right behind it survives.
      out += "\xEF\xBF\xBD";
      len = 1;
    } else {
      out.append(s.data(), len);
    }
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace shared_tracing::detail
