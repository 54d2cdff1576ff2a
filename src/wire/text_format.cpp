/*
 * Appends numbers and strings to a caller's string in two notations, JSON and a debug form. A
 * finite, non-zero float is first split into shortest round-trip digits and a decimal exponent;
 * the rule of the chosen notation then picks the fixed or the scientific printer. JSON strings are
 * scanned byte by byte, while debug strings are decoded from UTF-8 so that escaping works on code
 * points. Existing contents of the output are kept, and no mutable state is shared between calls.
 */
#include "wire/text_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace wire {
namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero value:
// value = 0.d1d2...dn * 10^(exp+1), i.e. d1.d2...dn * 10^exp.
struct Decimal {
  // Not null-terminated, so always read together with len. A double needs at most 17 digits to
  // round-trip.
  char digits[32];
  int len = 0;
  int exp = 0;
  bool negative = false;
};

template <class F>
Decimal decompose(F v) {
  Decimal d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.len++] = *p;
  // Scientific output can carry trailing zeros only for exact powers; strip them.
  while (d.len > 1 && d.digits[d.len - 1] == '0') --d.len;
  ++p;  // 'e'
  int sign = 1;
  if (*p == '-') {
    sign = -1;
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  d.exp = sign * e;
  return d;
}

// The point falls after digit exp + 1. Digits 12345 with exp 3 give 1234.5; digit 1 with exp 2 is
// padded to 100.0, where ".0" keeps it looking like a float; digits 12 with exp -4 give 0.00012.
void append_fixed(std::string& out, const Decimal& d) {
  if (d.negative) out.push_back('-');
  const int n = d.len;
  const int e = d.exp;
  if (e >= 0) {
    if (n - 1 <= e) {
      out.append(d.digits, n);
      out.append(static_cast<std::size_t>(e - (n - 1)), '0');
      out.append(".0");
    } else {
      out.append(d.digits, e + 1);
      out.push_back('.');
      out.append(d.digits + e + 1, n - e - 1);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(d.digits, n);
  }
}

void append_scientific(std::string& out, const Decimal& d, bool plus_sign) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.len > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.len - 1);
  }
  out.push_back('e');
  if (d.exp < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  append_uint(out, static_cast<std::uint64_t>(d.exp < 0 ? -d.exp : d.exp));
}

// lo and hi are inclusive bounds on the decimal exponent, not on the value. With -5 and 15, 1e15
// prints as 1000000000000000.0 and 1e16 as 1e+16.
template <class F>
void append_json_float(std::string& out, F v, int lo, int hi) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  Decimal d = decompose(v);
  if (d.exp >= lo && d.exp <= hi) {
    append_fixed(out, d);
  } else {
    append_scientific(out, d, true);
  }
}

template <class F>
void append_debug_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  // Zero lies below the fixed range tested further down and would print as 0e0; signbit is needed
  // because -0.0 compares equal to 0.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  Decimal d = decompose(v);
  const F a = std::fabs(v);
  // The bounds are converted to F so that a float 1e-4 equals its bound. Compared as a double it
  // would be slightly smaller and turn scientific.
  if (a >= F(1e-4) && a < F(1e16)) {
    append_fixed(out, d);
  } else {
    append_scientific(out, d, false);
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_json_f32(std::string& out, float v) {
  append_json_float(out, v, -6, 12);
}
void append_json_f64(std::string& out, double v) {
  append_json_float(out, v, -5, 15);
}
void append_debug_f32(std::string& out, float v) {
  append_debug_float(out, v);
}
void append_debug_f64(std::string& out, double v) {
  append_debug_float(out, v);
}

void append_uint(std::string& out, std::uint64_t v) {
  // The longest 64-bit values take 20 characters, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // Start of the bytes not yet copied. Plain stretches are appended in one piece when an escape or
  // the end is reached.
  const char* run = p;
  for (; p < end; ++p) {
    // Unsigned, so that bytes from 0x80 up pass through unchanged instead of comparing as negative
    // and looking like controls.
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, p);
  out.push_back('"');
}

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid sequence.
int decode_utf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  // Reads a byte at once, so p must be before end.
  const unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end is invalid.
  if (end - p < n) return 0;
  for (int i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values beyond Unicode and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Characters a debug text escapes besides the named ones: controls, and the
// non-printable format and separator characters people would not see.
bool is_unprintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
  switch (cp) {
    case 0xAD:
    case 0x061C:
    case 0x180E:
    case 0x200B:
    case 0x200C:
    case 0x200D:
    case 0x200E:
    case 0x200F:
    case 0x2028:
    case 0x2029:
    case 0x202A:
    case 0x202B:
    case 0x202C:
    case 0x202D:
    case 0x202E:
    case 0x2060:
    case 0x2066:
    case 0x2067:
    case 0x2068:
    case 0x2069:
    case 0xFEFF:
      return true;
    default:
      return false;
  }
}

void append_unicode_escape(std::string& out, char32_t cp) {
  out.append("\\u{");
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 15];
    cp >>= 4;
  } while (cp);
  while (n) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto end = p + s.size();
  while (p < end) {
    char32_t cp;
    int n = decode_utf8(p, end, cp);
    if (n == 0) {
      // An invalid byte is replaced singly and decoding resumes at the next one, so a truncated E2
      // 82 yields two escapes.
      append_unicode_escape(out, 0xFFFD);
      ++p;
      continue;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      case 0:
        out.append("\\0");
        break;
      default:
        if (is_unprintable(cp)) {
          append_unicode_escape(out, cp);
        } else {
          out.append(reinterpret_cast<const char*>(p), n);
        }
    }
    p += n;
  }
  out.push_back('"');
}

}  // namespace wire
