// Descriptors: every record and enumeration that travels is described once, here, and every
// backend (JSON writer and reader, compact writer and reader, debug text, JSON Schema) is a
// generic visitor over the description. A type is described by an ADL-found function
// `wire_describe(wire::tag<T>)` declared next to the type. Descriptors are constexpr data.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "wire/types.hpp"

namespace wire {

template <class T>
struct tag {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// What a JSON reader does when a field's key is missing:
//   required  -> "missing field" error;
//   optional  -> none (object form only; the array form still needs the element);
//   defaulted -> the member's value in a default-constructed owner (both forms).
enum class Presence : unsigned char { required, optional, defaulted };

template <class T, class M>
struct FieldDesc {
  using owner_type = T;
  using member_type = M;

  std::string_view name;
  M T::*member;
  Presence presence = Presence::required;
  bool on_wire = true;                                 // false: kept in memory only, never encoded
  std::string_view doc{};                              // schema "description"
  std::string_view debug_name{};                       // name in the debug text, when it differs
  void (*debug_fn)(std::string&, const M&) = nullptr;  // replaces the generic debug text
  bool custom_debug = false;                           // debug_fn is set

  constexpr FieldDesc defaulted() const {
    auto c = *this;
    c.presence = Presence::defaulted;
    return c;
  }
  constexpr FieldDesc in_memory() const {
    auto c = *this;
    c.on_wire = false;
    return c;
  }
  constexpr FieldDesc describe(std::string_view text) const {
    auto c = *this;
    c.doc = text;
    return c;
  }
  constexpr FieldDesc debug_as(std::string_view n) const {
    auto c = *this;
    c.debug_name = n;
    return c;
  }
  constexpr FieldDesc debug_with(void (*fn)(std::string&, const M&)) const {
    auto c = *this;
    c.debug_fn = fn;
    c.custom_debug = true;
    return c;
  }
  constexpr std::string_view shown_name() const { return debug_name.empty() ? name : debug_name; }
};

template <class T, class M>
constexpr FieldDesc<T, M> field(std::string_view name, M T::*member) {
  return FieldDesc<T, M>{name, member,
                         is_optional<M>::value ? Presence::optional : Presence::required};
}

// The field descriptors of a record: a plain aggregate with one base per field, read with
// `get<I>`. Far cheaper to instantiate than std::tuple, once per described record in every
// translation unit that sees it.
template <std::size_t I, class F>
struct FieldSlot {
  F value;
};

template <class Seq, class... Fields>
struct FieldListOf;
template <std::size_t... I, class... Fields>
struct FieldListOf<std::index_sequence<I...>, Fields...> : FieldSlot<I, Fields>... {};

template <class... Fields>
using FieldList = FieldListOf<std::index_sequence_for<Fields...>, Fields...>;

template <std::size_t I, class F>
constexpr const F& get(const FieldSlot<I, F>& slot) {
  return slot.value;
}

template <class T, class... Fields>
struct RecordDesc {
  using type = T;
  std::string_view name;
  std::string_view module;
  FieldList<Fields...> fields;
  std::string_view doc{};
  // A one-field wrapper record stands for its inner value in both encodings.
  bool transparent = false;

  constexpr RecordDesc describe(std::string_view text) const {
    auto c = *this;
    c.doc = text;
    return c;
  }
  constexpr RecordDesc as_transparent() const {
    auto c = *this;
    c.transparent = true;
    return c;
  }
  static constexpr std::size_t size = sizeof...(Fields);
};

template <class T, class... Fields>
constexpr RecordDesc<T, Fields...> record(std::string_view name, std::string_view module,
                                          Fields... fields) {
  return RecordDesc<T, Fields...>{name, module, FieldList<Fields...>{{fields}...}};
}

enum class VariantKind : unsigned char {
  unit,     // no payload; the alternative is an empty struct
  payload,  // one value; the alternative is the payload type
  fields,   // named fields; the alternative is a described record written in place
};

struct VariantDesc {
  std::string_view name;
  VariantKind kind;
  std::string_view doc{};
  std::string_view debug_name{};

  constexpr VariantDesc describe(std::string_view text) const {
    auto c = *this;
    c.doc = text;
    return c;
  }
  constexpr VariantDesc debug_as(std::string_view n) const {
    auto c = *this;
    c.debug_name = n;
    return c;
  }
  constexpr std::string_view shown_name() const { return debug_name.empty() ? name : debug_name; }
};

constexpr VariantDesc unit_variant(std::string_view name) {
  return {name, VariantKind::unit};
}
constexpr VariantDesc payload_variant(std::string_view name) {
  return {name, VariantKind::payload};
}
constexpr VariantDesc fields_variant(std::string_view name) {
  return {name, VariantKind::fields};
}

// An enumeration over T::variant_type (T derives from wire::Enum<...>).
template <class T, std::size_t N>
struct EnumDesc {
  using type = T;
  std::string_view name;
  std::string_view module;
  std::array<VariantDesc, N> variants;
  std::string_view doc{};
  // Non-empty: JSON puts the variant name under this key inside the variant's own object
  // ({"type":"text","text":…}) instead of wrapping the payload in a one-member object.
  std::string_view tag{};

  constexpr EnumDesc describe(std::string_view text) const {
    auto c = *this;
    c.doc = text;
    return c;
  }
  constexpr EnumDesc internally_tagged(std::string_view key) const {
    auto c = *this;
    c.tag = key;
    return c;
  }
};

template <class T, class... V>
constexpr EnumDesc<T, sizeof...(V)> enumeration(std::string_view name, std::string_view module,
                                                V... variants) {
  static_assert(sizeof...(V) == std::variant_size_v<typename T::variant_type>,
                "one variant descriptor per alternative");
  return EnumDesc<T, sizeof...(V)>{name, module, {variants...}};
}

// A C++ `enum class` whose values 0..N-1 are unit variants.
template <class T, std::size_t N>
struct UnitEnumDesc {
  using type = T;
  std::string_view name;
  std::string_view module;
  std::array<VariantDesc, N> variants;
  std::string_view doc{};

  constexpr UnitEnumDesc describe(std::string_view text) const {
    auto c = *this;
    c.doc = text;
    return c;
  }
};

template <class T, class... V>
constexpr UnitEnumDesc<T, sizeof...(V)> unit_enumeration(std::string_view name,
                                                         std::string_view module, V... variants) {
  return UnitEnumDesc<T, sizeof...(V)>{name, module, {variants...}};
}

template <class T>
struct is_record_desc : std::false_type {};
template <class T, class... F>
struct is_record_desc<RecordDesc<T, F...>> : std::true_type {};
template <class T>
struct is_enum_desc : std::false_type {};
template <class T, std::size_t N>
struct is_enum_desc<EnumDesc<T, N>> : std::true_type {};
template <class T>
struct is_unit_enum_desc : std::false_type {};
template <class T, std::size_t N>
struct is_unit_enum_desc<UnitEnumDesc<T, N>> : std::true_type {};

template <class T>
concept Described = requires {
  wire_describe(tag<T>{});
};

template <class T>
requires Described<T>
inline constexpr auto descriptor = wire_describe(tag<T>{});

template <class T>
concept Record = Described<T> && is_record_desc<std::decay_t<decltype(descriptor<T>)>>::value;
template <class T>
concept VariantEnum = Described<T> && is_enum_desc<std::decay_t<decltype(descriptor<T>)>>::value;
template <class T>
concept UnitEnum = Described<T> && is_unit_enum_desc<std::decay_t<decltype(descriptor<T>)>>::value;

// Visits each field descriptor of a record in declaration order.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(get<I>(descriptor<T>.fields)), ...);
  }
  (std::make_index_sequence<std::decay_t<decltype(descriptor<T>)>::size>{});
}

}  // namespace wire
