// Enumerations read from JSON strings that keep any text they do not know as `Other`, so a new
// value on the service never fails a read. Written back as their text; debug text is the name,
// or Other("text"). Plain values.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "wire/codec.hpp"

namespace kestrali_client {

// Tag provides `enum class Kind { …named…, Other }` and `names` for the named kinds.
template <class Tag>
struct OpenEnum {
  using Kind = typename Tag::Kind;
  Kind kind = Kind{};
  std::string other;  // the carried text of Other

  OpenEnum() = default;
  OpenEnum(Kind k) : kind(k) {}  // NOLINT: implicit on purpose
  static OpenEnum from_text(std::string_view text) {
    for (std::size_t i = 0; i < Tag::names.size(); ++i)
      if (Tag::names[i] == text) return OpenEnum(static_cast<Kind>(i));
    OpenEnum e(Kind::Other);
    e.other = std::string(text);
    return e;
  }
  bool is(Kind k) const { return kind == k; }
  std::string_view text() const {
    return kind == Kind::Other ? std::string_view(other)
                               : Tag::names[static_cast<std::size_t>(kind)];
  }
  std::string debug() const {
    if (kind != Kind::Other) return std::string(text());
    std::string out = "Other(";
    wire::append_debug_string(out, other);
    out.push_back(')');
    return out;
  }
  friend bool operator==(const OpenEnum&, const OpenEnum&) = default;
};

}  // namespace kestrali_client

namespace wire {

template <class Tag>
struct Codec<kestrali_client::OpenEnum<Tag>, void> {
  using E = kestrali_client::OpenEnum<Tag>;
  static constexpr std::string_view expecting() { return "a string"; }
  static void write_json(JsonWriter& w, const E& v) { append_json_string(w.out, v.text()); }
  static bool read_json(JsonReader& r, E& v) {
    if (r.peek() != '"') return r.invalid_type(expecting());
    std::string s;
    if (!r.read_string(s)) return false;
    v = E::from_text(s);
    return true;
  }
  static void debug(std::string& out, const E& v) { out.append(v.debug()); }
};

}  // namespace wire
