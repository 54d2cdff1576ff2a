/*
 * Hands out JSON tokens one at a time from either of two sources: raw text between begin_ and
 * end_, or an already parsed value stepped through by a small state machine. In both cases the
 * caller peeks at the next byte and then calls the reader that fits it, so the same calling code
 * serves both. Arrays and objects follow a fixed order: enter, advance past the opener, the
 * elements with next_member between them, advance past the closer, leave. A failing call returns
 * false, or -1 from next_member, and the first failure is kept in error_ while later ones are
 * dropped.
 */
#include "wire/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <boost/json/value.hpp>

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
  // The first failure wins, so a caller that unwinds through several failing layers cannot replace
  // the precise message with a vaguer one. The constant false result lets callers write the
  // failure and the return as one statement.
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  // A reader walking a value has null text pointers, and its constructor sets tree_ too, so no
  // position is computed there.
  if (!tree_) error_.position = position_of(p_);
  return false;
}

bool JsonReader::fail_at_next(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  // One past the next byte gives that byte's own column, since position_of counts the bytes before
  // its argument. At the end of input the pointer is held at end_. Whitespace must already have
  // been skipped by a peek, or the position would name a blank.
  if (!tree_) error_.position = position_of(p_ < end_ ? p_ + 1 : end_);
  return false;
}

bool JsonReader::fail_expected_value() {
  // A negative peek means that only whitespace was left, which is reported as a premature end and
  // not as a wrong byte.
  if (peek() < 0) return fail("EOF while parsing a value");
  return fail_at_next("expected value");
}

bool JsonReader::enter() {
  // The count rises before the test, so 128 open containers pass and the 129th fails. A failed
  // call leaves depth_ raised; leave() belongs only to the successful path.
  if (++depth_ > kMaxDepth) return fail_at_next("recursion limit exceeded");
  return true;
}

bool JsonReader::expect(char c, const char* message) {
  int n = peek();
  if (n == c) {
    advance();
    return true;
  }
  // Only object members are followed by a colon, so waiting for one tells that the input ended
  // inside an object.
  if (n < 0) return fail(c == ':' ? "EOF while parsing an object" : "EOF while parsing a value");
  return fail_at_next(message);
}

int JsonReader::next_member(char closer, const char* message) {
  const char* eof = closer == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
  int n = peek();
  // The closer stays unread, so the caller must still advance past it and call leave().
  if (n == closer) return 0;
  if (n == ',') {
    advance();
    // Looking past the comma catches a closer there: the text [1,] fails with "trailing comma" at
    // column 4. When walking a value, the advance above has already moved to the next element or
    // key.
    int m = peek();
    if (m == closer) return fail_at_next("trailing comma"), -1;
    if (m < 0) return fail(eof), -1;
    return 1;
  }
  if (n < 0) return fail(eof), -1;
  return fail_at_next(message), -1;
}

bool JsonReader::read_literal(std::string_view word) {
  // The word is not compared here, because walk_peek derived its first byte from the value's kind.
  // That includes a double that is not finite, which is read as null.
  if (walk_) {
    walk_value_done();
    return true;
  }
  ++p_;  // first byte already matched by the caller's peek
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (p_ >= end_) return fail("EOF while parsing a value");
    // The byte is consumed even when it does not match, so the reported column is that of the
    // wrong byte: nulx fails at column 4.
    if (*p_++ != word[k]) return fail("expected ident");
  }
  return true;
}

// Checks the number grammar by hand, then picks the narrowest exact form: unsigned without a minus
// sign, signed with one, so -0 becomes a signed zero. A fraction, an exponent or an integer too
// large for 64 bits goes to a double instead. The grammar check matters because std::from_chars
// alone would accept leading zeros such as 01.
bool JsonReader::read_number(JsonNumber& out) {
  if (walk_) return walk_read_number(out);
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
      // Tested before the multiplication, which would wrap. 18446744073709551615 still fits, since
      // its last digit 5 allows a prefix up to 1844674407370955161; ending in 6 the allowed prefix
      // is one lower and the flag is set. A wrapped mant is not used afterwards.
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
    // The negative range reaches one further than the positive one. The magnitude 2^63 has no
    // positive int64 to negate, so INT64_MIN is assigned directly; anything beyond it falls
    // through to the double.
    if (mant <= (std::uint64_t{1} << 63)) {
      out.kind = JsonNumber::kSigned;
      out.i = mant == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mant);
      return true;
    }
  }
  double f = 0;
  // Converts the original characters from `start`, sign included, because mant holds neither
  // fraction nor exponent and may have wrapped.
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

}  // namespace

// Expects p_ just after the backslash and appends the decoded character to `out`. Each byte is
// consumed before it is judged, so an error position lies just after the offending byte.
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
  // Reads exactly four hex digits, shifting in four bits for each, so 00e9 gives 0xE9.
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
  // A trailing surrogate has meaning only after a leading one, so meeting it first is an error.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed at once by another u escape. Running out of input right
    // here is reported as an unfinished string, anything else as a lone surrogate.
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
      if (p_ >= end_) return fail("EOF while parsing a string");
      return fail("lone leading surrogate in hex escape");
    }
    p_ += 2;
    char32_t lo;
    if (!hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
    // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200, which is
    // 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

// Copies the plain stretches between escapes in one go and decodes only the escapes singly. `out`
// is overwritten, but after a failure it may hold a partial string.
bool JsonReader::read_string(std::string& out) {
  if (walk_) return walk_read_string(out);
  ++p_;  // opening quote
  out.clear();
  for (;;) {
    const char* run = p_;
    while (p_ < end_) {
      // Plain char may be signed, and bytes from 0x80 up would then compare as below 0x20 and look
      // like control characters.
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p_;
    }
    // Checking each run by itself is enough: a run ends only at an ASCII byte or at the end of
    // input, and neither can fall inside a well-formed multibyte sequence. Because this comes
    // before the end test, a cut-off sequence is reported as bad unicode.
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

namespace {

// Nesting of a parsed value in arrays and objects, counted no further than `limit`.
int nesting(const boost::json::value& v, int limit) {
  // Stops the recursion on very deep values; the result never exceeds the limit. A scalar counts
  // 0, an empty array 1 and [[1]] counts 2.
  if (limit <= 0) return 0;
  int inner = 0;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) inner = std::max(inner, nesting(e, limit - 1));
  } else if (const auto* o = v.if_object()) {
    for (const auto& m : *o) inner = std::max(inner, nesting(m.value(), limit - 1));
  } else {
    return 0;
  }
  return 1 + inner;
}

// Routes skipped objects through read_members, so their keys, colons and commas are checked like
// those of objects that are kept.
struct SkipMembers final : MemberSink {
  bool value(JsonReader& r, const std::string&) override { return r.skip_value(); }
};

}  // namespace

bool JsonReader::skip_value() {
  if (walk_) {
    if (at_ != At::value) return fail_expected_value();
    // The limit is one more than the depth still free, just enough to notice an excess. At depth_
    // 126 the limit is 3: a value nested twice gives 128 and passes, one nested three times or
    // more gives 129 and fails.
    if (depth_ + nesting(*current_, kMaxDepth + 1 - depth_) > kMaxDepth)
      return fail("recursion limit exceeded");
    walk_value_done();
    return true;
  }
  // The text is decoded and thrown away, so bad escapes and bad UTF-8 are reported even in values
  // nobody uses.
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
      SkipMembers skip;
      return read_members(skip);
    }
    default: {
      int n = peek();
      if (n == '-' || (n >= '0' && n <= '9')) return read_number(num);
      return fail_expected_value();
    }
  }
}

// Drives one object: key, sink.key, colon, sink.value, separator. The sink must consume the
// member's whole value, or the separator check meets the wrong token. A false from the sink ends
// the read at once, without leave().
bool JsonReader::read_members(MemberSink& sink) {
  if (!enter()) return false;
  advance();
  if (peek() != '}') {
    // One buffer serves all members, so a sink that keeps a key beyond its call must copy it.
    std::string key;
    for (;;) {
      const int c = peek();
      if (c < 0) return fail("EOF while parsing an object");
      if (c != '"') return fail_at_next("key must be a string");
      if (!read_string(key)) return false;
      if (!sink.key(*this, key)) return false;
      if (!expect(':', "expected `:`")) return false;
      if (!sink.value(*this, key)) return false;
      const int m = next_member('}', "expected `,` or `}`");
      if (m < 0) return false;
      if (m == 0) break;
    }
  }
  advance();
  leave();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Walking a parsed value

JsonReader::JsonReader(const boost::json::value& tree)
    : p_(nullptr),
      begin_(nullptr),
      end_(nullptr),
      tree_(true),
      walk_(true),
      at_(At::value),
      current_(&tree) {}

// Answers from the state alone and changes nothing. A '0' stands for any number without a minus
// sign, since callers test only for a minus or some digit; negative zero yields '-' through its
// sign bit.
int JsonReader::walk_peek() const {
  auto closer = [&] { return levels_.back().container->is_object() ? '}' : ']'; };
  switch (at_) {
    case At::value: {
      const auto& v = *current_;
      switch (v.kind()) {
        case boost::json::kind::null:
          return 'n';
        case boost::json::kind::bool_:
          return v.get_bool() ? 't' : 'f';
        case boost::json::kind::int64:
          return v.get_int64() < 0 ? '-' : '0';
        case boost::json::kind::uint64:
          return '0';
        case boost::json::kind::double_:
          // Its text: "null" when not finite.
          if (!std::isfinite(v.get_double())) return 'n';
          return std::signbit(v.get_double()) ? '-' : '0';
        case boost::json::kind::string:
          return '"';
        case boost::json::kind::array:
          return '[';
        case boost::json::kind::object:
          return '{';
      }
      return -1;
    }
    case At::key:
      return '"';
    case At::colon:
      return ':';
    case At::after: {
      const Level& l = levels_.back();
      // A comma exists only while a further element remains; after the last one the closer comes
      // next.
      return l.index + 1 < l.size ? ',' : closer();
    }
    case At::close:
      return closer();
    case At::end:
      return -1;
  }
  return -1;
}

// Consumes one punctuation mark. Scalars and keys stay put here, because their own read functions
// move the state. For [7] the states run value, value, after, end: the opener pushes a level,
// reading 7 leads to after, and the closer pops the level.
void JsonReader::walk_advance() {
  switch (at_) {
    case At::value: {
      const auto& v = *current_;
      const bool object = v.is_object();
      const std::size_t size = object         ? v.get_object().size()
                               : v.is_array() ? v.get_array().size()
                                              : 0;
      if (!object && !v.is_array()) return;
      levels_.push_back({current_, 0, size});
      if (size == 0) {
        // An empty container has no element to stand on, so it gets a state whose only token is
        // the closer.
        at_ = At::close;
      } else if (object) {
        at_ = At::key;
      } else {
        at_ = At::value;
        current_ = &v.get_array()[0];
      }
      return;
    }
    case At::colon: {
      const Level& l = levels_.back();
      current_ = &l.container->get_object().begin()[l.index].value();
      at_ = At::value;
      return;
    }
    case At::after: {
      Level& l = levels_.back();
      if (l.index + 1 < l.size) {
        ++l.index;
        if (l.container->is_object()) {
          at_ = At::key;
        } else {
          at_ = At::value;
          current_ = &l.container->get_array()[l.index];
        }
        return;
      }
      // The level has to go before walk_value_done, which looks at levels_ to decide whether an
      // enclosing container continues or the walk is over.
      levels_.pop_back();
      walk_value_done();
      return;
    }
    case At::close:
      levels_.pop_back();
      walk_value_done();
      return;
    case At::key:
    case At::end:
      return;
  }
}

bool JsonReader::walk_read_string(std::string& out) {
  std::string_view s;
  if (at_ == At::key) {
    const Level& l = levels_.back();
    s = l.container->get_object().begin()[l.index].key();
    at_ = At::colon;
  } else {
    const auto& str = current_->get_string();
    s = std::string_view(str.data(), str.size());
    walk_value_done();
  }
  // Strings set by code can hold arbitrary bytes, so they get the same check as text.
  if (!is_valid_utf8(s.data(), s.size())) return fail("invalid unicode code point");
  out.assign(s.data(), s.size());
  return true;
}

bool JsonReader::walk_read_number(JsonNumber& out) {
  const auto& v = *current_;
  if (v.is_int64()) {
    // Non-negative integers are reported as unsigned, matching what read_number gives for the same
    // digits in text.
    if (v.get_int64() >= 0) {
      out.kind = JsonNumber::kUnsigned;
      out.u = static_cast<std::uint64_t>(v.get_int64());
    } else {
      out.kind = JsonNumber::kSigned;
      out.i = v.get_int64();
    }
  } else if (v.is_uint64()) {
    out.kind = JsonNumber::kUnsigned;
    out.u = v.get_uint64();
  } else {
    out.kind = JsonNumber::kFloat;
    out.f = v.get_double();
  }
  walk_value_done();
  return true;
}

bool JsonReader::finish() {
  if (peek() >= 0) return fail_at_next("trailing characters");
  return true;
}

// A scalar is consumed first, so the position lies after it, while an array or object is left
// unread and the position lies before its bracket. A scalar that is itself malformed reports its
// syntax error instead, since its read fails first.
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
