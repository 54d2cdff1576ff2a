// The generic backends over descriptors: compact JSON writer, JSON pull reader, compact
// writer and reader, and debug text. Every type with a `wire::Codec<T>` gets all of them;
// described records and enumerations get theirs from their descriptor, hand-written leaves
// specialise `Codec<T>` themselves. All functions are pure and thread-safe.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "wire/compact.hpp"
#include "wire/describe.hpp"
#include "wire/error.hpp"
#include "wire/json_reader.hpp"
#include "wire/result.hpp"
#include "wire/text_format.hpp"
#include "wire/types.hpp"
#include "wire/uuid.hpp"

namespace wire {

// Writers append to a buffer and remember the first failure (only image fields can fail).
struct JsonWriter {
  // Borrowed, not owned: the writer appends after whatever the buffer already holds, so the string
  // must outlive the writer and earlier content stays in place.
  std::string& out;
  // Holds the pointer, not a copy of the text, so callers of fail() must pass something that lives
  // as long as the writer, such as a string literal. Null means no failure so far.
  const char* error = nullptr;
  void fail(const char* text) {
    // A later failure leaves the first text in place. Nothing is thrown and writing carries on, so
    // whoever made the writer has to look at `error` once the value is done.
    if (!error) error = text;
  }
};

// The counterpart of JsonWriter for bytes, with the same rules: borrowed buffer, first failure
// kept, and no stop at the failure itself.
struct CompactWriter {
  Bytes& out;
  const char* error = nullptr;
  void fail(const char* text) {
    if (!error) error = text;
  }
};

// The empty value (a frame body without content): JSON null, no compact bytes.
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

// The primary template is left undefined, so naming the codec of a type without one is a compile
// error, and the backend concepts below turn false for it. `Enable` exists for the enable_if
// specialisations that pick up described records and enumerations.
template <class T, class Enable = void>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Shared helpers

namespace detail {

// Records a failure of reading a whole array-form record: surplus elements.
inline bool surplus_elements(JsonReader& r, std::size_t read) {
  // Text and tree input are told apart because they report differently: text names the offending
  // byte, a parsed tree names the length of the array.
  if (!r.tree_mode()) {
    const int c = r.peek();
    // A negative peek means the input has ended, so this must be tested before the byte is
    // compared with anything.
    if (c < 0) return r.fail("EOF while parsing a list");
    if (c == ',') {
      // Reported at the byte after the comma, where the array's end was due.
      r.advance();
      // For a pair, `[1,2,]` gives "trailing comma" and `[1,2,3]` gives "trailing characters".
      return r.fail_at_next(r.peek() == ']' ? "trailing comma" : "trailing characters");
    }
    return r.fail_at_next("trailing characters");
  }
  // Count what is left so the length names the whole array.
  std::size_t total = read;
  // Each remaining element is skipped and counted. A pair read from the tree `[1,2,3,4]` comes in
  // with `read` 2, passes two commas and reports length 4. A fault while skipping is reported
  // instead of the length.
  while (r.peek() == ',') {
    r.advance();
    if (!r.skip_value()) return false;
    ++total;
  }
  return r.fail(fmt::format("invalid length {}, expected fewer elements in array", total));
}

// "1 element", "3 elements": the length part of an array-form record's expected text.
inline std::string elements(std::size_t n) {
  return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}

// The most a list reader reserves ahead on the strength of a declared count.
inline constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

// Smallest number of compact bytes a value of T can take (bounds element counts).
template <class T>
constexpr std::size_t compact_min_size() {
  // Vector reading passes this result to the reader's count check. Zero says that elements may
  // take no bytes at all, so the number of bytes left says nothing about how many elements are
  // plausible.
  if constexpr (std::is_same_v<T, Unit>) {
    return 0;
  } else if constexpr (Record<T>) {
    if constexpr (std::decay_t<decltype(descriptor<T>)>::size == 0) {
      return 0;
    } else {
      return 1;  // conservative: at least one byte for a non-empty record
    }
  } else {
    return 1;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Scalars

template <>
struct Codec<bool> {
  // Completes the "expected ..." part of error messages, so it is worded as a noun phrase. The
  // other codecs use theirs in the same way.
  static constexpr std::string_view expecting() { return "a boolean"; }
  static void write_json(JsonWriter& w, bool v) { w.out.append(v ? "true" : "false"); }
  static bool read_json(JsonReader& r, bool& v) {
    // One byte of lookahead picks the literal, and read_literal then checks the whole word.
    // Anything else is reported as a wrong type, not as bad syntax.
    switch (r.peek()) {
      case 't':
        // Assigned before the literal is verified, so a failed read can still have changed `v`.
        // Callers must not use a value whose read returned false; the entry points below discard
        // it.
        v = true;
        return r.read_literal("true");
      case 'f':
        v = false;
        return r.read_literal("false");
      default:
        return r.invalid_type(expecting());
    }
  }
  static void write_compact(CompactWriter& w, bool v) { w.out.push_back(v ? 1 : 0); }
  static bool read_compact(CompactReader& r, bool& v) { return r.boolean(v); }
  static void debug(std::string& out, bool v) { out.append(v ? "true" : "false"); }
};

namespace detail {

// T is the type held in memory, and Wide is the plain integer that sets the accepted JSON range
// and the choice of a 32-bit or 64-bit varint. They differ for usize and isize, which is why
// values are converted with `T(...)` after the range check on Wide.
template <class T, class Wide, bool kSigned, bool kRawByte>
struct IntCodec {
  static void write_json(JsonWriter& w, T v) {
    if constexpr (kSigned) {
      append_int(w.out, static_cast<std::int64_t>(v));
    } else {
      append_uint(w.out, static_cast<std::uint64_t>(v));
    }
  }
  // Takes the type's name as an argument because this base cannot see the `expecting()` of the
  // specialisation that derives from it.
  static bool read_json_named(JsonReader& r, T& v, std::string_view name) {
    const int c = r.peek();
    // Looking at the first byte before parsing lets a string or an object fail as "invalid type"
    // with the expected name, where read_number would only see a malformed number.
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(name);
    JsonNumber n;
    if (!r.read_number(n)) return false;
    // A number the reader classed as a float is refused whatever its value, so an integer field is
    // not silently rounded or truncated.
    if (n.kind == JsonNumber::kFloat) {
      return r.fail(fmt::format("invalid type: {}, expected {}", n.describe(), name));
    }
    if constexpr (kSigned) {
      // The limits come from Wide, not T, because std::numeric_limits has no useful answer for a T
      // that is not a plain integer.
      const Wide lo = static_cast<Wide>(std::numeric_limits<Wide>::min());
      const Wide hi = static_cast<Wide>(std::numeric_limits<Wide>::max());
      if (n.kind == JsonNumber::kUnsigned) {
        // `hi` is not negative, so the comparison in unsigned 64 bits is exact. For i32 the input
        // 2147483647 passes and 2147483648 is refused; casting first would have wrapped it to a
        // negative value.
        if (n.u > static_cast<std::uint64_t>(hi))
          return r.fail(fmt::format("invalid value: {}, expected {}", n.describe(), name));
        v = T(static_cast<Wide>(n.u));
      } else {
        // Checked before the narrowing cast for the same reason: -2147483649 does not fit an i32
        // and must fail here, not wrap to a positive number.
        if (n.i < lo || n.i > hi)
          return r.fail(fmt::format("invalid value: {}, expected {}", n.describe(), name));
        v = T(static_cast<Wide>(n.i));
      }
    } else {
      // Signed kind is refused outright, and only then is the size compared, so `n.u` is read just
      // when it is the member in use. For u8, 255 passes and 256 fails. For 64-bit types the size
      // comparison cannot be true, leaving the kind as the effective test.
      if (n.kind == JsonNumber::kSigned ||
          n.u > static_cast<std::uint64_t>(std::numeric_limits<Wide>::max()))
        return r.fail(fmt::format("invalid value: {}, expected {}", n.describe(), name));
      v = T(static_cast<Wide>(n.u));
    }
    return true;
  }
  static void write_compact(CompactWriter& w, T v) {
    // A raw byte takes one byte for its full range. As a varint, values from 128 up would take
    // two, so writer and reader must agree on this flag.
    if constexpr (kRawByte) {
      w.out.push_back(static_cast<std::uint8_t>(v));
    } else if constexpr (kSigned) {
      // Zigzag maps small negatives to small numbers (-1 to 1, 1 to 2, -2 to 3), so they stay
      // short as varints. Widening an i32 to 64 bits first does not change the result: its minimum
      // maps to 4294967295, which still fits the 32-bit varint that read_compact expects.
      put_varint(w.out, zigzag(static_cast<std::int64_t>(v)));
    } else {
      put_varint(w.out, static_cast<std::uint64_t>(v));
    }
  }
  static bool read_compact(CompactReader& r, T& v) {
    // The branches mirror write_compact: raw byte, then a varint of Wide's width, with zigzag
    // undone for signed types. Changing one side alone breaks data already encoded.
    if constexpr (kRawByte) {
      std::uint8_t b;
      if (!r.byte(b)) return false;
      v = T(b);
      return true;
    } else if constexpr (sizeof(Wide) == 4) {
      // Read with the 32-bit routine instead of reading 64 bits and narrowing, so the width limit
      // is applied by the reader and no cast here can drop high bits.
      std::uint32_t u;
      if (!r.varint32(u)) return false;
      if constexpr (kSigned) {
        v = T(unzigzag32(u));
      } else {
        v = T(u);
      }
      return true;
    } else {
      std::uint64_t u;
      if (!r.varint64(u)) return false;
      if constexpr (kSigned) {
        v = T(unzigzag(u));
      } else {
        v = T(u);
      }
      return true;
    }
  }
  static void debug(std::string& out, T v) {
    if constexpr (kSigned) {
      append_int(out, static_cast<std::int64_t>(v));
    } else {
      append_uint(out, static_cast<std::uint64_t>(v));
    }
  }
};

}  // namespace detail

// Defines a full specialisation for one integer type. The inherited operations come from IntCodec;
// only the name is added, once for `expecting()` and once bound into read_json, which gives the
// codec the usual two-argument signature.
#define WIRE_INT_CODEC(T, Wide, S, Raw, NAME)                                          \
  template <>                                                                          \
  struct Codec<T> : detail::IntCodec<T, Wide, S, Raw> {                                \
    static constexpr std::string_view expecting() { return NAME; }                     \
    static bool read_json(JsonReader& r, T& v) { return read_json_named(r, v, NAME); } \
  };
// Only u8 uses the raw byte form. usize and isize use 64-bit Wide types, so their varint form and
// accepted range are those of u64 and i64.
WIRE_INT_CODEC(std::uint8_t, std::uint8_t, false, true, "u8")
WIRE_INT_CODEC(std::uint32_t, std::uint32_t, false, false, "u32")
WIRE_INT_CODEC(std::uint64_t, std::uint64_t, false, false, "u64")
WIRE_INT_CODEC(usize, std::uint64_t, false, false, "usize")
WIRE_INT_CODEC(std::int32_t, std::int32_t, true, false, "i32")
WIRE_INT_CODEC(std::int64_t, std::int64_t, true, false, "i64")
WIRE_INT_CODEC(isize, std::int64_t, true, false, "isize")
#undef WIRE_INT_CODEC

template <>
struct Codec<float> {
  static constexpr std::string_view expecting() { return "f32"; }
  static void write_json(JsonWriter& w, float v) { append_json_f32(w.out, v); }
  static bool read_json(JsonReader& r, float& v) {
    const int c = r.peek();
    // The same first-byte test as for integers, so a quoted number is a wrong type and is not
    // converted.
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(expecting());
    JsonNumber n;
    if (!r.read_number(n)) return false;
    // Whole numbers are accepted as well as fractions, and the kind decides which member of the
    // number is valid to read. Conversion rounds to the nearest float: 16777217 becomes 16777216,
    // because a float carries 24 significant bits.
    v = n.kind == JsonNumber::kFloat    ? static_cast<float>(n.f)
        : n.kind == JsonNumber::kSigned ? static_cast<float>(n.i)
                                        : static_cast<float>(n.u);
    return true;
  }
  static void write_compact(CompactWriter& w, float v) { put_f32(w.out, v); }
  static bool read_compact(CompactReader& r, float& v) { return r.f32(v); }
  static void debug(std::string& out, float v) { append_debug_f32(out, v); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting() { return "a string"; }
  static void write_json(JsonWriter& w, const std::string& v) { append_json_string(w.out, v); }
  static bool read_json(JsonReader& r, std::string& v) {
    // Tested here so that a non-string gets a type error; read_string is then called with the
    // opening quote still unread.
    if (r.peek() != '"') return r.invalid_type(expecting());
    return r.read_string(v);
  }
  static void write_compact(CompactWriter& w, const std::string& v) {
    // Length first, then the raw bytes without escaping, so embedded quotes and zero bytes need no
    // special handling.
    put_bytes(w.out, v.data(), v.size());
  }
  static bool read_compact(CompactReader& r, std::string& v) { return r.string(v); }
  static void debug(std::string& out, const std::string& v) { append_debug_string(out, v); }
};

template <>
struct Codec<Unit> {
  static constexpr std::string_view expecting() { return "unit"; }
  static void write_json(JsonWriter& w, const Unit&) { w.out.append("null"); }
  static bool read_json(JsonReader& r, Unit&) {
    if (r.peek() != 'n') return r.invalid_type(expecting());
    return r.read_literal("null");
  }
  // Since nothing is written, read_compact consumes nothing and cannot fail. That is why
  // detail::compact_min_size reports zero for this type.
  static void write_compact(CompactWriter&, const Unit&) {}
  static bool read_compact(CompactReader&, Unit&) { return true; }
  static void debug(std::string& out, const Unit&) { out.append("()"); }
};

// ---------------------------------------------------------------------------------------------
// Containers

// Which backends a type has: some leaves are JSON only (control-plane records), and a
// container has a backend when its elements do.
template <class T>
concept JsonWritable = requires(JsonWriter& w, const T& v) {
  // Only the validity of the call is tested; nothing runs. The containers below put these concepts
  // on their own methods, so the answer carries outward: a vector of optionals is JsonWritable
  // exactly when the innermost type is.
  Codec<T>::write_json(w, v);
};
template <class T>
concept JsonReadable = requires(JsonReader& r, T& v) {
  Codec<T>::read_json(r, v);
};
template <class T>
concept CompactWritable = requires(CompactWriter& w, const T& v) {
  Codec<T>::write_compact(w, v);
};
template <class T>
concept CompactReadable = requires(CompactReader& r, T& v) {
  Codec<T>::read_compact(r, v);
};
template <class T>
concept Debuggable = requires(std::string& out, const T& v) {
  Codec<T>::debug(out, v);
};

// An absent value is `null` in JSON and a zero tag byte in compact form. Only the compact form
// keeps nested optionals apart: an engaged optional holding an empty one is written as `null` in
// JSON, which reads back as the outer one being empty.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting() { return Codec<T>::expecting(); }
  static void write_json(JsonWriter& w, const std::optional<T>& v) requires JsonWritable<T> {
    if (v) {
      Codec<T>::write_json(w, *v);
    } else {
      w.out.append("null");
    }
  }
  // `null` has to be caught before the inner codec sees it, and one byte is enough because no
  // other JSON value starts with `n`. Otherwise a default T is created and filled in place, so T
  // must be default constructible, and a failed read leaves the optional engaged with a partial
  // value.
  static bool read_json(JsonReader& r, std::optional<T>& v) requires JsonReadable<T> {
    if (r.peek() == 'n') {
      v.reset();
      return r.read_literal("null");
    }
    v.emplace();
    return Codec<T>::read_json(r, *v);
  }
  // One tag byte, followed by the value only if there is one. An optional u8 holding 7 becomes the
  // bytes 1, 7; an empty one is the single byte 0.
  static void write_compact(CompactWriter& w,
                            const std::optional<T>& v) requires CompactWritable<T> {
    w.out.push_back(v ? 1 : 0);
    if (v) Codec<T>::write_compact(w, *v);
  }
  static bool read_compact(CompactReader& r, std::optional<T>& v) requires CompactReadable<T> {
    bool present;
    if (!r.option_tag(present)) return false;
    if (!present) {
      // Reset explicitly, since the target may hold a value from before the read.
      v.reset();
      return true;
    }
    v.emplace();
    return Codec<T>::read_compact(r, *v);
  }
  static void debug(std::string& out, const std::optional<T>& v) requires Debuggable<T> {
    if (!v) {
      out.append("None");
      return;
    }
    out.append("Some(");
    Codec<T>::debug(out, *v);
    out.push_back(')');
  }
};

// Byte, u32 and float elements take bulk paths in some operations. These are shortcuts only: each
// must produce and accept the same layout as the element-by-element path.
template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting() { return "a sequence"; }

  static void write_json(JsonWriter& w, const std::vector<T>& v) requires JsonWritable<T> {
    w.out.push_back('[');
    if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint8_t>) {
      // Token lists are long: format straight into the buffer.
      const std::size_t base = w.out.size();
      // Eleven characters cover the longest element: ten digits for 4294967295 plus a comma. The
      // vector {7, 42} first gets 22 characters of room and then uses four of them, `7,42`.
      w.out.resize(base + v.size() * 11);
      char* p = w.out.data() + base;
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The separator goes before every element but the first, so no trailing comma has to be
        // removed.
        if (i) *p++ = ',';
        // The result's error code can be ignored because ten characters hold any 32-bit value. The
        // integer overload is used for std::uint8_t too, so 65 is written as digits, not as the
        // letter A.
        p = std::to_chars(p, p + 10, v[i]).ptr;
      }
      // Cuts off the unused part of the estimate. Without it the filler left by resize would end
      // up in the JSON text; the closing bracket must come after this.
      w.out.resize(static_cast<std::size_t>(p - w.out.data()));
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) w.out.push_back(',');
        Codec<T>::write_json(w, v[i]);
      }
    }
    w.out.push_back(']');
  }

  // Expects `[` and consumes the array through its closing `]`. enter() and leave() bracket one
  // nesting level; the error paths return without leave(), so a reader is not meant to be used
  // further after a false result.
  static bool read_json(JsonReader& r, std::vector<T>& v) requires JsonReadable<T> {
    if (r.peek() != '[') return r.invalid_type(expecting());
    if (!r.enter()) return false;
    r.advance();
    v.clear();
    if (r.peek() != ']') {
      for (;;) {
        // Gives truncated input a message about the list. Without this test the element's codec
        // would report the end of input as a wrong type.
        if (r.peek() < 0) return r.fail("EOF while parsing a list");
        // The element is created first and read in place, which avoids a move per element. On
        // failure the half-read element stays at the end of the vector.
        v.emplace_back();
        if (!Codec<T>::read_json(r, v.back())) return false;
        // A negative result is a failure already recorded, zero means the closing bracket was
        // reached, and a positive one means another element follows. The bracket itself stays
        // unread, so the advance() after the loop serves the empty array as well.
        const int m = r.next_member(']', "expected `,` or `]`");
        if (m < 0) return false;
        if (m == 0) break;
      }
    }
    r.advance();
    r.leave();
    return true;
  }

  static void write_compact(CompactWriter& w, const std::vector<T>& v) requires CompactWritable<T> {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      // Elements of a byte vector are raw bytes anyway, so the whole vector can go out as one
      // block behind its length.
      put_bytes(w.out, v.data(), v.size());
    } else if constexpr (std::is_same_v<T, float>) {
      // Count first, then four bytes per element copied straight from memory. The copy is only
      // correct where the host stores floats in the wire's byte order.
      put_varint(w.out, v.size());
      const std::size_t base = w.out.size();
      w.out.resize(base + v.size() * 4);
      // data() of an empty vector may be null, and memcpy requires valid pointers even for zero
      // bytes.
      if (!v.empty())
        std::memcpy(w.out.data() + base, v.data(), v.size() * 4);  // little-endian host
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      put_varint(w.out, v.size());
      const std::size_t base = w.out.size();
      // A varint carries seven bits per byte, so 32 bits need at most five bytes. put_varint_raw
      // writes without growing the buffer, which makes this room a precondition; the resize after
      // the loop trims what was not used.
      w.out.resize(base + v.size() * 5);
      std::uint8_t* p = w.out.data() + base;
      for (std::uint32_t x : v) p = put_varint_raw(p, x);
      w.out.resize(static_cast<std::size_t>(p - w.out.data()));
    } else {
      // Elements follow each other with no separators or lengths of their own, so the reader
      // depends on every element codec consuming exactly what it wrote.
      put_varint(w.out, v.size());
      for (const auto& x : v) Codec<T>::write_compact(w, x);
    }
  }

  static bool read_compact(CompactReader& r, std::vector<T>& v) requires CompactReadable<T> {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      // `cursor() + n` is used with no further check, so this relies on length() refusing a length
      // greater than the bytes left. The copy must come before skip(), which moves the cursor.
      std::size_t n;
      if (!r.length(n)) return false;
      v.assign(r.cursor(), r.cursor() + n);
      r.skip(n);
      return true;
    } else if constexpr (std::is_same_v<T, float>) {
      std::size_t n;
      // The second argument is the number of bytes each element needs, letting the reader refuse a
      // count the input cannot hold. That has to happen before resize, or a few bytes of input
      // could demand a huge allocation.
      if (!r.count(n, 4)) return false;
      v.resize(n);
      // Guarded for the same reason as in the writer: with no elements data() may be null.
      if (n) std::memcpy(v.data(), r.cursor(), n * 4);
      r.skip(n * 4);
      return true;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      std::size_t n;
      // Each varint takes at least one byte, so an accepted count is bounded by the input size and
      // resize() takes at most four bytes of memory per byte left.
      if (!r.count(n, 1)) return false;
      v.resize(n);
      std::size_t i = 0;
      // Unchecked decoding while five bytes are surely left; the checked reader handles the
      // tail and reports every fault.
      const std::uint8_t* p = r.cursor();
      // A position before `safe_end` has at least five bytes left, the longest varint accepted
      // here. With 8 bytes left the limit is p + 4: starting at offset 3, offsets 3 to 7 are
      // readable. With fewer than five bytes the limit equals `p` and the fast loop does not run.
      const std::uint8_t* const safe_end = p + (r.remaining() >= 5 ? r.remaining() - 4 : 0);
      for (; i < n && p < safe_end; ++i) {
        // Seven bits per byte, lowest group first, with the top bit saying that another byte
        // follows. The bytes AC 02 give 0x2C, then 2 << 7 is added: 44 + 256 = 300.
        std::uint32_t b = *p++;
        std::uint32_t x = b & 0x7F;
        if (b & 0x80) {
          b = *p++, x |= (b & 0x7F) << 7;
          if (b & 0x80) {
            b = *p++, x |= (b & 0x7F) << 14;
            if (b & 0x80) {
              b = *p++, x |= (b & 0x7F) << 21;
              if (b & 0x80) {
                b = *p++;
                // Four groups have filled 28 bits, so the fifth byte may carry only four more.
                // Anything above 0x0F would either overflow 32 bits or ask for a sixth byte. The
                // largest accepted value is FF FF FF FF 0F, which is 4294967295.
                if (b > 0x0F) return r.fail(compact_errors::kBadVarint);
                // No mask is needed here, unlike in the earlier groups: the check above has
                // already ruled out the continuation bit.
                x |= b << 28;
              }
            }
          }
        }
        v[i] = x;
      }
      // The loop moved a local pointer only, so the reader has to catch up before the checked
      // calls below; otherwise they would decode the same elements again.
      r.skip(static_cast<std::size_t>(p - r.cursor()));
      // Continues from the same `i`, so the two loops together fill each slot once. This one also
      // handles short inputs on its own.
      for (; i < n; ++i)
        if (!r.varint32(v[i])) return false;
      return true;
    } else {
      // Zero for Unit and for records without fields, and one for the other types, which makes the
      // count check below meaningful for them.
      constexpr std::size_t min = detail::compact_min_size<T>();
      std::size_t n;
      if (!r.count(n, min)) return false;
      // Old elements go before any reservation. As an example of the limit below, a T of 64 bytes
      // gets room for at most 16384 elements ahead, however large the declared count.
      v.clear();
      // A zero-size element type cannot bound the count by the bytes left. The count is only
      // a claim: room for at most a mebibyte of items is taken ahead, the rest as items arrive.
      if (min > 0) v.reserve(std::min(n, detail::kMaxReserveBytes / sizeof(T)));
      // One level for the whole list, not one per element, so long flat lists cost no depth. The
      // bulk paths above skip this because their elements cannot nest.
      if (!r.enter()) return false;
      for (std::size_t i = 0; i < n; ++i) {
        v.emplace_back();
        if (!Codec<T>::read_compact(r, v.back())) return false;
      }
      r.leave();
      return true;
    }
  }

  static void debug(std::string& out, const std::vector<T>& v) requires Debuggable<T> {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.append(", ");
      Codec<T>::debug(out, v[i]);
    }
    out.push_back(']');
  }
};

// A fixed sequence of two: a JSON array, and in compact form the two values back to back with no
// count, since both sides know the size.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expecting() { return "a tuple of size 2"; }
  static void write_json(JsonWriter& w,
                         const std::pair<A, B>& v) requires JsonWritable<A> && JsonWritable<B> {
    w.out.push_back('[');
    Codec<A>::write_json(w, v.first);
    w.out.push_back(',');
    Codec<B>::write_json(w, v.second);
    w.out.push_back(']');
  }
  // Unlike a vector, the length is part of the type, so too few and too many elements are separate
  // errors. Reading `[1]` gives "invalid length 1, expected a tuple of size 2".
  static bool read_json(JsonReader& r,
                        std::pair<A, B>& v) requires JsonReadable<A> && JsonReadable<B> {
    if (r.peek() != '[') return r.invalid_type(expecting());
    if (!r.enter()) return false;
    r.advance();
    auto too_short = [&](std::size_t n) {
      // Steps over the closing bracket before failing, so the position reported is the one after
      // the complete but short array.
      r.advance();
      return r.fail(fmt::format("invalid length {}, expected {}", n, expecting()));
    };
    if (r.peek() == ']') return too_short(0);
    if (!Codec<A>::read_json(r, v.first)) return false;
    int m = r.next_member(']', "expected `,` or `]`");
    if (m < 0) return false;
    if (m == 0) return too_short(1);
    if (!Codec<B>::read_json(r, v.second)) return false;
    if (r.peek() != ']') {
      // Two elements have been read at this point, which is the count passed on. The input
      // `[1,2,3]` fails with "trailing characters" as text and with "invalid length 3" as a parsed
      // tree.
      if (r.peek() == ',' || !r.tree_mode()) return detail::surplus_elements(r, 2);
      return r.next_member(']', "expected `,` or `]`") >= 0;
    }
    r.advance();
    r.leave();
    return true;
  }
  static void write_compact(CompactWriter& w, const std::pair<A, B>& v) requires
      CompactWritable<A> && CompactWritable<B> {
    Codec<A>::write_compact(w, v.first);
    Codec<B>::write_compact(w, v.second);
  }
  // The order of the operands matters: `||` evaluates from left to right and stops at the first
  // failure, so the first member is decoded before the second, matching the writer.
  static bool read_compact(CompactReader& r,
                           std::pair<A, B>& v) requires CompactReadable<A> && CompactReadable<B> {
    if (!r.enter() || !Codec<A>::read_compact(r, v.first) || !Codec<B>::read_compact(r, v.second))
      return false;
    r.leave();
    return true;
  }
  static void debug(std::string& out,
                    const std::pair<A, B>& v) requires Debuggable<A> && Debuggable<B> {
    out.push_back('(');
    Codec<A>::debug(out, v.first);
    out.append(", ");
    Codec<B>::debug(out, v.second);
    out.push_back(')');
  }
};

template <class T>
struct Codec<StringMap<T>> {
  static constexpr std::string_view expecting() { return "a map"; }
  static void write_json(JsonWriter& w, const StringMap<T>& m) requires JsonWritable<T> {
    w.out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) w.out.push_back(',');
      first = false;
      // Keys go through the same string writer as values, so characters that need escaping in JSON
      // are handled in keys as well.
      append_json_string(w.out, k);
      w.out.push_back(':');
      Codec<T>::write_json(w, v);
    }
    w.out.push_back('}');
  }
  // read_members drives the parse and calls back into the local sink for each member. The sink
  // holds only a reference to `m`, so clearing the map after the sink is built still affects the
  // map it fills.
  static bool read_json(JsonReader& r, StringMap<T>& m) requires JsonReadable<T> {
    if (r.peek() != '{') return r.invalid_type(expecting());
    struct Entries final : MemberSink {
      StringMap<T>& m;
      explicit Entries(StringMap<T>& target) : m(target) {}
      bool value(JsonReader& reader, const std::string& key) override {
        // Read into a separate value first, so a failure does not leave a half-read entry in the
        // map.
        T value{};
        if (!Codec<T>::read_json(reader, value)) return false;
        // A repeated key replaces the earlier value: `{"a":1,"a":2}` leaves a single entry with 2.
        // The key is copied because it is only lent to the sink.
        m.insert_or_assign(key, std::move(value));
        return true;
      }
    } entries(m);
    m = {};
    return r.read_members(entries);
  }
  // The count, then key and value in turn, in the iteration order of the map.
  static void write_compact(CompactWriter& w, const StringMap<T>& m) requires CompactWritable<T> {
    put_varint(w.out, m.size());
    for (const auto& [k, v] : m) {
      put_bytes(w.out, k.data(), k.size());
      Codec<T>::write_compact(w, v);
    }
  }
  // One byte per entry is a valid lower bound even when T takes no bytes, because the key's length
  // alone needs one. No room is reserved on the strength of the count.
  static bool read_compact(CompactReader& r, StringMap<T>& m) requires CompactReadable<T> {
    std::size_t n;
    if (!r.count(n, 1) || !r.enter()) return false;
    m = {};
    for (std::size_t i = 0; i < n; ++i) {
      std::string key;
      T value{};
      if (!r.string(key) || !Codec<T>::read_compact(r, value)) return false;
      // The last value wins for a repeated key, as in JSON, so the map can end up with fewer than
      // `n` entries.
      m.insert_or_assign(std::move(key), std::move(value));
    }
    r.leave();
    return true;
  }
  static void debug(std::string& out, const StringMap<T>& m) requires Debuggable<T> {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.append(", ");
      first = false;
      append_debug_string(out, k);
      out.append(": ");
      Codec<T>::debug(out, v);
    }
    out.push_back('}');
  }
};

// Adds nothing to either format: a boxed value is written, read and shown exactly like a plain
// one. The readers dereference the box without allocating, so it must already hold a T when a read
// starts.
template <class T>
struct Codec<Box<T>> {
  static constexpr std::string_view expecting() { return Codec<T>::expecting(); }
  static void write_json(JsonWriter& w, const Box<T>& v) requires JsonWritable<T> {
    Codec<T>::write_json(w, *v);
  }
  static bool read_json(JsonReader& r, Box<T>& v) requires JsonReadable<T> {
    return Codec<T>::read_json(r, *v);
  }
  static void write_compact(CompactWriter& w, const Box<T>& v) requires CompactWritable<T> {
    Codec<T>::write_compact(w, *v);
  }
  static bool read_compact(CompactReader& r, Box<T>& v) requires CompactReadable<T> {
    return Codec<T>::read_compact(r, *v);
  }
  static void debug(std::string& out, const Box<T>& v) requires Debuggable<T> {
    Codec<T>::debug(out, *v);
  }
};

// A value shared with its other holders (the write task encodes a request its caller keeps to
// name it later), written and shown as the value itself; never null, never read.
template <class T>
struct Codec<std::shared_ptr<const T>> {
  // There are no read operations here, so JsonReadable and CompactReadable are false for this
  // type, and the writers dereference without testing for null.
  static constexpr std::string_view expecting() { return Codec<T>::expecting(); }
  static void write_json(JsonWriter& w,
                         const std::shared_ptr<const T>& v) requires JsonWritable<T> {
    Codec<T>::write_json(w, *v);
  }
  static void write_compact(CompactWriter& w,
                            const std::shared_ptr<const T>& v) requires CompactWritable<T> {
    Codec<T>::write_compact(w, *v);
  }
  static void debug(std::string& out, const std::shared_ptr<const T>& v) requires Debuggable<T> {
    Codec<T>::debug(out, *v);
  }
};

// ---------------------------------------------------------------------------------------------
// Leaves with their own rules

template <>
struct Codec<Uuid> {
  static constexpr std::string_view expecting() { return "a UUID string"; }
  static void write_json(JsonWriter& w, const Uuid& u) {
    w.out.push_back('"');
    append_uuid(w.out, u);
    w.out.push_back('"');
  }
  static bool read_json(JsonReader& r, Uuid& u) {
    if (r.peek() != '"') return r.invalid_type(expecting());
    std::string s;
    if (!r.read_string(s)) return false;
    // Parsed into a separate result, so `u` keeps its old value unless the text is a valid UUID.
    // The parser's own reason is appended to the message.
    auto parsed = parse_uuid(s);
    if (!parsed) return r.fail("UUID parsing failed: " + parsed.error());
    u = *parsed;
    return true;
  }
  static void write_compact(CompactWriter& w, const Uuid& u) {
    // Written as a length-prefixed byte string and not as bare bytes, so the prefix of 16 is part
    // of the format and read_compact checks it.
    put_bytes(w.out, u.bytes.data(), 16);
  }
  static bool read_compact(CompactReader& r, Uuid& u) {
    std::size_t n;
    if (!r.length(n)) return false;
    // Must precede the copy: the target has 16 bytes and the input is only known to hold `n`.
    // Shorter and longer lengths are both refused.
    if (n != 16) return r.fail(compact_errors::kDeserializeFailed);
    std::memcpy(u.bytes.data(), r.cursor(), 16);
    r.skip(16);
    return true;
  }
  static void debug(std::string& out, const Uuid& u) { append_uuid(out, u); }
};

// Free JSON (evaluation artifacts, grader records): JSON only.
template <>
struct Codec<Json> {
  static constexpr std::string_view expecting() { return "any valid JSON value"; }
  static void write_json(JsonWriter& w, const Json& v);
  static bool read_json(JsonReader& r, Json& v);
  // Present although it has no result, so a record with such a member still compiles for the
  // compact backend. The failure shows at run time through `error`, which write_compact turns into
  // an error result.
  static void write_compact(CompactWriter& w, const Json&) {
    w.fail("JSON values have no compact form");
  }
  static bool read_compact(CompactReader& r, Json&) {
    return r.fail(compact_errors::kDeserializeFailed);
  }
  static void debug(std::string& out, const Json& v);
};

// ---------------------------------------------------------------------------------------------
// Described records and enumerations: each type contributes a table (names, presence, where
// each member lives, the operations of each member's type); the loops that walk the tables
// are compiled once, in codec.cpp. There is one table per operation, so a user that only
// renders debug text instantiates the debug code of the types it reaches and nothing else.

namespace detail {

// The five operations of one type, on untyped pointers.
struct ValueOps {
  // The void pointer must address exactly the type the operation was made for. Nothing checks this
  // at run time; the tables keep it true by building the address function and the operations from
  // the same member type.
  void (*write_json)(JsonWriter&, const void*);
  bool (*read_json)(JsonReader&, void*);
  void (*write_compact)(CompactWriter&, const void*);
  bool (*read_compact)(CompactReader&, void*);
  void (*debug)(std::string&, const void*);
};

// Restores the type that a table has erased and forwards to Codec<T>. The call goes through the
// codec by name, so specialisations such as the debug form of Duration are honoured.
template <class T>
struct Thunks {
  static void write_json(JsonWriter& w, const void* p) {
    Codec<T>::write_json(w, *static_cast<const T*>(p));
  }
  static bool read_json(JsonReader& r, void* p) {
    return Codec<T>::read_json(r, *static_cast<T*>(p));
  }
  static void write_compact(CompactWriter& w, const void* p) {
    Codec<T>::write_compact(w, *static_cast<const T*>(p));
  }
  static bool read_compact(CompactReader& r, void* p) {
    return Codec<T>::read_compact(r, *static_cast<T*>(p));
  }
  static void debug(std::string& out, const void* p) {
    Codec<T>::debug(out, *static_cast<const T*>(p));
  }
};

// The operation a table serves.
enum class Op : unsigned char { write_json, read_json, write_compact, read_compact, debug };

// Only the operation O is filled in; a backend the type lacks stays null too: neither is ever
// reached, as no typed caller could reach them either.
template <class T, Op O>
constexpr ValueOps make_ops() {
  // Value initialisation sets all five pointers to null, so each line below needs only to fill in
  // the one that applies.
  ValueOps o{};
  // The condition is evaluated at compile time, so the code for other operations is not even
  // instantiated. That is what keeps a user of one backend from pulling in the rest.
  if constexpr (O == Op::write_json && JsonWritable<T>) o.write_json = &Thunks<T>::write_json;
  if constexpr (O == Op::read_json && JsonReadable<T>) o.read_json = &Thunks<T>::read_json;
  if constexpr (O == Op::write_compact && CompactWritable<T>)
    o.write_compact = &Thunks<T>::write_compact;
  if constexpr (O == Op::read_compact && CompactReadable<T>)
    o.read_compact = &Thunks<T>::read_compact;
  if constexpr (O == Op::debug && Debuggable<T>) o.debug = &Thunks<T>::debug;
  return o;
}

// A constant with static storage, one for each type and operation, so field and variant entries
// can hold its address and the tables can be built at compile time.
template <class T, Op O>
inline constexpr ValueOps ops_of = make_ops<T, O>();

struct FieldEntry {
  std::string_view name;
  std::string_view shown_name;
  Presence presence;
  // False marks a member that exists in memory only. It stays in the table, so loops over the wire
  // formats have to test this flag.
  bool on_wire;
  const ValueOps* ops;  // null for an in-memory field outside debug text
  void* (*at)(void* owner);
  void (*debug_fn)(std::string&, const void*);  // replaces ops->debug when set
};

struct RecordTable {
  std::string_view name;
  bool transparent;
  const FieldEntry* fields;
  // Counts all fields, whereas `wire_size` counts those with `on_wire` set. A record with three
  // fields, one of them in memory only, has 3 and 2.
  std::size_t size;
  std::size_t wire_size;
};

// For all of these functions `v` must point to the type that `t` describes, and `t` must be the
// table of the matching operation: in a table made for another operation the needed function
// pointer is null.
void write_record_json(JsonWriter& w, const void* v, const RecordTable& t);
void write_record_members(JsonWriter& w, const void* v, const RecordTable& t, bool first);
void write_record_compact(CompactWriter& w, const void* v, const RecordTable& t);
bool read_record_compact(CompactReader& r, void* v, const RecordTable& t);
bool read_record_json(JsonReader& r, void* v, const RecordTable& t);
bool read_record_fields(JsonReader& r, void* v, const RecordTable& t, std::string_view what);
void debug_record(std::string& out, const void* v, const RecordTable& t);
void debug_record_fields(std::string& out, const void* v, const RecordTable& t,
                         std::string_view name);
std::string record_expecting(const RecordTable& t);
std::string record_expecting(std::string_view name);

template <class T, std::size_t I>
using field_member_t = typename std::decay_t<decltype(get<I>(descriptor<T>.fields))>::member_type;

template <class T, std::size_t I>
void* field_at(void* owner) {
  // Applies the descriptor's member pointer to the owner. For RangeU32, index 1 yields the address
  // of `end`, which the matching operations then cast back to the member's type.
  return &(static_cast<T*>(owner)->*(get<I>(descriptor<T>.fields).member));
}

template <class T, std::size_t I>
void field_debug(std::string& out, const void* p) {
  // Wraps the typed debug function of a field in the untyped signature that the table needs.
  get<I>(descriptor<T>.fields).debug_fn(out, *static_cast<const field_member_t<T, I>*>(p));
}

template <class T, std::size_t I, Op O>
constexpr FieldEntry field_entry() {
  // Has to be a constant expression, since the `if constexpr` tests below read its flags.
  constexpr auto& f = get<I>(descriptor<T>.fields);
  using M = field_member_t<T, I>;
  const ValueOps* ops = nullptr;
  // A field off the wire gets operations only in the debug table, so its type needs no JSON or
  // compact codec at all.
  if constexpr (f.on_wire || O == Op::debug) ops = &ops_of<M, O>;
  void (*debug_fn)(std::string&, const void*) = nullptr;
  // Only the debug table carries the replacement; elsewhere it stays null, so the function is not
  // instantiated for users of the other backends.
  if constexpr (O == Op::debug && f.custom_debug) debug_fn = &field_debug<T, I>;
  return FieldEntry{f.name, f.shown_name(), f.presence, f.on_wire, ops, &field_at<T, I>, debug_fn};
}

template <class T, Op O>
constexpr auto make_field_entries() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    // Expands to one entry per index in descriptor order, so position in the table equals position
    // in the descriptor.
    return std::array<FieldEntry, sizeof...(I)>{field_entry<T, I, O>()...};
  }
  (std::make_index_sequence<std::decay_t<decltype(descriptor<T>)>::size>{});
}

// Needs static storage because record_table keeps a pointer into this array.
template <class T, Op O>
inline constexpr auto record_fields = make_field_entries<T, O>();

template <class T>
constexpr std::size_t wire_field_count() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    // The leading zero gives the fold a value when the record has no fields; an empty pack would
    // not compile without it.
    return (std::size_t{0} + ... + (get<I>(descriptor<T>.fields).on_wire ? 1 : 0));
  }
  (std::make_index_sequence<std::decay_t<decltype(descriptor<T>)>::size>{});
}

template <class T, Op O>
inline constexpr RecordTable record_table{descriptor<T>.name, descriptor<T>.transparent,
                                          record_fields<T, O>.data(), record_fields<T, O>.size(),
                                          wire_field_count<T>()};

// The typed face of the untyped loops: each method passes the address of the value together with
// the table of its own operation. Pairing a method with another operation's table would compile
// but meet null pointers.
template <class T>
struct RecordCodec {
  static constexpr auto& desc = descriptor<T>;
  static constexpr std::size_t kFields = std::decay_t<decltype(desc)>::size;
  static_assert(kFields <= 64, "records hold at most 64 fields");
  static_assert(!desc.transparent || kFields == 1, "a transparent record has one field");
  // The table of one operation (names and presence are the same in all of them).
  template <Op O = Op::read_json>
  static constexpr const RecordTable& table() {
    return record_table<T, O>;
  }

  static std::string expecting() { return record_expecting(desc.name); }

  static void write_json(JsonWriter& w, const T& v) {
    write_record_json(w, &v, table<Op::write_json>());
  }
  // The members "name":value, comma-separated; a comma before the first unless `first`.
  static void write_json_members(JsonWriter& w, const T& v, bool first) {
    write_record_members(w, &v, table<Op::write_json>(), first);
  }
  static void write_compact(CompactWriter& w, const T& v) {
    write_record_compact(w, &v, table<Op::write_compact>());
  }
  static bool read_compact(CompactReader& r, T& v) {
    return read_record_compact(r, &v, table<Op::read_compact>());
  }
  static bool read_json(JsonReader& r, T& v) {
    return read_record_json(r, &v, table<Op::read_json>());
  }
  // Reads the record's fields from an object or an array; `what` names the record in
  // messages ("struct X" or "struct variant E::V").
  static bool read_json_fields(JsonReader& r, T& v, std::string_view what) {
    return read_record_fields(r, &v, table<Op::read_json>(), what);
  }
  static void debug_fields(std::string& out, const T& v, std::string_view name) {
    debug_record_fields(out, &v, table<Op::debug>(), name);
  }
  static void debug(std::string& out, const T& v) { debug_record(out, &v, table<Op::debug>()); }
};

}  // namespace detail

// Chosen for any described record that has no explicit specialisation. RangeU32 and Duration below
// have one, which takes precedence. Record, VariantEnum and UnitEnum must not overlap, or the
// choice would be ambiguous.
template <class T>
struct Codec<T, std::enable_if_t<Record<T>>> : detail::RecordCodec<T> {};

namespace detail {

// At most one of `payload` and `record` is set; both are null for a unit variant. Of the last two
// pointers exactly one is set, depending on whether the table serves a reader.
struct VariantEntry {
  const VariantDesc* desc;
  const ValueOps* payload;             // payload variants
  const RecordTable* record;           // field variants
  void* (*emplace)(void* e);           // readers: makes this the held alternative, returns it
  const void* (*held)(const void* e);  // writers and debug text
};

struct EnumTable {
  std::string_view name;
  std::string_view tag;  // non-empty: internally tagged
  const VariantEntry* variants;
  std::size_t size;
  // Returns the position of the held alternative, which is also the position of its entry in
  // `variants`.
  std::size_t (*index)(const void* e);
};

void write_enum_json(JsonWriter& w, const void* v, const EnumTable& t);
bool read_enum_json(JsonReader& r, void* v, const EnumTable& t);
void write_enum_compact(CompactWriter& w, const void* v, const EnumTable& t);
bool read_enum_compact(CompactReader& r, void* v, const EnumTable& t);
void debug_enum(std::string& out, const void* v, const EnumTable& t);
std::string enum_expecting(std::string_view name);

// An enum class of unit variants, by index.
void write_unit_enum_json(JsonWriter& w, std::size_t index, std::span<const VariantDesc> vs);
bool read_unit_enum_json(JsonReader& r, std::size_t& index, std::span<const VariantDesc> vs);
bool read_unit_enum_compact(CompactReader& r, std::size_t& index, std::size_t size);

template <class T, std::size_t I>
void* emplace_alternative(void* e) {
  // Destroys the alternative held before and default constructs alternative I, so each alternative
  // must allow that. The returned address is valid until the variant changes its alternative
  // again.
  return &static_cast<T*>(e)->value.template emplace<I>();
}
template <class T, std::size_t I>
const void* held_alternative(const void* e) {
  // Null when another alternative is held, so the entry must be picked with the table's `index`
  // function first.
  return std::get_if<I>(&static_cast<const T*>(e)->value);
}
template <class T>
std::size_t held_index(const void* e) {
  return static_cast<const T*>(e)->value.index();
}

template <class T, std::size_t I, Op O>
constexpr VariantEntry variant_entry() {
  using A = std::variant_alternative_t<I, typename T::variant_type>;
  // The descriptor and the variant are matched by position alone, so their order must be kept the
  // same. Swapping two entries in only one of them would attach a name to the wrong alternative.
  constexpr const VariantDesc& vd = descriptor<T>.variants[I];
  static_assert(descriptor<T>.tag.empty() || vd.kind != VariantKind::payload,
                "an internally tagged enumeration has unit and field variants only");
  const ValueOps* payload = nullptr;
  const RecordTable* record = nullptr;
  if constexpr (vd.kind == VariantKind::payload) {
    payload = &ops_of<A, O>;
  } else if constexpr (vd.kind == VariantKind::fields) {
    record = &record_table<A, O>;
  }
  void* (*emplace)(void*) = nullptr;
  const void* (*held)(const void*) = nullptr;
  // Tables for writers and debug text leave `emplace` null, so those operations do not require the
  // alternatives to be default constructible.
  if constexpr (O == Op::read_json || O == Op::read_compact) {
    emplace = &emplace_alternative<T, I>;
  } else {
    held = &held_alternative<T, I>;
  }
  return VariantEntry{&vd, payload, record, emplace, held};
}

template <class T, Op O>
inline constexpr auto variant_entries = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<VariantEntry, sizeof...(I)>{variant_entry<T, I, O>()...};
}
(std::make_index_sequence<std::variant_size_v<typename T::variant_type>>{});

template <class T, Op O>
inline constexpr EnumTable enum_table{descriptor<T>.name, descriptor<T>.tag,
                                      variant_entries<T, O>.data(), variant_entries<T, O>.size(),
                                      &held_index<T>};

template <class T>
struct EnumCodec {
  static constexpr auto& desc = descriptor<T>;
  template <Op O>
  static constexpr const EnumTable& table() {
    return enum_table<T, O>;
  }

  static std::string expecting() { return enum_expecting(desc.name); }
  static void write_json(JsonWriter& w, const T& v) {
    write_enum_json(w, &v, table<Op::write_json>());
  }
  static bool read_json(JsonReader& r, T& v) {
    return read_enum_json(r, &v, table<Op::read_json>());
  }
  static void write_compact(CompactWriter& w, const T& v) {
    write_enum_compact(w, &v, table<Op::write_compact>());
  }
  static bool read_compact(CompactReader& r, T& v) {
    return read_enum_compact(r, &v, table<Op::read_compact>());
  }
  static void debug(std::string& out, const T& v) { debug_enum(out, &v, table<Op::debug>()); }
};

// Uses the numeric value of an enumerator as its index in the descriptor, so enumerators must
// count up from zero in descriptor order. Explicit values with gaps would break every method here.
template <class T>
struct UnitEnumCodec {
  static constexpr auto& desc = descriptor<T>;

  static std::string expecting() { return enum_expecting(desc.name); }
  static void write_json(JsonWriter& w, T v) {
    write_unit_enum_json(w, static_cast<std::size_t>(v), desc.variants);
  }
  static bool read_json(JsonReader& r, T& v) {
    std::size_t i = 0;
    // `v` is assigned only after the index has been accepted, so an unknown name leaves it
    // unchanged.
    if (!read_unit_enum_json(r, i, desc.variants)) return false;
    v = static_cast<T>(i);
    return true;
  }
  static void write_compact(CompactWriter& w, T v) {
    // The index itself is the compact form, so reordering the enumerators or inserting one in the
    // middle changes the meaning of data already encoded.
    put_varint(w.out, static_cast<std::uint64_t>(v));
  }
  static bool read_compact(CompactReader& r, T& v) {
    std::size_t i = 0;
    // The number of variants is passed along as the bound for the index, which the cast below
    // depends on.
    if (!read_unit_enum_compact(r, i, desc.variants.size())) return false;
    v = static_cast<T>(i);
    return true;
  }
  static void debug(std::string& out, T v) {
    // Indexes the descriptor without a check, so `v` must be one of the described enumerators.
    out.append(desc.variants[static_cast<std::size_t>(v)].shown_name());
  }
};

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<VariantEnum<T>>> : detail::EnumCodec<T> {};
template <class T>
struct Codec<T, std::enable_if_t<UnitEnum<T>>> : detail::UnitEnumCodec<T> {};

// Ranges and durations are small records with their own debug forms and checks.
constexpr auto wire_describe(tag<RangeU32>) {
  return record<RangeU32>("Range", "core::ops", field("start", &RangeU32::start),
                          field("end", &RangeU32::end));
}
constexpr auto wire_describe(tag<Duration>) {
  return record<Duration>("Duration", "core::time", field("secs", &Duration::secs),
                          field("nanos", &Duration::nanos));
}

template <>
struct Codec<RangeU32> : detail::RecordCodec<RangeU32> {
  // Hides the inherited debug, so the range with start 3 and end 7 is shown as `3..7`. JSON and
  // compact forms remain those of an ordinary record with two fields.
  static void debug(std::string& out, const RangeU32& r) {
    append_uint(out, r.start);
    out.append("..");
    append_uint(out, r.end);
  }
};

template <>
struct Codec<Duration> : detail::RecordCodec<Duration> {
  // Moves whole seconds out of `nanos`: 1 second and 2500000000 nanoseconds become 3 seconds and
  // 500000000. Afterwards `nanos` is below one billion. Returns false, leaving `d` as it was, if
  // the seconds would overflow.
  static bool normalise(Duration& d) {
    if (d.nanos < 1'000'000'000u) return true;
    const std::uint64_t carry = d.nanos / 1'000'000'000u;
    // Compared by subtraction because the sum itself would wrap around. With `secs` at its
    // maximum, a carry of 1 is refused.
    if (d.secs > UINT64_MAX - carry) return false;
    d.secs += carry;
    d.nanos %= 1'000'000'000u;
    return true;
  }
  static bool read_json(JsonReader& r, Duration& d) {
    // The base must be named in full; a plain read_json would find this function and call itself
    // without end. Fields are read first because the carry needs both.
    if (!detail::RecordCodec<Duration>::read_json(r, d)) return false;
    if (!normalise(d)) return r.fail("overflow deserializing Duration");
    return true;
  }
  static bool read_compact(CompactReader& r, Duration& d) {
    if (!detail::RecordCodec<Duration>::read_compact(r, d)) return false;
    // The same rule as for JSON, but with the general compact error, so both formats accept the
    // same durations.
    if (!normalise(d)) return r.fail(compact_errors::kDeserializeFailed);
    return true;
  }
  static void debug(std::string& out, const Duration& d);
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Appends the JSON text of `v`; on failure the buffer is left as it was.
template <class T>
Status<std::string> write_json(std::string& out, const T& v) {
  const std::size_t base = out.size();
  JsonWriter w{out};
  Codec<T>::write_json(w, v);
  // Checked only after the whole value has been written, since the codecs do not stop at a
  // failure; the partial text is then cut off.
  if (w.error) {
    out.resize(base);
    return unexpected(std::string(w.error));
  }
  return {};
}

// JSON text of a value whose writer cannot fail (anything without an image field).
template <class T>
std::string to_json(const T& v) {
  std::string out;
  JsonWriter w{out};
  Codec<T>::write_json(w, v);
  return out;
}

template <class T>
Status<std::string> write_compact(Bytes& out, const T& v) {
  // Remembered so that a failure can remove the partial bytes while keeping whatever the caller
  // had in the buffer before.
  const std::size_t base = out.size();
  CompactWriter w{out};
  Codec<T>::write_compact(w, v);
  if (w.error) {
    out.resize(base);
    return unexpected(std::string(w.error));
  }
  return {};
}

template <class T>
Bytes to_compact(const T& v) {
  Bytes out;
  // The writer's error is not looked at, so this suits only types whose compact writer cannot
  // fail. A type that holds a Json member needs write_compact.
  CompactWriter w{out};
  Codec<T>::write_compact(w, v);
  return out;
}

// Reads one value from JSON text; only whitespace may follow it.
template <class T>
Result<T, DecodeError> read_json(std::string_view text) {
  JsonReader r(text);
  T v{};
  // finish() runs only after a successful read, so the error taken is the one from the value
  // itself and not a later complaint about leftover text.
  if (!Codec<T>::read_json(r, v) || !r.finish()) return unexpected(r.take_error());
  return v;
}

// Reads one value from an already parsed JSON value (messages carry no position).
template <class T>
Result<T, DecodeError> read_json_value(const Json& value) {
  // The codecs are the same as for text; only the reader's source differs. They notice it through
  // tree_mode(), where they choose between messages.
  JsonReader r(value);
  T v{};
  if (!Codec<T>::read_json(r, v) || !r.finish()) return unexpected(r.take_error());
  return v;
}

// Reads one value from compact bytes; bytes after it are ignored unless `exact`.
template <class T>
Result<T, DecodeError> read_compact(std::span<const std::uint8_t> bytes, bool exact = false) {
  CompactReader r(bytes.data(), bytes.size());
  T v{};
  if (!Codec<T>::read_compact(r, v)) return unexpected(r.take_error());
  // Tested after the value has been decoded, since its end is not known before that.
  if (exact && r.remaining() != 0)
    return unexpected(DecodeError{compact_errors::kDeserializeFailed, {}});
  return v;
}

template <class T>
std::string debug_text(const T& v) {
  std::string out;
  // Most records render in a few dozen bytes: one allocation instead of one per doubling.
  out.reserve(128);
  Codec<T>::debug(out, v);
  return out;
}

}  // namespace wire
