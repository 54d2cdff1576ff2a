// JSON Schema (draft 2020-12) backend over the same descriptors as the codecs: every type
// that travels answers `WireSchema<T>` (name, id, placement, describe). A `SchemaBuilder`
// collects the "$defs" of one document; `OrderedSchemaWriter` renders a document as the exact
// pretty text whose SHA-1 both peers compare. Pure functions; a builder serves one thread and
// one document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "wire/codec.hpp"

namespace wire {

// The meta-schema of JSON Schema draft 2020-12.
inline constexpr std::string_view kSchemaMetaUri = "https://json-schema.org/draft/2020-12/schema";

// The state of one schema document: definitions in order of first registration, the names
// handed out and the name of each registered type id. Consumed by `build_root_schema`.
class SchemaBuilder {
 public:
  static constexpr std::string_view definitions_path = "/$defs";
  static constexpr std::string_view meta_schema = kSchemaMetaUri;
  // Documents describe what a reader accepts: a property that may be absent when a message is
  // read is not required.
  static constexpr bool reading = true;

  SchemaBuilder() = default;
  SchemaBuilder(SchemaBuilder&&) = default;
  SchemaBuilder& operator=(SchemaBuilder&&) = default;
  SchemaBuilder(const SchemaBuilder&) = delete;
  SchemaBuilder& operator=(const SchemaBuilder&) = delete;

  // The definition name of a by-reference type: the one given to `id` before, else `base`,
  // else `base` with the smallest number from 2 that is still free.
  const std::string& definition_name(const std::string& id, std::string_view base);

  // {"$ref": "#/$defs/<escaped name>"}.
  Json reference(std::string_view name) const;

  bool has_definition(std::string_view name) const { return definitions_.contains(name); }
  // The placeholder `false` fixes the definition's position before the type is described,
  // and ends every cycle of references.
  void reserve_definition(std::string_view name) { definitions_.insert_or_assign(name, false); }
  void store_definition(std::string_view name, Json schema) {
    definitions_.insert_or_assign(name, std::move(schema));
  }

  const boost::json::object& definitions() const { return definitions_; }
  boost::json::object take_definitions() && { return std::move(definitions_); }

 private:
  boost::json::object definitions_;
  std::unordered_set<std::string> used_names_;
  std::unordered_map<std::string, std::string> id_to_name_;
};

// The reference text of a definition name (JSON Pointer and URI fragment escaping).
std::string schema_reference_text(std::string_view name);

// Makes `schema` also accept null: false becomes {"type": "null"}; a reference or combinator
// is wrapped as {"anyOf": [schema, {"type": "null"}]} (unless it already is such an anyOf);
// otherwise "type" gains "null", and "const" is swap-removed into "enum": [value, null].
void make_nullable(Json& schema);

// Adds `name: property` under "properties"; unless optional, appends the name to "required".
void add_property(Json& schema, std::string_view name, bool optional, Json property);

// {"type": "object", "properties": {name: payload}, "required": [name],
//  "additionalProperties": false}.
Json tagged_variant_schema(std::string_view name, Json payload);

// Puts `key: text` on an object schema; an empty text does nothing.
void set_description(Json& schema, std::string_view key, std::string_view text);

// {"type": "string", "enum": [names...]}.
template <std::size_t N>
Json string_enum_schema(const std::array<VariantDesc, N>& variants, bool units_only) {
  boost::json::array names;
  for (const auto& v : variants)
    if (!units_only || v.kind == VariantKind::unit) names.emplace_back(v.name);
  boost::json::object o;
  o.emplace("type", "string");
  o.emplace("enum", std::move(names));
  return o;
}

// ---------------------------------------------------------------------------------------------
// The capability of every type in a message. Specialised per type: primitives and containers
// below, described records and enumerations from their descriptors, leaves by hand.

template <class T, class Enable = void>
struct WireSchema;

template <class T>
Json schema_or_ref(SchemaBuilder& b);

namespace detail {

struct InlineSchema {
  static constexpr bool is_inline = true;
};

inline Json object_of(std::initializer_list<std::pair<std::string_view, Json>> members) {
  boost::json::object o;
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.emplace(k, v);
  return o;
}

}  // namespace detail

#define WIRE_PRIMITIVE_SCHEMA(T, NAME, ...)                                         \
  template <>                                                                       \
  struct WireSchema<T> : detail::InlineSchema {                                     \
    static std::string schema_name() { return NAME; }                               \
    static std::string schema_id() { return NAME; }                                 \
    static Json describe(SchemaBuilder&) { return detail::object_of(__VA_ARGS__); } \
  };
WIRE_PRIMITIVE_SCHEMA(bool, "boolean", {{"type", "boolean"}})
WIRE_PRIMITIVE_SCHEMA(std::uint8_t, "uint8",
                      {{"type", "integer"}, {"format", "uint8"}, {"minimum", 0}, {"maximum", 255}})
WIRE_PRIMITIVE_SCHEMA(std::uint32_t, "uint32",
                      {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}})
WIRE_PRIMITIVE_SCHEMA(std::uint64_t, "uint64",
                      {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}})
WIRE_PRIMITIVE_SCHEMA(usize, "uint", {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}})
WIRE_PRIMITIVE_SCHEMA(isize, "int", {{"type", "integer"}, {"format", "int"}})
WIRE_PRIMITIVE_SCHEMA(std::int32_t, "int32", {{"type", "integer"}, {"format", "int32"}})
WIRE_PRIMITIVE_SCHEMA(std::int64_t, "int64", {{"type", "integer"}, {"format", "int64"}})
WIRE_PRIMITIVE_SCHEMA(float, "float", {{"type", "number"}, {"format", "float"}})
WIRE_PRIMITIVE_SCHEMA(std::string, "string", {{"type", "string"}})
WIRE_PRIMITIVE_SCHEMA(Unit, "null", {{"type", "null"}})
#undef WIRE_PRIMITIVE_SCHEMA

template <>
struct WireSchema<Uuid> : detail::InlineSchema {
  static std::string schema_name() { return "Uuid"; }
  static std::string schema_id() { return "uuid::Uuid"; }
  static Json describe(SchemaBuilder&) {
    return detail::object_of({{"type", "string"}, {"format", "uuid"}});
  }
};

template <class T>
struct WireSchema<std::optional<T>> : detail::InlineSchema {
  static std::string schema_name() { return "Nullable_" + WireSchema<T>::schema_name(); }
  static std::string schema_id() { return "Option<" + WireSchema<T>::schema_id() + ">"; }
  static Json describe(SchemaBuilder& b) {
    Json s = schema_or_ref<T>(b);
    make_nullable(s);
    return s;
  }
};

template <class T>
struct WireSchema<std::vector<T>> : detail::InlineSchema {
  static std::string schema_name() { return "Array_of_" + WireSchema<T>::schema_name(); }
  static std::string schema_id() { return "[" + WireSchema<T>::schema_id() + "]"; }
  static Json describe(SchemaBuilder& b) {
    boost::json::object o;
    o.emplace("type", "array");
    o.emplace("items", schema_or_ref<T>(b));
    return o;
  }
};

template <class A, class B>
struct WireSchema<std::pair<A, B>> : detail::InlineSchema {
  static std::string schema_name() {
    return "Tuple_of_" + WireSchema<A>::schema_name() + "_and_" + WireSchema<B>::schema_name();
  }
  static std::string schema_id() {
    return "(" + WireSchema<A>::schema_id() + "," + WireSchema<B>::schema_id() + ")";
  }
  static Json describe(SchemaBuilder& b) {
    boost::json::array items;
    items.push_back(schema_or_ref<A>(b));
    items.push_back(schema_or_ref<B>(b));
    boost::json::object o;
    o.emplace("type", "array");
    o.emplace("prefixItems", std::move(items));
    o.emplace("minItems", 2);
    o.emplace("maxItems", 2);
    return o;
  }
};

template <class V>
struct WireSchema<StringMap<V>> : detail::InlineSchema {
  static std::string schema_name() { return "Map_of_" + WireSchema<V>::schema_name(); }
  static std::string schema_id() { return "Map<" + WireSchema<V>::schema_id() + ">"; }
  static Json describe(SchemaBuilder& b) {
    boost::json::object o;
    o.emplace("type", "object");
    o.emplace("additionalProperties", schema_or_ref<V>(b));
    return o;
  }
};

// A free JSON value accepts anything.
template <>
struct WireSchema<Json> : detail::InlineSchema {
  static std::string schema_name() { return "AnyValue"; }
  static std::string schema_id() { return "AnyValue"; }
  static Json describe(SchemaBuilder&) { return true; }
};

// A boxed value is its content: same name, id, placement and definition.
template <class T>
struct WireSchema<Box<T>> : WireSchema<T> {};

// ---------------------------------------------------------------------------------------------
// Described records and enumerations

namespace detail {

template <class T>
struct DescribedIdentity {
  static constexpr bool is_inline = false;
  static std::string schema_name() { return std::string(descriptor<T>.name); }
  static std::string schema_id() {
    std::string id(descriptor<T>.module);
    id += "::";
    id += descriptor<T>.name;
    return id;
  }
};

// JSON value of a defaulted field: the member of a default-constructed owner, through the
// field's own JSON writer. None when that text does not read back as JSON.
template <class T, class F>
std::optional<Json> default_value(const F& f) {
  static const T owner{};
  using M = typename F::member_type;
  auto parsed = read_json<Json>(to_json<M>(owner.*(f.member)));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

template <class T>
struct RecordSchema : DescribedIdentity<T> {
  static constexpr auto& desc = descriptor<T>;

  // The record as an object schema, also used in place for a variant with named fields.
  static Json object_schema(SchemaBuilder& b) {
    Json schema = object_of({{"type", "object"}});
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (add_field<I>(b, schema), ...);
    }
    (std::make_index_sequence<std::decay_t<decltype(desc)>::size>{});
    set_description(schema, "description", desc.doc);
    return schema;
  }

  static Json describe(SchemaBuilder& b) {
    if constexpr (desc.transparent) {
      static_assert(std::decay_t<decltype(desc)>::size == 1, "a wrapper record has one field");
      using M = typename std::decay_t<decltype(get<0>(desc.fields))>::member_type;
      return schema_or_ref<M>(b);
    } else {
      return object_schema(b);
    }
  }

 private:
  template <std::size_t I>
  static void add_field(SchemaBuilder& b, Json& schema) {
    constexpr auto& f = get<I>(desc.fields);
    // In-memory fields are not described at all: their types need no schema.
    if constexpr (f.on_wire) add_wire_field(b, schema, f);
  }

  template <class F>
  static void add_wire_field(SchemaBuilder& b, Json& schema, const F& f) {
    Json property = schema_or_ref<typename F::member_type>(b);
    set_description(property, "description", f.doc);
    if (f.presence == Presence::defaulted) {
      if (auto d = default_value<T>(f); d && property.is_object())
        property.get_object().insert_or_assign("default", std::move(*d));
    }
    const bool optional = SchemaBuilder::reading && f.presence != Presence::required;
    add_property(schema, f.name, optional, std::move(property));
  }
};

template <class T>
struct EnumSchema : DescribedIdentity<T> {
  static constexpr auto& desc = descriptor<T>;
  using V = typename T::variant_type;
  static constexpr std::size_t N = std::variant_size_v<V>;

  static constexpr bool has_unit() {
    for (const auto& v : desc.variants)
      if (v.kind == VariantKind::unit) return true;
    return false;
  }
  static constexpr bool all_unit() {
    for (const auto& v : desc.variants)
      if (v.kind != VariantKind::unit) return false;
    return true;
  }

  static Json describe(SchemaBuilder& b) {
    static_assert(desc.tag.empty(), "no schema for internally tagged enumerations");
    Json schema;
    if constexpr (all_unit()) {
      schema = string_enum_schema(desc.variants, true);
    } else {
      boost::json::array alternatives;
      if constexpr (has_unit()) alternatives.push_back(string_enum_schema(desc.variants, true));
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (add_variant<I>(b, alternatives), ...);
      }
      (std::make_index_sequence<N>{});
      schema = object_of({{"oneOf", std::move(alternatives)}});
    }
    set_description(schema, "description", desc.doc);
    return schema;
  }

 private:
  template <std::size_t I>
  static void add_variant(SchemaBuilder& b, boost::json::array& alternatives) {
    constexpr auto& vd = desc.variants[I];
    using A = std::variant_alternative_t<I, V>;
    if constexpr (vd.kind != VariantKind::unit) {
      Json payload;
      if constexpr (vd.kind == VariantKind::payload) {
        payload = schema_or_ref<A>(b);
      } else {
        payload = RecordSchema<A>::object_schema(b);
      }
      Json alternative = tagged_variant_schema(vd.name, std::move(payload));
      set_description(alternative, "description", vd.doc);
      alternatives.push_back(std::move(alternative));
    }
  }
};

template <class T>
struct UnitEnumSchema : DescribedIdentity<T> {
  static Json describe(SchemaBuilder&) {
    Json schema = string_enum_schema(descriptor<T>.variants, false);
    set_description(schema, "description", descriptor<T>.doc);
    return schema;
  }
};

}  // namespace detail

template <class T>
struct WireSchema<T, std::enable_if_t<Record<T>>> : detail::RecordSchema<T> {};
template <class T>
struct WireSchema<T, std::enable_if_t<VariantEnum<T>>> : detail::EnumSchema<T> {};
template <class T>
struct WireSchema<T, std::enable_if_t<UnitEnum<T>>> : detail::UnitEnumSchema<T> {};

// range<u32> is described by its record descriptor under a name of its own.
template <>
struct WireSchema<RangeU32> : detail::RecordSchema<RangeU32> {
  static std::string schema_name() {
    return "Range_of_" + WireSchema<std::uint32_t>::schema_name();
  }
  static std::string schema_id() { return "Range<" + WireSchema<std::uint32_t>::schema_id() + ">"; }
};

// The schema of a `Result<Ok, Err>` envelope ({"Ok": ...} or {"Err": ...}); only ever a root.
template <class Ok, class Err>
struct ResultSchema {
  static constexpr bool is_inline = false;
  static std::string schema_name() {
    return "Result_of_" + WireSchema<Ok>::schema_name() + "_or_" + WireSchema<Err>::schema_name();
  }
  static std::string schema_id() {
    return "Result<" + WireSchema<Ok>::schema_id() + ", " + WireSchema<Err>::schema_id() + ">";
  }
  static Json describe(SchemaBuilder& b) {
    boost::json::array alternatives;
    alternatives.push_back(side("Ok", schema_or_ref<Ok>(b)));
    alternatives.push_back(side("Err", schema_or_ref<Err>(b)));
    return detail::object_of({{"oneOf", std::move(alternatives)}});
  }

 private:
  static Json side(std::string_view name, Json payload) {
    Json s = detail::object_of({{"type", "object"}});
    add_property(s, name, false, std::move(payload));
    return s;
  }
};

// ---------------------------------------------------------------------------------------------
// Documents

// The schema a part of type T gets in its parent: in place, or a reference to T's one
// definition, registered (placeholder first, then described) at its first reference.
template <class T>
Json schema_or_ref(SchemaBuilder& b) {
  using S = WireSchema<T>;
  if constexpr (S::is_inline) {
    return S::describe(b);
  } else {
    const std::string name = b.definition_name(S::schema_id(), S::schema_name());
    Json ref = b.reference(name);
    if (!b.has_definition(name)) {
      b.reserve_definition(name);
      Json schema = S::describe(b);
      b.store_definition(name, std::move(schema));
    }
    return ref;
  }
}

namespace detail {
Json finish_root_schema(Json root, std::string_view title, SchemaBuilder&& b);
}

// The root document of T: T described in place, "title", "$schema" and the definitions.
template <class T>
Json build_root_schema(SchemaBuilder&& b) {
  Json root = WireSchema<T>::describe(b);
  return detail::finish_root_schema(std::move(root), WireSchema<T>::schema_name(), std::move(b));
}

// Writes a schema document as pretty JSON (two blanks per level) with the keys of every
// schema object in the fixed order: "$id", "$schema", "title", "description", "type",
// "format", "properties", the other keys in insertion order, "$defs", "definitions".
class OrderedSchemaWriter {
 public:
  explicit OrderedSchemaWriter(std::string& out) : out_(out) {}
  void write(const Json& schema) { write_schema(schema, 0); }

 private:
  void write_schema(const Json& v, int depth);
  void write_schema_object(const boost::json::object& o, int depth);
  void write_schema_map(const Json& v, int depth);
  void write_plain(const Json& v, int depth);
  void write_member_value(std::string_view key, const Json& v, int depth);
  void write_scalar(const Json& v);
  void newline(int depth);
  // Elements one per line, each written by (this->*element)(e, depth + 1).
  void write_array(const Json& v, int depth,
                   void (OrderedSchemaWriter::*element)(const Json&, int));

  std::string& out_;
};

std::string write_schema_text(const Json& schema);

// Appends the pretty text of T's root document, built with a fresh builder.
template <class T>
void append_schema_document(std::string& out) {
  const Json doc = build_root_schema<T>(SchemaBuilder{});
  OrderedSchemaWriter(out).write(doc);
}

// The root documents of the given types, joined with nothing between them.
template <class... Types>
std::string schema_documents_text() {
  std::string out;
  out.reserve(sizeof...(Types) * 16384);
  (append_schema_document<Types>(out), ...);
  return out;
}

// SHA-1 of `bytes` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace wire
