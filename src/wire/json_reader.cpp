#include "wire/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "wire/text_format.hpp"
#include "wire/utf8.hpp"

namespace wire {

std::string DecodeError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string JsonNumber::describe() const {
  std::string s;
  switch (kind) {
    case kUnsigned:
      s = "integer `";
      append_uint(s, u);
      break;
    case kSigned:
      s = "integer `";
      append_int(s, i);
      break;
    case kFloat:
      s = "floating point `";
      append_debug_f64(s, f);
      break;
  }
  s.push_back('`');
  return s;
}

Position JsonReader::position_of(const char* at) const {
  Position pos;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++pos.line;
      line_start = q + 1;
    }
  }
  pos.column = static_cast<std::uint32_t>(at - line_start);
  return pos;
}

bool JsonReader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  if (!tree_) error_.position = position_of(p_);
  return false;
}

bool JsonReader::fail_at_next(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  if (!tree_) error_.position = position_of(p_ < end_ ? p_ + 1 : end_);
  return false;
}

bool JsonReader::fail_expected_value() {
  if (peek() < 0) return fail("EOF while parsing a value");
  return fail_at_next("expected value");
}

bool JsonReader::enter() {
  if (++depth_ > kMaxDepth) return fail_at_next("recursion limit exceeded");
  return true;
}

bool JsonReader::expect(char c, const char* message) {
  int n = peek();
  if (n == c) {
    ++p_;
    return true;
  }
  if (n < 0) return fail(c == ':' ? "EOF while parsing an object" : "EOF while parsing a value");
  return fail_at_next(message);
}

int JsonReader::next_member(char closer, const char* message) {
  const char* eof = closer == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
  int n = peek();
  if (n == closer) return 0;
  if (n == ',') {
    ++p_;
    int m = peek();
    if (m == closer) return fail_at_next("trailing comma"), -1;
    if (m < 0) return fail(eof), -1;
    return 1;
  }
  if (n < 0) return fail(eof), -1;
  return fail_at_next(message), -1;
}

bool JsonReader::read_literal(std::string_view word) {
  ++p_;  // first byte already matched by the caller's peek
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (p_ >= end_) return fail("EOF while parsing a value");
    if (*p_++ != word[k]) return fail("expected ident");
  }
  return true;
}

bool JsonReader::read_number(JsonNumber& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
    if (p_ >= end_) return fail("EOF while parsing a value");
  }
  bool is_float = false, overflow = false;
  std::uint64_t mant = 0;
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_at_next("invalid number");
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const unsigned d = static_cast<unsigned>(*p_ - '0');
      if (mant > (UINT64_MAX - d) / 10) overflow = true;
      mant = mant * 10 + d;
      ++p_;
    }
  } else {
    return fail_at_next("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ >= end_) return fail("EOF while parsing a value");
    if (*p_ < '0' || *p_ > '9') return fail_at_next("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return fail("EOF while parsing a value");
    if (*p_ < '0' || *p_ > '9') return fail_at_next("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = JsonNumber::kUnsigned;
      out.u = mant;
      return true;
    }
    if (mant <= (std::uint64_t{1} << 63)) {
      out.kind = JsonNumber::kSigned;
      out.i = mant == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mant);
      return true;
    }
  }
  double f = 0;
  auto r = std::from_chars(start, p_, f);
  if (r.ec == std::errc::result_out_of_range && !std::isfinite(f))
    return fail("number out of range");
  if (r.ec == std::errc::result_out_of_range) f = 0.0;  // underflow reads as zero
  if (std::isinf(f)) return fail("number out of range");
  out.kind = JsonNumber::kFloat;
  out.f = f;
  return true;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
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

}  // namespace

bool JsonReader::parse_escape(std::string& out) {
  if (p_ >= end_) return fail("EOF while parsing a string");
  const char c = *p_++;
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  auto hex4 = [&](char32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ >= end_) return fail("EOF while parsing a string");
      int d = hex_digit(*p_++);
      if (d < 0) return fail("invalid escape");
      v = v << 4 | static_cast<char32_t>(d);
    }
    return true;
  };
  char32_t cp;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
      if (p_ >= end_) return fail("EOF while parsing a string");
      return fail("lone leading surrogate in hex escape");
    }
    p_ += 2;
    char32_t lo;
    if (!hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

bool JsonReader::read_string(std::string& out) {
  ++p_;  // opening quote
  out.clear();
  for (;;) {
    const char* run = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p_;
    }
    if (!is_valid_utf8(run, static_cast<std::size_t>(p_ - run))) {
      return fail("invalid unicode code point");
    }
    out.append(run, p_);
    if (p_ >= end_) return fail("EOF while parsing a string");
    const char c = *p_++;
    if (c == '"') return true;
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool JsonReader::skip_value() {
  std::string scratch;
  JsonNumber num;
  switch (peek()) {
    case 'n':
      return read_literal("null");
    case 't':
      return read_literal("true");
    case 'f':
      return read_literal("false");
    case '"':
      return read_string(scratch);
    case '[': {
      if (!enter()) return false;
      ++p_;
      if (peek() != ']') {
        for (;;) {
          if (!skip_value()) return false;
          int m = next_member(']', "expected `,` or `]`");
          if (m < 0) return false;
          if (m == 0) break;
        }
      }
      ++p_;
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++p_;
      int n = peek();
      if (n != '}') {
        for (;;) {
          n = peek();
          if (n < 0) return fail("EOF while parsing an object");
          if (n != '"') return fail_at_next("key must be a string");
          if (!read_string(scratch)) return false;
          if (!expect(':', "expected `:`")) return false;
          if (!skip_value()) return false;
          int m = next_member('}', "expected `,` or `}`");
          if (m < 0) return false;
          if (m == 0) break;
        }
      }
      ++p_;
      leave();
      return true;
    }
    default: {
      int n = peek();
      if (n == '-' || (n >= '0' && n <= '9')) return read_number(num);
      return fail_expected_value();
    }
  }
}

bool JsonReader::finish() {
  if (peek() >= 0) return fail_at_next("trailing characters");
  return true;
}

bool JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  int n = peek();
  switch (n) {
    case 'n':
      if (!read_literal("null")) return false;
      found = "null";
      break;
    case 't':
      if (!read_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal("false")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      found = "string ";
      append_debug_string(found, s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (n == '-' || (n >= '0' && n <= '9')) {
        JsonNumber num;
        if (!read_number(num)) return false;
        found = num.describe();
        break;
      }
      return fail_expected_value();
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

}  // namespace wire
