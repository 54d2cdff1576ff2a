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
  std::string& out;
  const char* error = nullptr;
  void fail(const char* text) {
    if (!error) error = text;
  }
};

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

template <class T, class Enable = void>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Shared helpers

namespace detail {

// "one name", "`a` or `b`", "one of `a`, `b`, `c`".
template <std::size_t N>
std::string expected_names(const std::array<VariantDesc, N>& vs) {
  if constexpr (N == 0) {
    return "there are no variants";
  } else if constexpr (N == 1) {
    return fmt::format("`{}`", vs[0].name);
  } else if constexpr (N == 2) {
    return fmt::format("`{}` or `{}`", vs[0].name, vs[1].name);
  } else {
    std::string s = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i) s += ", ";
      s += fmt::format("`{}`", vs[i].name);
    }
    return s;
  }
}

// Records a failure of reading a whole array-form record: surplus elements.
inline bool surplus_elements(JsonReader& r, std::size_t read) {
  if (!r.tree_mode()) {
    const int c = r.peek();
    if (c < 0) return r.fail("EOF while parsing a list");
    if (c == ',') {
      // Reported at the byte after the comma, where the array's end was due.
      r.advance();
      return r.fail_at_next(r.peek() == ']' ? "trailing comma" : "trailing characters");
    }
    return r.fail_at_next("trailing characters");
  }
  // Count what is left so the length names the whole array.
  std::size_t total = read;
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
  static constexpr std::string_view expecting() { return "a boolean"; }
  static void write_json(JsonWriter& w, bool v) { w.out.append(v ? "true" : "false"); }
  static bool read_json(JsonReader& r, bool& v) {
    switch (r.peek()) {
      case 't':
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

template <class T, class Wide, bool kSigned, bool kRawByte>
struct IntCodec {
  static void write_json(JsonWriter& w, T v) {
    if constexpr (kSigned) {
      append_int(w.out, static_cast<std::int64_t>(v));
    } else {
      append_uint(w.out, static_cast<std::uint64_t>(v));
    }
  }
  static bool read_json_named(JsonReader& r, T& v, std::string_view name) {
    const int c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(name);
    JsonNumber n;
    if (!r.read_number(n)) return false;
    if (n.kind == JsonNumber::kFloat) {
      return r.fail(fmt::format("invalid type: {}, expected {}", n.describe(), name));
    }
    if constexpr (kSigned) {
      const Wide lo = static_cast<Wide>(std::numeric_limits<Wide>::min());
      const Wide hi = static_cast<Wide>(std::numeric_limits<Wide>::max());
      if (n.kind == JsonNumber::kUnsigned) {
        if (n.u > static_cast<std::uint64_t>(hi))
          return r.fail(fmt::format("invalid value: {}, expected {}", n.describe(), name));
        v = T(static_cast<Wide>(n.u));
      } else {
        if (n.i < lo || n.i > hi)
          return r.fail(fmt::format("invalid value: {}, expected {}", n.describe(), name));
        v = T(static_cast<Wide>(n.i));
      }
    } else {
      if (n.kind == JsonNumber::kSigned ||
          n.u > static_cast<std::uint64_t>(std::numeric_limits<Wide>::max()))
        return r.fail(fmt::format("invalid value: {}, expected {}", n.describe(), name));
      v = T(static_cast<Wide>(n.u));
    }
    return true;
  }
  static void write_compact(CompactWriter& w, T v) {
    if constexpr (kRawByte) {
      w.out.push_back(static_cast<std::uint8_t>(v));
    } else if constexpr (kSigned) {
      put_varint(w.out, zigzag(static_cast<std::int64_t>(v)));
    } else {
      put_varint(w.out, static_cast<std::uint64_t>(v));
    }
  }
  static bool read_compact(CompactReader& r, T& v) {
    if constexpr (kRawByte) {
      std::uint8_t b;
      if (!r.byte(b)) return false;
      v = T(b);
      return true;
    } else if constexpr (sizeof(Wide) == 4) {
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

#define WIRE_INT_CODEC(T, Wide, S, Raw, NAME)                                          \
  template <>                                                                          \
  struct Codec<T> : detail::IntCodec<T, Wide, S, Raw> {                                \
    static constexpr std::string_view expecting() { return NAME; }                     \
    static bool read_json(JsonReader& r, T& v) { return read_json_named(r, v, NAME); } \
  };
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
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(expecting());
    JsonNumber n;
    if (!r.read_number(n)) return false;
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
    if (r.peek() != '"') return r.invalid_type(expecting());
    return r.read_string(v);
  }
  static void write_compact(CompactWriter& w, const std::string& v) {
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
  static void write_compact(CompactWriter&, const Unit&) {}
  static bool read_compact(CompactReader&, Unit&) { return true; }
  static void debug(std::string& out, const Unit&) { out.append("()"); }
};

// ---------------------------------------------------------------------------------------------
// Containers

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting() { return Codec<T>::expecting(); }
  static void write_json(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write_json(w, *v);
    } else {
      w.out.append("null");
    }
  }
  static bool read_json(JsonReader& r, std::optional<T>& v) {
    if (r.peek() == 'n') {
      v.reset();
      return r.read_literal("null");
    }
    v.emplace();
    return Codec<T>::read_json(r, *v);
  }
  static void write_compact(CompactWriter& w, const std::optional<T>& v) {
    w.out.push_back(v ? 1 : 0);
    if (v) Codec<T>::write_compact(w, *v);
  }
  static bool read_compact(CompactReader& r, std::optional<T>& v) {
    bool present;
    if (!r.option_tag(present)) return false;
    if (!present) {
      v.reset();
      return true;
    }
    v.emplace();
    return Codec<T>::read_compact(r, *v);
  }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out.append("None");
      return;
    }
    out.append("Some(");
    Codec<T>::debug(out, *v);
    out.push_back(')');
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting() { return "a sequence"; }

  static void write_json(JsonWriter& w, const std::vector<T>& v) {
    w.out.push_back('[');
    if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint8_t>) {
      // Token lists are long: format straight into the buffer.
      const std::size_t base = w.out.size();
      w.out.resize(base + v.size() * 11);
      char* p = w.out.data() + base;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) *p++ = ',';
        p = std::to_chars(p, p + 10, v[i]).ptr;
      }
      w.out.resize(static_cast<std::size_t>(p - w.out.data()));
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) w.out.push_back(',');
        Codec<T>::write_json(w, v[i]);
      }
    }
    w.out.push_back(']');
  }

  static bool read_json(JsonReader& r, std::vector<T>& v) {
    if (r.peek() != '[') return r.invalid_type(expecting());
    if (!r.enter()) return false;
    r.advance();
    v.clear();
    if (r.peek() != ']') {
      for (;;) {
        if (r.peek() < 0) return r.fail("EOF while parsing a list");
        v.emplace_back();
        if (!Codec<T>::read_json(r, v.back())) return false;
        const int m = r.next_member(']', "expected `,` or `]`");
        if (m < 0) return false;
        if (m == 0) break;
      }
    }
    r.advance();
    r.leave();
    return true;
  }

  static void write_compact(CompactWriter& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      put_bytes(w.out, v.data(), v.size());
    } else if constexpr (std::is_same_v<T, float>) {
      put_varint(w.out, v.size());
      const std::size_t base = w.out.size();
      w.out.resize(base + v.size() * 4);
      if (!v.empty())
        std::memcpy(w.out.data() + base, v.data(), v.size() * 4);  // little-endian host
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      put_varint(w.out, v.size());
      const std::size_t base = w.out.size();
      w.out.resize(base + v.size() * 5);
      std::uint8_t* p = w.out.data() + base;
      for (std::uint32_t x : v) p = put_varint_raw(p, x);
      w.out.resize(static_cast<std::size_t>(p - w.out.data()));
    } else {
      put_varint(w.out, v.size());
      for (const auto& x : v) Codec<T>::write_compact(w, x);
    }
  }

  static bool read_compact(CompactReader& r, std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      std::size_t n;
      if (!r.length(n)) return false;
      v.assign(r.cursor(), r.cursor() + n);
      r.skip(n);
      return true;
    } else if constexpr (std::is_same_v<T, float>) {
      std::size_t n;
      if (!r.count(n, 4)) return false;
      v.resize(n);
      if (n) std::memcpy(v.data(), r.cursor(), n * 4);
      r.skip(n * 4);
      return true;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      std::size_t n;
      if (!r.count(n, 1)) return false;
      v.resize(n);
      std::size_t i = 0;
      // Unchecked decoding while five bytes are surely left; the checked reader handles the
      // tail and reports every fault.
      const std::uint8_t* p = r.cursor();
      const std::uint8_t* const safe_end = p + (r.remaining() >= 5 ? r.remaining() - 4 : 0);
      for (; i < n && p < safe_end; ++i) {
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
                if (b > 0x0F) return r.fail(compact_errors::kBadVarint);
                x |= b << 28;
              }
            }
          }
        }
        v[i] = x;
      }
      r.skip(static_cast<std::size_t>(p - r.cursor()));
      for (; i < n; ++i)
        if (!r.varint32(v[i])) return false;
      return true;
    } else {
      constexpr std::size_t min = detail::compact_min_size<T>();
      std::size_t n;
      if (!r.count(n, min)) return false;
      v.clear();
      // A zero-size element type cannot bound the count by the bytes left. The count is only
      // a claim: room for at most a mebibyte of items is taken ahead, the rest as items arrive.
      if (min > 0) v.reserve(std::min(n, detail::kMaxReserveBytes / sizeof(T)));
      if (!r.enter()) return false;
      for (std::size_t i = 0; i < n; ++i) {
        v.emplace_back();
        if (!Codec<T>::read_compact(r, v.back())) return false;
      }
      r.leave();
      return true;
    }
  }

  static void debug(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.append(", ");
      Codec<T>::debug(out, v[i]);
    }
    out.push_back(']');
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expecting() { return "a tuple of size 2"; }
  static void write_json(JsonWriter& w, const std::pair<A, B>& v) {
    w.out.push_back('[');
    Codec<A>::write_json(w, v.first);
    w.out.push_back(',');
    Codec<B>::write_json(w, v.second);
    w.out.push_back(']');
  }
  static bool read_json(JsonReader& r, std::pair<A, B>& v) {
    if (r.peek() != '[') return r.invalid_type(expecting());
    if (!r.enter()) return false;
    r.advance();
    auto too_short = [&](std::size_t n) {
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
      if (r.peek() == ',' || !r.tree_mode()) return detail::surplus_elements(r, 2);
      return r.next_member(']', "expected `,` or `]`") >= 0;
    }
    r.advance();
    r.leave();
    return true;
  }
  static void write_compact(CompactWriter& w, const std::pair<A, B>& v) {
    Codec<A>::write_compact(w, v.first);
    Codec<B>::write_compact(w, v.second);
  }
  static bool read_compact(CompactReader& r, std::pair<A, B>& v) {
    if (!r.enter() || !Codec<A>::read_compact(r, v.first) || !Codec<B>::read_compact(r, v.second))
      return false;
    r.leave();
    return true;
  }
  static void debug(std::string& out, const std::pair<A, B>& v) {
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
  static void write_json(JsonWriter& w, const StringMap<T>& m) {
    w.out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) w.out.push_back(',');
      first = false;
      append_json_string(w.out, k);
      w.out.push_back(':');
      Codec<T>::write_json(w, v);
    }
    w.out.push_back('}');
  }
  static bool read_json(JsonReader& r, StringMap<T>& m) {
    if (r.peek() != '{') return r.invalid_type(expecting());
    if (!r.enter()) return false;
    r.advance();
    m = {};
    if (r.peek() != '}') {
      std::string key;
      for (;;) {
        const int c = r.peek();
        if (c < 0) return r.fail("EOF while parsing an object");
        if (c != '"') return r.fail_at_next("key must be a string");
        if (!r.read_string(key)) return false;
        if (!r.expect(':', "expected `:`")) return false;
        T value{};
        if (!Codec<T>::read_json(r, value)) return false;
        m.insert_or_assign(std::move(key), std::move(value));
        const int n = r.next_member('}', "expected `,` or `}`");
        if (n < 0) return false;
        if (n == 0) break;
      }
    }
    r.advance();
    r.leave();
    return true;
  }
  static void write_compact(CompactWriter& w, const StringMap<T>& m) {
    put_varint(w.out, m.size());
    for (const auto& [k, v] : m) {
      put_bytes(w.out, k.data(), k.size());
      Codec<T>::write_compact(w, v);
    }
  }
  static bool read_compact(CompactReader& r, StringMap<T>& m) {
    std::size_t n;
    if (!r.count(n, 1) || !r.enter()) return false;
    m = {};
    for (std::size_t i = 0; i < n; ++i) {
      std::string key;
      T value{};
      if (!r.string(key) || !Codec<T>::read_compact(r, value)) return false;
      m.insert_or_assign(std::move(key), std::move(value));
    }
    r.leave();
    return true;
  }
  static void debug(std::string& out, const StringMap<T>& m) {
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

template <class T>
struct Codec<Box<T>> {
  static constexpr std::string_view expecting() { return Codec<T>::expecting(); }
  static void write_json(JsonWriter& w, const Box<T>& v) { Codec<T>::write_json(w, *v); }
  static bool read_json(JsonReader& r, Box<T>& v) { return Codec<T>::read_json(r, *v); }
  static void write_compact(CompactWriter& w, const Box<T>& v) { Codec<T>::write_compact(w, *v); }
  static bool read_compact(CompactReader& r, Box<T>& v) { return Codec<T>::read_compact(r, *v); }
  static void debug(std::string& out, const Box<T>& v) { Codec<T>::debug(out, *v); }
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
    auto parsed = parse_uuid(s);
    if (!parsed) return r.fail("UUID parsing failed: " + parsed.error());
    u = *parsed;
    return true;
  }
  static void write_compact(CompactWriter& w, const Uuid& u) {
    put_bytes(w.out, u.bytes.data(), 16);
  }
  static bool read_compact(CompactReader& r, Uuid& u) {
    std::size_t n;
    if (!r.length(n)) return false;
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
  static void write_compact(CompactWriter& w, const Json&) {
    w.fail("JSON values have no compact form");
  }
  static bool read_compact(CompactReader& r, Json&) {
    return r.fail(compact_errors::kDeserializeFailed);
  }
  static void debug(std::string& out, const Json& v);
};

// ---------------------------------------------------------------------------------------------
// Described records

namespace detail {

template <class T>
constexpr std::size_t wire_field_count() {
  std::size_t n = 0;
  for_each_field<T>([&](const auto& f) { n += f.on_wire ? 1 : 0; });
  return n;
}

template <class T>
struct RecordCodec {
  static constexpr auto& desc = descriptor<T>;
  static constexpr std::size_t kFields = std::decay_t<decltype(desc)>::size;
  static_assert(kFields <= 64, "records hold at most 64 fields");

  static std::string expecting_text() { return fmt::format("struct {}", desc.name); }
  static std::string expecting() { return expecting_text(); }

  template <class F>
  static void for_fields(F&& f) {
    std::apply([&](const auto&... fd) { (f(fd), ...); }, desc.fields);
  }
  template <class F>
  static void for_fields_indexed(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (f(std::get<I>(desc.fields), std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::make_index_sequence<kFields>{});
  }

  static const auto& only_field() { return std::get<0>(desc.fields); }

  static void write_json(JsonWriter& w, const T& v) {
    if constexpr (desc.transparent) {
      const auto& f = only_field();
      Codec<typename std::decay_t<decltype(f)>::member_type>::write_json(w, v.*(f.member));
      return;
    }
    w.out.push_back('{');
    write_json_members(w, v, true);
    w.out.push_back('}');
  }

  // The members "name":value, comma-separated; a comma before the first unless `first`.
  static void write_json_members(JsonWriter& w, const T& v, bool first) {
    for_fields([&](const auto& f) {
      if (!f.on_wire) return;
      if (!first) w.out.push_back(',');
      first = false;
      append_json_string(w.out, f.name);
      w.out.push_back(':');
      Codec<typename std::decay_t<decltype(f)>::member_type>::write_json(w, v.*(f.member));
    });
  }

  static void write_compact(CompactWriter& w, const T& v) {
    for_fields([&](const auto& f) {
      if (f.on_wire)
        Codec<typename std::decay_t<decltype(f)>::member_type>::write_compact(w, v.*(f.member));
    });
  }

  static bool read_compact(CompactReader& r, T& v) {
    // A transparent record is its inner value in JSON too: no level of its own.
    if (!desc.transparent && !r.enter()) return false;
    bool ok = true;
    for_fields([&](const auto& f) {
      if (ok && f.on_wire)
        ok = Codec<typename std::decay_t<decltype(f)>::member_type>::read_compact(r, v.*(f.member));
    });
    if (ok && !desc.transparent) r.leave();
    return ok;
  }

  // Reads the record's fields from an object or an array; `what` names the record in
  // messages ("struct X" or "struct variant E::V").
  static bool read_json_fields(JsonReader& r, T& v, std::string_view what) {
    const int c = r.peek();
    if (c == '{') return read_object(r, v);
    if (c == '[') return read_array(r, v, what);
    return r.invalid_type(what);
  }

  static bool read_json(JsonReader& r, T& v) {
    if constexpr (desc.transparent) {
      const auto& f = only_field();
      return Codec<typename std::decay_t<decltype(f)>::member_type>::read_json(r, v.*(f.member));
    } else {
      return read_json_fields(r, v, expecting_text());
    }
  }

  static bool read_object(JsonReader& r, T& v) {
    if (!r.enter()) return false;
    r.advance();
    std::uint64_t seen = 0;
    std::string key;
    if (r.peek() != '}') {
      for (;;) {
        const int c = r.peek();
        if (c < 0) return r.fail("EOF while parsing an object");
        if (c != '"') return r.fail_at_next("key must be a string");
        if (!r.read_string(key)) return false;
        int index = -1;
        for_fields_indexed([&](const auto& f, auto i) {
          if (index < 0 && f.on_wire && f.name == key) index = static_cast<int>(i());
        });
        if (index >= 0 && (seen >> index & 1)) {
          return r.fail(fmt::format("duplicate field `{}`", key));
        }
        if (!r.expect(':', "expected `:`")) return false;
        if (index < 0) {
          if (!r.skip_value()) return false;
        } else {
          seen |= std::uint64_t{1} << index;
          bool ok = true;
          for_fields_indexed([&](const auto& f, auto i) {
            if (static_cast<int>(i()) == index)
              ok = Codec<typename std::decay_t<decltype(f)>::member_type>::read_json(r,
                                                                                     v.*(f.member));
          });
          if (!ok) return false;
        }
        const int m = r.next_member('}', "expected `,` or `}`");
        if (m < 0) return false;
        if (m == 0) break;
      }
    }
    r.advance();
    r.leave();
    // The first required field missing, in declaration order.
    const char* missing = nullptr;
    std::string_view missing_name;
    for_fields_indexed([&](const auto& f, auto i) {
      if (!missing && f.on_wire && f.presence == Presence::required && !(seen >> i() & 1)) {
        missing = "missing";
        missing_name = f.name;
      }
    });
    if (missing) return r.fail(fmt::format("missing field `{}`", missing_name));
    return true;
  }

  static bool read_array(JsonReader& r, T& v, std::string_view what) {
    if (!r.enter()) return false;
    r.advance();
    constexpr std::size_t n_wire = wire_field_count<T>();
    std::size_t done = 0;
    bool ok = true, ended = false;
    for_fields([&](const auto& f) {
      if (!ok || !f.on_wire) return;
      if (ended) {
        if (f.presence != Presence::defaulted) {
          ok = false;
          r.fail(
              fmt::format("invalid length {}, expected {} with {}", done, what, elements(n_wire)));
        }
        return;
      }
      if (done > 0) {
        const int m = r.next_member(']', "expected `,` or `]`");
        if (m < 0) {
          ok = false;
          return;
        }
        if (m == 0) {
          ended = true;
          r.advance();
          if (f.presence != Presence::defaulted) {
            ok = false;
            r.fail(fmt::format("invalid length {}, expected {} with {}", done, what,
                               elements(n_wire)));
          }
          return;
        }
      } else if (r.peek() == ']') {
        ended = true;
        r.advance();
        if (f.presence != Presence::defaulted) {
          ok = false;
          r.fail(fmt::format("invalid length 0, expected {} with {}", what, elements(n_wire)));
        }
        return;
      }
      if (r.peek() < 0) {
        ok = false;
        r.fail("EOF while parsing a list");
        return;
      }
      ok = Codec<typename std::decay_t<decltype(f)>::member_type>::read_json(r, v.*(f.member));
      ++done;
    });
    if (!ok) return false;
    if (!ended) {
      const int c = r.peek();
      if (c != ']') return surplus_elements(r, done);
      r.advance();
    }
    r.leave();
    return true;
  }

  static void debug_fields(std::string& out, const T& v, std::string_view name) {
    out.append(name);
    if (kFields == 0) return;
    out.append(" { ");
    bool first = true;
    for_fields([&](const auto& f) {
      if (!first) out.append(", ");
      first = false;
      out.append(f.shown_name());
      out.append(": ");
      if (f.debug_fn) {
        f.debug_fn(out, v.*(f.member));
      } else {
        Codec<typename std::decay_t<decltype(f)>::member_type>::debug(out, v.*(f.member));
      }
    });
    out.append(" }");
  }

  static void debug(std::string& out, const T& v) {
    if constexpr (desc.transparent) {
      const auto& f = only_field();
      out.append(desc.name);
      out.push_back('(');
      Codec<typename std::decay_t<decltype(f)>::member_type>::debug(out, v.*(f.member));
      out.push_back(')');
    } else {
      debug_fields(out, v, desc.name);
    }
  }
};

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<Record<T>>> : detail::RecordCodec<T> {};

// ---------------------------------------------------------------------------------------------
// Described enumerations

namespace detail {

// A value where an enumeration should be that is neither a name nor a one-member object.
inline bool not_an_enum_value(JsonReader& r) {
  if (r.tree_mode()) return r.invalid_type("variant identifier");
  return r.fail_expected_value();
}

// After '{' of an enumeration value: the variant name.
inline bool read_variant_name(JsonReader& r, std::string& name) {
  const int k = r.peek();
  if (k == '"') return r.read_string(name);
  if (k == '}' && r.tree_mode())
    return r.fail_at_next("invalid value: map, expected map with a single key");
  return r.invalid_type("variant identifier");
}

// After the payload of {"Name":payload}: the closing brace and nothing else.
inline bool close_enum_object(JsonReader& r) {
  const int e = r.peek();
  if (e == '}') {
    r.advance();
    r.leave();
    return true;
  }
  if (e < 0) return r.fail("EOF while parsing an object");
  if (r.tree_mode()) return r.fail_at_next("invalid value: map, expected map with a single key");
  return r.fail("expected value");
}

template <class T>
struct EnumCodec {
  static constexpr auto& desc = descriptor<T>;
  using V = typename T::variant_type;
  static constexpr std::size_t N = std::variant_size_v<V>;
  static constexpr bool kInternallyTagged = !desc.tag.empty();

  static std::string expecting() { return fmt::format("enum {}", desc.name); }

  template <std::size_t I>
  using Alt = std::variant_alternative_t<I, V>;

  template <class F>
  static bool with_index(std::size_t index, F&& f) {
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (ok = f(std::integral_constant<std::size_t, I>{}), true) : false) ||
             ...);
    }
    (std::make_index_sequence<N>{});
    return ok;
  }

  // Calls f(index constant, alternative) for the held alternative. By index, not by type:
  // two variants may carry the same payload type (Text and Reasoning both hold a string).
  template <class F>
  static void visit_held(const T& v, F&& f) {
    with_index(v.value.index(), [&](auto I) {
      f(I, std::get<I()>(v.value));
      return true;
    });
  }

  static void write_json(JsonWriter& w, const T& v) {
    visit_held(v, [&](auto I, const auto& alt) {
      using A = Alt<I()>;
      constexpr auto& vd = desc.variants[I()];
      if constexpr (kInternallyTagged) {
        static_assert(vd.kind != VariantKind::payload,
                      "an internally tagged enumeration has unit and field variants only");
        w.out.push_back('{');
        append_json_string(w.out, desc.tag);
        w.out.push_back(':');
        append_json_string(w.out, vd.name);
        if constexpr (vd.kind == VariantKind::fields)
          RecordCodec<A>::write_json_members(w, alt, false);
        w.out.push_back('}');
      } else if constexpr (vd.kind == VariantKind::unit) {
        append_json_string(w.out, vd.name);
      } else {
        w.out.push_back('{');
        append_json_string(w.out, vd.name);
        w.out.push_back(':');
        if constexpr (vd.kind == VariantKind::payload) {
          Codec<A>::write_json(w, alt);
        } else {
          RecordCodec<A>::write_json(w, alt);
        }
        w.out.push_back('}');
      }
    });
  }

  static int find(std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
      if (desc.variants[i].name == name) return static_cast<int>(i);
    return -1;
  }

  static bool unknown(JsonReader& r, std::string_view name) {
    return r.fail(
        fmt::format("unknown variant `{}`, expected {}", name, expected_names(desc.variants)));
  }

  static bool read_json(JsonReader& r, T& v) {
    if constexpr (kInternallyTagged) {
      return read_json_internally_tagged(r, v);
    } else {
      return read_json_externally_tagged(r, v);
    }
  }

  static bool read_json_externally_tagged(JsonReader& r, T& v) {
    const int c = r.peek();
    std::string name;
    if (c == '"') {
      if (!r.read_string(name)) return false;
      const int i = find(name);
      if (i < 0) return unknown(r, name);
      const auto kind = desc.variants[static_cast<std::size_t>(i)].kind;
      if (kind != VariantKind::unit) {
        return r.fail(
            fmt::format("invalid type: unit variant, expected {}",
                        kind == VariantKind::payload ? "newtype variant" : "struct variant"));
      }
      return with_index(static_cast<std::size_t>(i), [&](auto I) {
        if constexpr (desc.variants[I()].kind == VariantKind::unit) v.value.template emplace<I()>();
        return true;
      });
    }
    if (c != '{') return not_an_enum_value(r);
    if (!r.enter()) return false;
    r.advance();
    if (!read_variant_name(r, name)) return false;
    const int i = find(name);
    if (i < 0) return unknown(r, name);
    if (!r.expect(':', "expected `:`")) return false;
    const bool ok = with_index(static_cast<std::size_t>(i), [&](auto I) {
      using A = Alt<I()>;
      constexpr auto& vd = desc.variants[I()];
      auto& alt = v.value.template emplace<I()>();
      if constexpr (vd.kind == VariantKind::unit) {
        Unit u;
        return Codec<Unit>::read_json(r, u);
      } else if constexpr (vd.kind == VariantKind::payload) {
        return Codec<A>::read_json(r, alt);
      } else {
        return RecordCodec<A>::read_json_fields(
            r, alt, fmt::format("struct variant {}::{}", desc.name, vd.name));
      }
    });
    return ok && close_enum_object(r);
  }

  // {"<tag>":"<name>", fields...} with the members in any order: the object is read whole,
  // then the fields are read from it without the tag. Faults inside carry the object's end
  // as their position.
  static bool read_json_internally_tagged(JsonReader& r, T& v) {
    if (r.peek() != '{') return r.invalid_type(fmt::format("internally tagged enum {}", desc.name));
    Json tree;
    if (!Codec<Json>::read_json(r, tree)) return false;
    auto& object = tree.as_object();
    const Json* tag_value = object.if_contains(desc.tag);
    if (!tag_value) return r.fail(fmt::format("missing field `{}`", desc.tag));
    if (!tag_value->is_string()) {
      std::string found;
      Codec<Json>::debug(found, *tag_value);
      return r.fail(fmt::format("invalid type: {}, expected variant identifier", found));
    }
    const std::string name(tag_value->get_string());
    const int i = find(name);
    if (i < 0) return unknown(r, name);
    object.erase(desc.tag);
    std::string rest;
    JsonWriter w{rest};
    Codec<Json>::write_json(w, tree);
    JsonReader inner(rest, /*tree_mode=*/true);
    const bool ok = with_index(static_cast<std::size_t>(i), [&](auto I) {
      using A = Alt<I()>;
      constexpr auto& vd = desc.variants[I()];
      auto& alt = v.value.template emplace<I()>();
      if constexpr (vd.kind == VariantKind::fields) {
        return RecordCodec<A>::read_json_fields(
            inner, alt, fmt::format("struct variant {}::{}", desc.name, vd.name));
      } else {
        (void)alt;
        return inner.skip_value();
      }
    });
    if (!ok) return r.fail(inner.take_error().message);
    return true;
  }

  static void write_compact(CompactWriter& w, const T& v) {
    put_varint(w.out, v.value.index());
    visit_held(v, [&](auto I, const auto& alt) {
      using A = Alt<I()>;
      constexpr auto& vd = desc.variants[I()];
      if constexpr (vd.kind == VariantKind::payload) {
        Codec<A>::write_compact(w, alt);
      } else if constexpr (vd.kind == VariantKind::fields) {
        RecordCodec<A>::write_compact(w, alt);
      }
    });
  }

  static bool read_compact(CompactReader& r, T& v) {
    std::uint32_t index;
    if (!r.varint32(index)) return false;
    if (index >= N) return r.fail(compact_errors::kDeserializeFailed);
    return with_index(index, [&](auto I) {
      using A = Alt<I()>;
      constexpr auto& vd = desc.variants[I()];
      auto& alt = v.value.template emplace<I()>();
      if constexpr (vd.kind == VariantKind::payload) {
        if (!r.enter() || !Codec<A>::read_compact(r, alt)) return false;
        r.leave();
        return true;
      } else if constexpr (vd.kind == VariantKind::fields) {
        return RecordCodec<A>::read_compact(r, alt);
      } else {
        return true;
      }
    });
  }

  static void debug(std::string& out, const T& v) {
    visit_held(v, [&](auto I, const auto& alt) {
      using A = Alt<I()>;
      constexpr auto& vd = desc.variants[I()];
      if constexpr (vd.kind == VariantKind::unit) {
        out.append(vd.shown_name());
      } else if constexpr (vd.kind == VariantKind::payload) {
        out.append(vd.shown_name());
        out.push_back('(');
        Codec<A>::debug(out, alt);
        out.push_back(')');
      } else {
        RecordCodec<A>::debug_fields(out, alt, vd.shown_name());
      }
    });
  }
};

template <class T>
struct UnitEnumCodec {
  static constexpr auto& desc = descriptor<T>;
  static constexpr std::size_t N = desc.variants.size();

  static std::string expecting() { return fmt::format("enum {}", desc.name); }

  static void write_json(JsonWriter& w, T v) {
    append_json_string(w.out, desc.variants[static_cast<std::size_t>(v)].name);
  }
  static int find(std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
      if (desc.variants[i].name == name) return static_cast<int>(i);
    return -1;
  }
  static bool unknown(JsonReader& r, std::string_view name) {
    return r.fail(
        fmt::format("unknown variant `{}`, expected {}", name, expected_names(desc.variants)));
  }
  static bool read_json(JsonReader& r, T& v) {
    const int c = r.peek();
    std::string name;
    if (c == '"') {
      if (!r.read_string(name)) return false;
      const int i = find(name);
      if (i < 0) return unknown(r, name);
      v = static_cast<T>(i);
      return true;
    }
    if (c != '{') return not_an_enum_value(r);
    if (!r.enter()) return false;
    r.advance();
    if (!read_variant_name(r, name)) return false;
    const int i = find(name);
    if (i < 0) return unknown(r, name);
    if (!r.expect(':', "expected `:`")) return false;
    Unit u;
    if (!Codec<Unit>::read_json(r, u) || !close_enum_object(r)) return false;
    v = static_cast<T>(i);
    return true;
  }
  static void write_compact(CompactWriter& w, T v) {
    put_varint(w.out, static_cast<std::uint64_t>(v));
  }
  static bool read_compact(CompactReader& r, T& v) {
    std::uint32_t index;
    if (!r.varint32(index)) return false;
    if (index >= N) return r.fail(compact_errors::kDeserializeFailed);
    v = static_cast<T>(index);
    return true;
  }
  static void debug(std::string& out, T v) {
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
  static void debug(std::string& out, const RangeU32& r) {
    append_uint(out, r.start);
    out.append("..");
    append_uint(out, r.end);
  }
};

template <>
struct Codec<Duration> : detail::RecordCodec<Duration> {
  static bool normalise(Duration& d) {
    if (d.nanos < 1'000'000'000u) return true;
    const std::uint64_t carry = d.nanos / 1'000'000'000u;
    if (d.secs > UINT64_MAX - carry) return false;
    d.secs += carry;
    d.nanos %= 1'000'000'000u;
    return true;
  }
  static bool read_json(JsonReader& r, Duration& d) {
    if (!detail::RecordCodec<Duration>::read_json(r, d)) return false;
    if (!normalise(d)) return r.fail("overflow deserializing Duration");
    return true;
  }
  static bool read_compact(CompactReader& r, Duration& d) {
    if (!detail::RecordCodec<Duration>::read_compact(r, d)) return false;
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
  CompactWriter w{out};
  Codec<T>::write_compact(w, v);
  return out;
}

// Reads one value from JSON text; only whitespace may follow it.
template <class T>
Result<T, DecodeError> read_json(std::string_view text) {
  JsonReader r(text);
  T v{};
  if (!Codec<T>::read_json(r, v) || !r.finish()) return unexpected(r.take_error());
  return v;
}

// Reads one value from an already parsed JSON value (messages carry no position).
template <class T>
Result<T, DecodeError> read_json_value(const Json& value) {
  std::string text;
  JsonWriter w{text};
  Codec<Json>::write_json(w, value);
  JsonReader r(text, /*tree_mode=*/true);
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
  if (exact && r.remaining() != 0)
    return unexpected(DecodeError{compact_errors::kDeserializeFailed, {}});
  return v;
}

template <class T>
std::string debug_text(const T& v) {
  std::string out;
  Codec<T>::debug(out, v);
  return out;
}

}  // namespace wire
