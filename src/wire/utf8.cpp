#include "wire/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace wire {

bool is_valid_utf8(const char* data, std::size_t size) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(data);
  const auto end = p + size;
  while (p < end) {
    // ASCII fast path, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[1] >= 0xA0) return false;  // surrogate
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
        return false;
      if (c == 0xF0 && p[1] < 0x90) return false;   // overlong
      if (c == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

template <class Unit>
void decode_valid(std::string_view in, std::string& out) {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const auto end = p + in.size();
  char* o = out.data();
  while (p < end) {
    std::uint32_t c = *p;
    if (c < 0x80) {
      ++p;
    } else if (c < 0xE0) {
      c = ((c & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (c < 0xF0) {
      c = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      p += 3;
    } else {
      c = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      p += 4;
    }
    const auto unit = static_cast<Unit>(c);
    std::memcpy(o, &unit, sizeof unit);
    o += sizeof unit;
  }
}

}  // namespace

Result<FixedWidthText, std::string> decode_utf8(std::string utf8) {
  if (!is_valid_utf8(utf8)) return unexpected(std::move(utf8));
  // The width follows from the lead bytes alone: C2-C3 start U+0080-U+00FF, C4-DF and E0-EF
  // the rest up to U+FFFF, F0-F4 the planes above.
  std::size_t length = 0;
  unsigned char widest = 0;
  for (const char ch : utf8) {
    const auto b = static_cast<unsigned char>(ch);
    length += (b & 0xC0) != 0x80;
    if (b > widest) widest = b;
  }
  FixedWidthText out;
  out.length = length;
  if (widest < 0x80) {
    out.units = std::move(utf8);
    return out;
  }
  out.ascii = false;
  out.width = widest >= 0xF0 ? 4 : widest >= 0xC4 ? 2 : 1;
  out.units.resize(length * out.width);
  switch (out.width) {
    case 1:
      decode_valid<std::uint8_t>(utf8, out.units);
      break;
    case 2:
      decode_valid<std::uint16_t>(utf8, out.units);
      break;
    default:
      decode_valid<std::uint32_t>(utf8, out.units);
      break;
  }
  return out;
}

}  // namespace wire
