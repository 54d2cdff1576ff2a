/*
 * Walks the input once, copying well-formed UTF-8 and replacing the rest. The lead byte decides
 * how many continuation bytes must follow and narrows the range of the first one.
 */
#include "kestrali_http_client/text.hpp"

#include <algorithm>

namespace kestrali_http_client {

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The narrowed bounds shut out overlong forms (E0, F0), surrogates (ED) and code points above
    // U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // The longest valid prefix of a sequence becomes one replacement character.
    std::size_t k = 1;
    bool ok = need > 0;
    for (; ok && k <= need; ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      const unsigned char c = byte(i + k);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out.append("\xEF\xBF\xBD");
      // k counts the bytes accepted, so the offending byte is examined again: E2 82 41 stops at k
      // = 2 and 41 survives as "A".
      i += std::max<std::size_t>(k, 1);
    }
  }
  return out;
}

}  // namespace kestrali_http_client
