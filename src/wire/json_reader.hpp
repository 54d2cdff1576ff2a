// A JSON pull reader over text, with the positions and exact messages the message readers
// report. The generic record/enumeration readers (codec.hpp) drive it token by token, so no
// tree is built. One reader per text; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/error.hpp"

namespace wire {

struct JsonNumber {
  enum Kind : unsigned char { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // Describes the number as the readers' messages do: "integer `5`", "floating point `1.5`".
  std::string describe() const;
};

class JsonReader {
 public:
  static constexpr int kMaxDepth = 128;

  // tree_mode: the text is the rendering of an already parsed value; errors then carry no
  // position, and surplus record elements report an invalid length instead of trailing text.
  explicit JsonReader(std::string_view text, bool tree_mode = false)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), tree_(tree_mode) {}

  // Next non-whitespace byte, or -1 at the end; consumes only whitespace.
  int peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  void advance() { ++p_; }
  bool tree_mode() const { return tree_; }

  // Reads a string token (the next byte must be '"').
  bool read_string(std::string& out);
  // Reads a number token (the next byte must start a number).
  bool read_number(JsonNumber& out);
  // Reads the literal null/true/false whose first byte is next.
  bool read_literal(std::string_view word);
  // Skips one whole value, checking its syntax and depth.
  bool skip_value();
  // After the top-level value: only whitespace may follow.
  bool finish();

  bool enter();  // depth accounting for '[' and '{'
  void leave() { --depth_; }

  // Consumes `c` (after whitespace) or fails with `message` at the peeked byte.
  bool expect(char c, const char* message);
  // Between members/elements: consumes ',' and returns 1, or sees the closer and returns 0
  // (without consuming it), or fails and returns -1.
  int next_member(char closer, const char* message);

  // Fails with "invalid type: <found>, expected <expected>", consuming a scalar found value.
  bool invalid_type(std::string_view expected);
  // Fails with a message at the position after the last consumed byte.
  bool fail(std::string message);
  // Fails with a message at the position of the next byte.
  bool fail_at_next(std::string message);
  // Fails with the syntax error for an unexpected byte/end where a value should start.
  bool fail_expected_value();

  bool failed() const { return failed_; }
  DecodeError take_error() { return std::move(error_); }
  const DecodeError& error() const { return error_; }

 private:
  Position position_of(const char* at) const;
  bool parse_escape(std::string& out);

  const char* p_;
  const char* begin_;
  const char* end_;
  bool tree_;
  bool failed_ = false;
  int depth_ = 0;
  DecodeError error_;
};

}  // namespace wire
