// The compact binary encoding's primitives: LEB128 varints, zigzag, little-endian f32,
// length-prefixed strings, option tags. Not self-describing: the generic codec (codec.hpp)
// drives these in declaration order. One reader per buffer; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "wire/error.hpp"
#include "wire/types.hpp"
#include "wire/utf8.hpp"

namespace wire {

inline void put_varint(Bytes& out, std::uint64_t v) {
  std::uint8_t buf[10];
  int n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(v);
  out.insert(out.end(), buf, buf + n);
}

// Writes the varint at p (room for 10 bytes needed); returns the byte after it.
inline std::uint8_t* put_varint_raw(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::uint32_t zigzag32(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
inline std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}
inline std::int32_t unzigzag32(std::uint32_t v) {
  return static_cast<std::int32_t>(v >> 1) ^ -static_cast<std::int32_t>(v & 1);
}

inline void put_f32(Bytes& out, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                             static_cast<std::uint8_t>(bits >> 16),
                             static_cast<std::uint8_t>(bits >> 24)};
  out.insert(out.end(), b, b + 4);
}

inline void put_bytes(Bytes& out, const void* data, std::size_t n) {
  put_varint(out, n);
  auto p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

class CompactReader {
 public:
  // Same bound as the JSON reader's: records, sequences, maps, pairs and enumerations with a
  // payload each take a level, so anything the JSON reader accepts fits, and a peer cannot
  // recurse the reader off the end of its stack.
  static constexpr int kMaxDepth = 128;

  CompactReader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* cursor() const { return p_; }
  void skip(std::size_t n) { p_ += n; }

  bool fail(const char* text) {
    if (!failed_) {
      failed_ = true;
      error_ = text;
    }
    return false;
  }
  bool failed() const { return failed_; }
  DecodeError take_error() { return DecodeError{error_, std::nullopt}; }

  bool byte(std::uint8_t& b) {
    if (p_ >= end_) return fail(compact_errors::kEndOfBuffer);
    b = *p_++;
    return true;
  }

  bool varint64(std::uint64_t& v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return fail(compact_errors::kEndOfBuffer);
      const std::uint8_t b = *p_++;
      if (i == 9 && b > 0x01) return fail(compact_errors::kBadVarint);
      r |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        v = r;
        return true;
      }
    }
    return fail(compact_errors::kBadVarint);
  }

  bool varint32(std::uint32_t& v) {
    std::uint32_t r = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ >= end_) return fail(compact_errors::kEndOfBuffer);
      const std::uint8_t b = *p_++;
      if (i == 4 && b > 0x0F) return fail(compact_errors::kBadVarint);
      r |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        v = r;
        return true;
      }
    }
    return fail(compact_errors::kBadVarint);
  }

  bool enter() {
    if (++depth_ > kMaxDepth) return fail(compact_errors::kDepthLimit);
    return true;
  }
  void leave() { --depth_; }

  bool boolean(bool& v) {
    std::uint8_t b;
    if (!byte(b)) return false;
    if (b > 1) return fail(compact_errors::kBadBool);
    v = b == 1;
    return true;
  }

  bool option_tag(bool& present) {
    std::uint8_t b;
    if (!byte(b)) return false;
    if (b > 1) return fail(compact_errors::kBadOptionTag);
    present = b == 1;
    return true;
  }

  bool f32(float& f) {
    if (remaining() < 4) return fail(compact_errors::kEndOfBuffer);
    const std::uint32_t bits =
        static_cast<std::uint32_t>(p_[0]) | static_cast<std::uint32_t>(p_[1]) << 8 |
        static_cast<std::uint32_t>(p_[2]) << 16 | static_cast<std::uint32_t>(p_[3]) << 24;
    std::memcpy(&f, &bits, 4);
    p_ += 4;
    return true;
  }

  // A length prefix that must not exceed the bytes left.
  bool length(std::size_t& n) {
    std::uint64_t v;
    if (!varint64(v)) return false;
    if (v > remaining()) return fail(compact_errors::kEndOfBuffer);
    n = static_cast<std::size_t>(v);
    return true;
  }

  // An element count. Each element takes at least `min_element_size` bytes, so a count the
  // remaining bytes cannot hold fails before anything is allocated.
  bool count(std::size_t& n, std::size_t min_element_size) {
    std::uint64_t v;
    if (!varint64(v)) return false;
    if (min_element_size > 0 && v > remaining() / min_element_size)
      return fail(compact_errors::kEndOfBuffer);
    n = static_cast<std::size_t>(v);
    return true;
  }

  bool string(std::string& s) {
    std::size_t n;
    if (!length(n)) return false;
    if (!is_valid_utf8(reinterpret_cast<const char*>(p_), n)) return fail(compact_errors::kBadUtf8);
    s.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool failed_ = false;
  int depth_ = 0;
  const char* error_ = "";
};

}  // namespace wire
