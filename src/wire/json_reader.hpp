// A JSON pull reader over text, with the positions and exact messages the message readers
// report. The generic record/enumeration readers (codec.hpp) drive it token by token, so no
// tree is built. It also walks an already parsed value token by token, so a value read from
// a tree is never rendered back to text. One reader per input; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/error.hpp"

namespace boost::json {
class value;
}

namespace wire {

struct JsonNumber {
  enum Kind : unsigned char { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // Describes the number as the readers' messages do: "integer `5`", "floating point `1.5`".
  std::string describe() const;
};

class JsonReader;

// What an object reader does with each member: `key` runs right after the key was read (before
// the colon), `value` must read the member's value.
class MemberSink {
 public:
  virtual bool key(JsonReader&, const std::string&) { return true; }
  virtual bool value(JsonReader& r, const std::string& key) = 0;

 protected:
  ~MemberSink() = default;
};

class JsonReader {
 public:
  static constexpr int kMaxDepth = 128;

  // tree_mode: the text is the rendering of an already parsed value; errors then carry no
  // position, and surplus record elements report an invalid length instead of trailing text.
  explicit JsonReader(std::string_view text, bool tree_mode = false)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), tree_(tree_mode) {}
  // Reads a parsed value as if it were its own compact text, with tree-mode errors.
  explicit JsonReader(const boost::json::value& tree);

  // Next non-whitespace byte, or -1 at the end; consumes only whitespace. Over a tree: the
  // byte its text would have next.
  int peek() {
    if (walk_) return walk_peek();
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  void advance() {
    if (walk_) {
      walk_advance();
    } else {
      ++p_;
    }
  }
  bool tree_mode() const { return tree_; }

  // Reads a string token (the next byte must be '"').
  bool read_string(std::string& out);
  // Reads a number token (the next byte must start a number).
  bool read_number(JsonNumber& out);
  // Reads the literal null/true/false whose first byte is next.
  bool read_literal(std::string_view word);
  // Skips one whole value, checking its syntax and depth.
  bool skip_value();
  // Reads an object whose '{' is next, member by member; the key check, the colon, the
  // separators and their faults are the same for every object reader.
  bool read_members(MemberSink& sink);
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

  // Walking a parsed value: where the walk stands in each open array or object.
  struct Level {
    const boost::json::value* container;
    std::size_t index;
    std::size_t size;
  };
  enum class At : unsigned char { value, key, colon, after, close, end };
  int walk_peek() const;
  void walk_advance();
  void walk_value_done() { at_ = levels_.empty() ? At::end : At::after; }
  bool walk_read_string(std::string& out);
  bool walk_read_number(JsonNumber& out);

  const char* p_;
  const char* begin_;
  const char* end_;
  bool tree_;
  bool failed_ = false;
  int depth_ = 0;
  DecodeError error_;
  bool walk_ = false;
  At at_ = At::end;
  const boost::json::value* current_ = nullptr;  // the value next, when at_ == At::value
  std::vector<Level> levels_;
};

}  // namespace wire
