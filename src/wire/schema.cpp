/*
 * Assembles JSON Schema documents as ordinary JSON values and prints them indented, with schema
 * keywords in a fixed order. While a document is built, SchemaBuilder hands out unique definition
 * names and references to them, and the free functions adjust single schemas in place.
 * finish_root_schema comes last in building, since it empties the builder's definitions into the
 * root. Printing then alternates between three mutually dependent views of a value: a schema, a
 * map from names to schemas, and plain data. sha1_hex stands apart and turns any bytes into a hex
 * digest.
 */
#include "wire/schema.hpp"

#include <array>

#include <openssl/evp.h>

#include "wire/text_format.hpp"

namespace wire {

namespace {

// The view points into the member's own storage and is good only while the object is left
// unchanged.
std::string_view key_of(const boost::json::key_value_pair& m) {
  return {m.key().data(), m.key().size()};
}

// The type keyword may be one name or a list of names, so both forms are searched.
bool is_null_type(const Json& type) {
  if (type.is_string()) return type.get_string() == "null";
  if (type.is_array())
    for (const auto& t : type.get_array())
      if (t.is_string() && t.get_string() == "null") return true;
  return false;
}

// Removes `key` by moving the last member into its place (the order a swap-remove leaves).
void swap_remove(boost::json::object& o, std::string_view key) {
  const std::size_t n = o.size();
  std::size_t at = n;
  for (std::size_t i = 0; i < n; ++i)
    if (key_of(o.begin()[i]) == key) at = i;
  // A missing key leaves the object and its order untouched.
  if (at == n) return;
  boost::json::object out;
  out.reserve(n - 1);
  // Fills n - 1 places, taking the last member when it reaches the removed one: a, b, c, d without
  // b becomes a, d, c. If the removed member is the last, the loop ends before reaching it.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto& m = o.begin()[i == at ? n - 1 : i];
    out.emplace(m.key(), m.value());
  }
  o = std::move(out);
}

// Values under these keys are data and not schemas, so their members must not be reordered as
// keywords.
bool is_plain_key(std::string_view key) {
  return key == "default" || key == "examples" || key.starts_with("x-");
}

// The member names under these keys are chosen by users. A property that happens to be called
// title must keep its place, though its value is still a schema.
bool is_schema_map_key(std::string_view key) {
  return key == "$defs" || key == "properties" || key == "patternProperties" ||
         key == "definitions" || key == "dependentSchemas";
}

constexpr std::array<std::string_view, 7> kLeadingKeys = {
    "$id", "$schema", "title", "description", "type", "format", "properties"};

// Names the keys that write_schema_object writes in its first and last passes. A key given its own
// pass there must be listed here too, or the middle pass would write it a second time.
bool is_placed_key(std::string_view key) {
  for (auto k : kLeadingKeys)
    if (k == key) return true;
  return key == "$defs" || key == "definitions";
}

}  // namespace

// The same id gets the same name on every call. Different ids sharing a base are numbered from 2
// in order of arrival: Point, Point2, Point3.
const std::string& SchemaBuilder::definition_name(const std::string& id, std::string_view base) {
  if (auto it = id_to_name_.find(id); it != id_to_name_.end()) return it->second;
  std::string name(base);
  if (used_names_.contains(name)) {
    for (std::uint64_t i = 2;; ++i) {
      std::string candidate(base);
      append_uint(candidate, i);
      // Numbered names are checked as well, because another type may already have Point2 as its
      // plain name.
      if (!used_names_.contains(candidate)) {
        name = std::move(candidate);
        break;
      }
    }
  }
  // The set takes its copy before the next line moves the string away.
  used_names_.insert(name);
  return id_to_name_.emplace(id, std::move(name)).first->second;
}

// Builds a URI fragment holding a JSON Pointer, so the name is escaped at two levels. A name such
// as A/B<C> ends the text as A~1B%3CC%3E.
std::string schema_reference_text(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path(SchemaBuilder::definitions_path);
  // The leading # and the closing slash are stripped and put back, so the result has exactly one
  // of each whether or not the path has them.
  if (path.starts_with('#')) path.erase(0, 1);
  if (path.ends_with('/')) path.pop_back();
  std::string out = "#" + path + "/";
  // Unsigned bytes keep the shift below within the 16 hex digits. A character outside ASCII is
  // encoded byte by byte.
  for (unsigned char c : name) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!$&'()*+,-.:;=?@_").find(static_cast<char>(c)) != std::string_view::npos;
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else if (c == '~') {
      // In a JSON Pointer the tilde starts an escape and the slash separates steps; without these
      // two replacements the name could be read as several steps.
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Json SchemaBuilder::reference(std::string_view name) const {
  boost::json::object o;
  o.emplace("$ref", schema_reference_text(name));
  return o;
}

// Changes a schema in place so that it accepts null as well. The schema `true` already does and
// stays as it is. Composed schemas are wrapped in an anyOf, while simple ones have their type and
// their allowed values widened.
void make_nullable(Json& schema) {
  if (schema.is_bool()) {
    // The schema `false` accepts nothing, so adding null leaves null as the only accepted value.
    if (!schema.get_bool()) schema = detail::object_of({{"type", "null"}});
    return;
  }
  if (!schema.is_object()) return;
  auto& o = schema.get_object();
  // An anyOf standing alone with a null alternative is what the wrapping below produces, so a
  // second call does not nest it again.
  if (o.size() == 1) {
    if (const auto* any = o.if_contains("anyOf"); any && any->is_array()) {
      for (const auto& alt : any->get_array())
        if (alt.is_object())
          if (const auto* t = alt.get_object().if_contains("type"); t && is_null_type(*t)) return;
    }
  }
  // These keywords restrict the value independently of type, so adding null to type would not let
  // null through; the whole schema becomes one alternative.
  for (std::string_view k : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (o.contains(k)) {
      boost::json::array alternatives;
      // `o` refers into `schema` and is unusable after this move, hence the return without further
      // edits.
      alternatives.push_back(std::move(schema));
      alternatives.push_back(detail::object_of({{"type", "null"}}));
      schema = detail::object_of({{"anyOf", std::move(alternatives)}});
      return;
    }
  }
  if (auto* t = o.if_contains("type")) {
    if (t->is_string() && t->get_string() != "null") {
      boost::json::array both;
      // The old type name is copied into the new array before the array replaces it.
      both.emplace_back(t->get_string());
      both.emplace_back("null");
      *t = std::move(both);
    } else if (t->is_array() && !is_null_type(*t)) {
      t->get_array().emplace_back("null");
    }
  }
  if (const auto* c = o.if_contains("const")) {
    // A copy is needed because swap_remove rebuilds the object and `c` points into the old one.
    Json value = *c;
    swap_remove(o, "const");
    if (!value.is_null()) {
      boost::json::array values;
      values.push_back(std::move(value));
      values.emplace_back(nullptr);
      // A const permits a single value, so a const of 5 turns into an enum of 5 and null.
      o.insert_or_assign("enum", std::move(values));
    }
  } else if (auto* e = o.if_contains("enum"); e && e->is_array()) {
    // An enum that already lists null is not given a second one.
    bool has_null = false;
    for (const auto& v : e->get_array()) has_null = has_null || v.is_null();
    if (!has_null) e->get_array().emplace_back(nullptr);
  }
}

void add_property(Json& schema, std::string_view name, bool optional, Json property) {
  if (!schema.is_object()) return;
  auto& o = schema.get_object();
  // Indexing inserts a null when the key is missing, which the next line turns into an empty
  // object.
  auto& props = o["properties"];
  if (props.is_null()) props = boost::json::object();
  if (props.is_object()) props.get_object().insert_or_assign(name, std::move(property));
  if (!optional) {
    // This may insert a member and move the object's storage, so `props` must not be used from
    // here on.
    auto& required = o["required"];
    if (required.is_null()) required = boost::json::array();
    if (required.is_array()) required.get_array().emplace_back(name);
  }
}

// Describes an object with exactly one member: for the name Circle, {"Circle": payload} is
// accepted, while a missing or additional member is rejected.
Json tagged_variant_schema(std::string_view name, Json payload) {
  boost::json::object props;
  props.emplace(name, std::move(payload));
  boost::json::array required;
  required.emplace_back(name);
  boost::json::object o;
  o.reserve(4);
  o.emplace("type", "object");
  o.emplace("properties", std::move(props));
  o.emplace("required", std::move(required));
  o.emplace("additionalProperties", false);
  return o;
}

void set_description(Json& schema, std::string_view key, std::string_view text) {
  if (text.empty()) return;
  // `true` and an empty object accept the same values, but only the object can hold a text.
  // `false` is left alone, because as an object it would start to accept values.
  if (schema.is_bool() && schema.get_bool()) schema = boost::json::object();
  if (schema.is_object()) schema.get_object().insert_or_assign(key, text);
}

namespace detail {

Json finish_root_schema(Json root, std::string_view title, SchemaBuilder&& b) {
  if (!root.is_object()) {
    // A boolean root: true accepts everything, false nothing.
    root = root.is_bool() && !root.get_bool() ? object_of({{"not", boost::json::object()}})
                                              : Json(boost::json::object());
  }
  auto& o = root.get_object();
  // A title the root already has is kept, whereas $schema is always set.
  if (!o.contains("title")) o.emplace("title", title);
  o.insert_or_assign("$schema", SchemaBuilder::meta_schema);
  boost::json::object defs = std::move(b).take_definitions();
  if (!defs.empty()) {
    auto& target = o["$defs"];
    if (!target.is_object()) target = boost::json::object();
    auto& t = target.get_object();
    // Definitions already in the root stay, except that the builder's entry replaces one of the
    // same name.
    for (auto& m : defs) t.insert_or_assign(m.key(), std::move(m.value()));
  }
  return root;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Pretty text

void OrderedSchemaWriter::newline(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void OrderedSchemaWriter::write_scalar(const Json& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out_.append("null");
      break;
    case boost::json::kind::bool_:
      out_.append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      append_int(out_, v.get_int64());
      break;
    case boost::json::kind::uint64:
      append_uint(out_, v.get_uint64());
      break;
    case boost::json::kind::double_:
      append_json_f64(out_, v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      append_json_string(out_, {s.data(), s.size()});
      break;
    }
    // Arrays and objects are handled by the callers before they get here.
    default:
      break;
  }
}

// `element` decides how the entries are treated: write_schema orders the keywords of each entry,
// write_plain leaves the entries as stored.
void OrderedSchemaWriter::write_array(const Json& v, int depth,
                                      void (OrderedSchemaWriter::*element)(const Json&, int)) {
  const auto& a = v.get_array();
  if (a.empty()) {
    out_.append("[]");
    return;
  }
  out_.push_back('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) out_.push_back(',');
    first = false;
    newline(depth + 1);
    (this->*element)(e, depth + 1);
  }
  newline(depth);
  out_.push_back(']');
}

// Recurses only into itself, so everything below a plain key keeps its stored order, even parts
// that look like schemas.
void OrderedSchemaWriter::write_plain(const Json& v, int depth) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& m : o) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      append_json_string(out_, key_of(m));
      out_.append(": ");
      write_plain(m.value(), depth + 1);
    }
    newline(depth);
    out_.push_back('}');
  } else if (v.is_array()) {
    write_array(v, depth, &OrderedSchemaWriter::write_plain);
  } else {
    write_scalar(v);
  }
}

// Arrays are written as lists of schemas, which gives the alternatives of an anyOf the fixed order
// too; plain strings, as in required, pass through unchanged.
void OrderedSchemaWriter::write_schema(const Json& v, int depth) {
  if (v.is_object()) {
    write_schema_object(v.get_object(), depth);
  } else if (v.is_array()) {
    write_array(v, depth, &OrderedSchemaWriter::write_schema);
  } else {
    write_scalar(v);
  }
}

// Names keep their stored order and each value is written as a schema. Anything that is not an
// object is handed back to write_schema.
void OrderedSchemaWriter::write_schema_map(const Json& v, int depth) {
  if (!v.is_object()) {
    write_schema(v, depth);
    return;
  }
  const auto& o = v.get_object();
  if (o.empty()) {
    out_.append("{}");
    return;
  }
  out_.push_back('{');
  bool first = true;
  for (const auto& m : o) {
    if (!first) out_.push_back(',');
    first = false;
    newline(depth + 1);
    append_json_string(out_, key_of(m));
    out_.append(": ");
    write_schema(m.value(), depth + 1);
  }
  newline(depth);
  out_.push_back('}');
}

void OrderedSchemaWriter::write_member_value(std::string_view key, const Json& v, int depth) {
  if (is_plain_key(key)) {
    write_plain(v, depth);
  } else if (is_schema_map_key(key)) {
    write_schema_map(v, depth);
  } else {
    write_schema(v, depth);
  }
}

// Writes in three passes: the leading keywords in table order, the remaining keys as stored, then
// the definitions. Stored as required, $defs, type, the members come out as type, required, $defs.
void OrderedSchemaWriter::write_schema_object(const boost::json::object& o, int depth) {
  if (o.empty()) {
    out_.append("{}");
    return;
  }
  out_.push_back('{');
  bool first = true;
  // All three passes share this lambda and its `first` flag, so the commas are right whichever
  // pass writes the first member.
  auto member = [&](std::string_view key, const Json& value) {
    if (!first) out_.push_back(',');
    first = false;
    newline(depth + 1);
    append_json_string(out_, key);
    out_.append(": ");
    write_member_value(key, value, depth + 1);
  };
  for (auto k : kLeadingKeys)
    if (const auto* v = o.if_contains(k)) member(k, *v);
  for (const auto& m : o)
    if (!is_placed_key(key_of(m))) member(key_of(m), m.value());
  for (std::string_view k : {"$defs", "definitions"})
    if (const auto* v = o.if_contains(k)) member(k, *v);
  newline(depth);
  out_.push_back('}');
}

std::string write_schema_text(const Json& schema) {
  std::string out;
  OrderedSchemaWriter(out).write(schema);
  return out;
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 is always available in the default provider; a failure is a broken installation.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len != 20)
    std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(40, '0');
  // Each byte gives two digits, high half first, so 20 bytes fill the 40 places exactly; 0xA9
  // becomes a9.
  for (unsigned int i = 0; i < 20; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace wire
