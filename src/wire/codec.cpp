// The record and enumeration loops over the tables every described type builds (codec.hpp):
// compiled once here instead of once per type in every user.
#include "wire/codec.hpp"

namespace wire::detail {

namespace {

// FieldEntry::at takes a mutable owner, so const is cast away for the call and put back on the
// result. The write and debug functions go through here; the read functions call at directly.
const void* member(const void* owner, const FieldEntry& f) {
  return f.at(const_cast<void*>(owner));
}

// For transparent records, which must have at least one field; callers test t.transparent first
// and nothing is checked here.
const FieldEntry& only_field(const RecordTable& t) {
  return t.fields[0];
}

// "one name", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const VariantEntry* vs, std::size_t n) {
  if (n == 0) return "there are no variants";
  if (n == 1) return fmt::format("`{}`", vs[0].desc->name);
  if (n == 2) return fmt::format("`{}` or `{}`", vs[0].desc->name, vs[1].desc->name);
  std::string s = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", vs[i].desc->name);
  }
  return s;
}

// The same wording for enumerations described by a plain span of VariantDesc; keep the two
// overloads in step so that errors read alike.
std::string expected_names(std::span<const VariantDesc> vs) {
  if (vs.empty()) return "there are no variants";
  if (vs.size() == 1) return fmt::format("`{}`", vs[0].name);
  if (vs.size() == 2) return fmt::format("`{}` or `{}`", vs[0].name, vs[1].name);
  std::string s = "one of ";
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", vs[i].name);
  }
  return s;
}

// The members of a record in object form, in any order.
class RecordMembers final : public MemberSink {
 public:
  RecordMembers(void* v, const RecordTable& t) : v_(v), t_(t) {}

  // Looks the name up and leaves its index for the value call that follows, with -1 for an unknown
  // name. Fields that are not on the wire count as unknown, so input cannot set them.
  bool key(JsonReader& r, const std::string& key) override {
    index_ = -1;
    for (std::size_t i = 0; i < t_.size; ++i) {
      if (t_.fields[i].on_wire && t_.fields[i].name == key) {
        index_ = static_cast<int>(i);
        break;
      }
    }
    // The bit is set in value, so a repeat is caught before it can overwrite the first value.
    // Unknown names have no bit and may repeat.
    if (index_ >= 0 && (seen_ >> index_ & 1))
      return r.fail(fmt::format("duplicate field `{}`", key));
    return true;
  }

  bool value(JsonReader& r, const std::string&) override {
    if (index_ < 0) return r.skip_value();
    // One bit per table index, so indexes must stay below 64. After fields 0 and 2 the mask is
    // binary 101, and check_required then reports field 1 if it is required.
    seen_ |= std::uint64_t{1} << index_;
    const FieldEntry& f = t_.fields[index_];
    return f.ops->read_json(r, f.at(v_));
  }

  // The first required field missing, in declaration order.
  bool check_required(JsonReader& r) const {
    for (std::size_t i = 0; i < t_.size; ++i) {
      const FieldEntry& f = t_.fields[i];
      if (f.on_wire && f.presence == Presence::required && !(seen_ >> i & 1))
        return r.fail(fmt::format("missing field `{}`", f.name));
    }
    return true;
  }

 private:
  void* v_;
  const RecordTable& t_;
  std::uint64_t seen_ = 0;
  int index_ = -1;
};

// Members may come in any order, so missing fields can only be determined once the whole object
// has been read.
bool read_object(JsonReader& r, void* v, const RecordTable& t) {
  RecordMembers members(v, t);
  return r.read_members(members) && members.check_required(r);
}

// Fills the fields by position, in table order; a field that is not on the wire takes no position.
// `done` counts the elements read, and `ended` means the closing bracket has already been
// consumed, after which only defaulted fields may remain.
bool read_array(JsonReader& r, void* v, const RecordTable& t, std::string_view what) {
  if (!r.enter()) return false;
  r.advance();
  auto short_array = [&](std::size_t done) {
    return r.fail(
        fmt::format("invalid length {}, expected {} with {}", done, what, elements(t.wire_size)));
  };
  std::size_t done = 0;
  bool ended = false;
  for (std::size_t i = 0; i < t.size; ++i) {
    const FieldEntry& f = t.fields[i];
    if (!f.on_wire) continue;
    if (ended) {
      // Stricter than the object form: here any presence other than defaulted fails, while
      // check_required fails only for required.
      if (f.presence != Presence::defaulted) return short_array(done);
      continue;
    }
    if (done > 0) {
      // A separator is due before each element but the first. For two fields, `[1]` stops here
      // with m at 0 and done at 1, so a second field that is not defaulted fails with "invalid
      // length 1".
      const int m = r.next_member(']', "expected `,` or `]`");
      if (m < 0) return false;
      if (m == 0) {
        ended = true;
        r.advance();
        if (f.presence != Presence::defaulted) return short_array(done);
        continue;
      }
    } else if (r.peek() == ']') {
      // An empty array is accepted when every wire field is defaulted.
      ended = true;
      r.advance();
      if (f.presence != Presence::defaulted) return short_array(0);
      continue;
    }
    if (r.peek() < 0) return r.fail("EOF while parsing a list");
    if (!f.ops->read_json(r, f.at(v))) return false;
    ++done;
  }
  if (!ended) {
    // Every wire field has its value, but the bracket is still unread; anything else at this point
    // is a surplus element.
    if (r.peek() != ']') return surplus_elements(r, done);
    r.advance();
  }
  // Balances the enter at the top. Failing paths return without it, as the false result ends the
  // read in the callers too.
  r.leave();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

std::string record_expecting(std::string_view name) {
  return fmt::format("struct {}", name);
}

std::string record_expecting(const RecordTable& t) {
  return record_expecting(t.name);
}

// A transparent record writes its inner value alone, with no braces and no field name.
void write_record_json(JsonWriter& w, const void* v, const RecordTable& t) {
  if (t.transparent) {
    const FieldEntry& f = only_field(t);
    f.ops->write_json(w, member(v, f));
    return;
  }
  w.out.push_back('{');
  write_record_members(w, v, t, true);
  w.out.push_back('}');
}

// Pass `first` as false when a member has already been written, as write_enum_json does after the
// tag; the first field then gets a comma too.
void write_record_members(JsonWriter& w, const void* v, const RecordTable& t, bool first) {
  for (std::size_t i = 0; i < t.size; ++i) {
    const FieldEntry& f = t.fields[i];
    if (!f.on_wire) continue;
    if (!first) w.out.push_back(',');
    first = false;
    append_json_string(w.out, f.name);
    w.out.push_back(':');
    f.ops->write_json(w, member(v, f));
  }
}

// Neither names nor a count are written, so the table order of the wire fields is the format. A
// reader whose table differs in order or number would misread the bytes.
void write_record_compact(CompactWriter& w, const void* v, const RecordTable& t) {
  for (std::size_t i = 0; i < t.size; ++i) {
    const FieldEntry& f = t.fields[i];
    if (f.on_wire) f.ops->write_compact(w, member(v, f));
  }
}

bool read_record_compact(CompactReader& r, void* v, const RecordTable& t) {
  // A transparent record is its inner value in JSON too: no level of its own.
  if (!t.transparent && !r.enter()) return false;
  // Must visit the fields in the order write_record_compact used. Presence plays no part, so each
  // wire field has to be there. A failure leaves the earlier fields already overwritten.
  for (std::size_t i = 0; i < t.size; ++i) {
    const FieldEntry& f = t.fields[i];
    if (f.on_wire && !f.ops->read_compact(r, f.at(v))) return false;
  }
  if (!t.transparent) r.leave();
  return true;
}

// Accepts an object or an array, although the writer produces only objects. `what` names the
// expected type in errors: "struct X" for a record, "struct variant E::V" for an enumeration's
// fields.
bool read_record_fields(JsonReader& r, void* v, const RecordTable& t, std::string_view what) {
  const int c = r.peek();
  if (c == '{') return read_object(r, v, t);
  if (c == '[') return read_array(r, v, t, what);
  return r.invalid_type(what);
}

bool read_record_json(JsonReader& r, void* v, const RecordTable& t) {
  if (t.transparent) {
    const FieldEntry& f = only_field(t);
    return f.ops->read_json(r, f.at(v));
  }
  return read_record_fields(r, v, t, record_expecting(t));
}

// Prints `Name { a: 1, b: 2 }`, or the bare name when the table is empty. Fields that are not on
// the wire are printed as well, and a debug_fn takes the place of the field type's own printing.
void debug_record_fields(std::string& out, const void* v, const RecordTable& t,
                         std::string_view name) {
  out.append(name);
  if (t.size == 0) return;
  out.append(" { ");
  for (std::size_t i = 0; i < t.size; ++i) {
    const FieldEntry& f = t.fields[i];
    if (i) out.append(", ");
    out.append(f.shown_name);
    out.append(": ");
    if (f.debug_fn) {
      f.debug_fn(out, member(v, f));
    } else {
      f.ops->debug(out, member(v, f));
    }
  }
  out.append(" }");
}

// A transparent record prints as `Name(inner)`, so its type stays visible here although JSON omits
// it.
void debug_record(std::string& out, const void* v, const RecordTable& t) {
  if (t.transparent) {
    const FieldEntry& f = only_field(t);
    out.append(t.name);
    out.push_back('(');
    f.ops->debug(out, member(v, f));
    out.push_back(')');
    return;
  }
  debug_record_fields(out, v, t, t.name);
}

// ---------------------------------------------------------------------------------------------
// Enumerations

namespace {

// A value where an enumeration should be that is neither a name nor a one-member object.
bool not_an_enum_value(JsonReader& r) {
  if (r.tree_mode()) return r.invalid_type("variant identifier");
  return r.fail_expected_value();
}

// After '{' of an enumeration value: the variant name.
bool read_variant_name(JsonReader& r, std::string& name) {
  const int k = r.peek();
  if (k == '"') return r.read_string(name);
  // An empty object names no variant; tree mode words this as a map of the wrong size, the other
  // mode as a wrong type.
  if (k == '}' && r.tree_mode())
    return r.fail_at_next("invalid value: map, expected map with a single key");
  return r.invalid_type("variant identifier");
}

// After the payload of {"Name":payload}: the closing brace and nothing else.
bool close_enum_object(JsonReader& r) {
  const int e = r.peek();
  if (e == '}') {
    // The caller entered the object before it read the variant name; this leave balances that.
    r.advance();
    r.leave();
    return true;
  }
  if (e < 0) return r.fail("EOF while parsing an object");
  // A second member, as in `{"A":1,"B":2}`, fails here, with wording that depends on the mode.
  if (r.tree_mode()) return r.fail_at_next("invalid value: map, expected map with a single key");
  return r.fail("expected value");
}

// The value is thrown away; only whether it could be read matters.
bool read_unit(JsonReader& r) {
  Unit u;
  return Codec<Unit>::read_json(r, u);
}

// Exact, case-sensitive match; -1 when no variant has the name.
int find_variant(const EnumTable& t, std::string_view name) {
  for (std::size_t i = 0; i < t.size; ++i)
    if (t.variants[i].desc->name == name) return static_cast<int>(i);
  return -1;
}

// With variants A and B, the name C gives "unknown variant `C`, expected `A` or `B`".
bool unknown_variant(JsonReader& r, const EnumTable& t, std::string_view name) {
  return r.fail(
      fmt::format("unknown variant `{}`, expected {}", name, expected_names(t.variants, t.size)));
}

std::string struct_variant(const EnumTable& t, const VariantEntry& e) {
  return fmt::format("struct variant {}::{}", t.name, e.desc->name);
}

// Accepts `"Name"` for a unit variant and `{"Name":payload}` for every kind. The name selects the
// variant entry, whose emplace prepares the value that the payload is then read into.
bool read_externally_tagged(JsonReader& r, void* v, const EnumTable& t) {
  const int c = r.peek();
  std::string name;
  if (c == '"') {
    if (!r.read_string(name)) return false;
    const int i = find_variant(t, name);
    if (i < 0) return unknown_variant(r, t, name);
    const VariantEntry& e = t.variants[i];
    if (e.desc->kind != VariantKind::unit) {
      // A bare name has no room for data, so variants with a payload or fields are refused in this
      // form.
      return r.fail(
          fmt::format("invalid type: unit variant, expected {}",
                      e.desc->kind == VariantKind::payload ? "newtype variant" : "struct variant"));
    }
    e.emplace(v);
    return true;
  }
  if (c != '{') return not_an_enum_value(r);
  if (!r.enter()) return false;
  r.advance();
  if (!read_variant_name(r, name)) return false;
  const int i = find_variant(t, name);
  if (i < 0) return unknown_variant(r, t, name);
  if (!r.expect(':', "expected `:`")) return false;
  const VariantEntry& e = t.variants[i];
  // The alternative is put in place before its content is read, so after a failure v may hold a
  // half-filled variant and must not be used.
  void* alt = e.emplace(v);
  bool ok;
  switch (e.desc->kind) {
    case VariantKind::unit:
      ok = read_unit(r);
      break;
    case VariantKind::payload:
      ok = e.payload->read_json(r, alt);
      break;
    default:
      ok = read_record_fields(r, alt, *e.record, struct_variant(t, e));
      break;
  }
  // The closing brace is looked at only when the payload was read, so an earlier error is not
  // followed by a second one.
  return ok && close_enum_object(r);
}

// {"<tag>":"<name>", fields...} with the members in any order: the object is read whole, then
// the fields are read from the parsed value without the tag. Faults inside carry the object's
// end as their position.
bool read_internally_tagged(JsonReader& r, void* v, const EnumTable& t) {
  if (r.peek() != '{') return r.invalid_type(fmt::format("internally tagged enum {}", t.name));
  Json tree;
  if (!Codec<Json>::read_json(r, tree)) return false;
  // The value started with "{" and parsed, so it is an object.
  auto& object = tree.as_object();
  const Json* tag_value = object.if_contains(t.tag);
  if (!tag_value) return r.fail(fmt::format("missing field `{}`", t.tag));
  if (!tag_value->is_string()) {
    std::string found;
    Codec<Json>::debug(found, *tag_value);
    return r.fail(fmt::format("invalid type: {}, expected variant identifier", found));
  }
  const std::string name(tag_value->get_string());
  const int i = find_variant(t, name);
  if (i < 0) return unknown_variant(r, t, name);
  // Removes the tag so that the variant's fields do not see it as a member. tag_value pointed at
  // this element and must not be used afterwards.
  object.erase(t.tag);
  JsonReader inner(tree);
  const VariantEntry& e = t.variants[i];
  void* alt = e.emplace(v);
  // Only a variant with fields takes data from the object; for other kinds the remaining members
  // are skipped.
  const bool ok = e.desc->kind == VariantKind::fields
                      ? read_record_fields(inner, alt, *e.record, struct_variant(t, e))
                      : inner.skip_value();
  // inner keeps an error of its own, so its message has to be handed to r, the reader the caller
  // knows.
  if (!ok) return r.fail(inner.take_error().message);
  return true;
}

}  // namespace

std::string enum_expecting(std::string_view name) {
  return fmt::format("enum {}", name);
}

// Writes one of three shapes: `{"tag":"Name",...}` when the table has a tag, `"Name"` for an
// untagged unit variant, and `{"Name":...}` for other untagged variants.
void write_enum_json(JsonWriter& w, const void* v, const EnumTable& t) {
  const VariantEntry& e = t.variants[t.index(v)];
  const void* alt = e.held(v);
  if (!t.tag.empty()) {
    w.out.push_back('{');
    append_json_string(w.out, t.tag);
    w.out.push_back(':');
    append_json_string(w.out, e.desc->name);
    // The tag is already in the object, so each field needs a comma before it.
    if (e.desc->kind == VariantKind::fields) write_record_members(w, alt, *e.record, false);
    w.out.push_back('}');
  } else if (e.desc->kind == VariantKind::unit) {
    append_json_string(w.out, e.desc->name);
  } else {
    w.out.push_back('{');
    append_json_string(w.out, e.desc->name);
    w.out.push_back(':');
    if (e.desc->kind == VariantKind::payload) {
      e.payload->write_json(w, alt);
    } else {
      write_record_json(w, alt, *e.record);
    }
    w.out.push_back('}');
  }
}

bool read_enum_json(JsonReader& r, void* v, const EnumTable& t) {
  return t.tag.empty() ? read_externally_tagged(r, v, t) : read_internally_tagged(r, v, t);
}

// The variant's position in the table goes on the wire in place of its name, so reordering
// variants changes the meaning of data already written.
void write_enum_compact(CompactWriter& w, const void* v, const EnumTable& t) {
  const std::size_t index = t.index(v);
  put_varint(w.out, index);
  const VariantEntry& e = t.variants[index];
  if (e.desc->kind == VariantKind::payload) {
    e.payload->write_compact(w, e.held(v));
  } else if (e.desc->kind == VariantKind::fields) {
    write_record_compact(w, e.held(v), *e.record);
  }
}

bool read_enum_compact(CompactReader& r, void* v, const EnumTable& t) {
  std::uint32_t index;
  if (!r.varint32(index)) return false;
  // The index comes from the input and must be checked before it selects a table entry.
  if (index >= t.size) return r.fail(compact_errors::kDeserializeFailed);
  const VariantEntry& e = t.variants[index];
  void* alt = e.emplace(v);
  switch (e.desc->kind) {
    case VariantKind::payload:
      // A payload gets its level here, while read_record_compact enters one for fields itself
      // unless the record is transparent.
      if (!r.enter() || !e.payload->read_compact(r, alt)) return false;
      r.leave();
      return true;
    case VariantKind::fields:
      return read_record_compact(r, alt, *e.record);
    default:
      return true;
  }
}

// Prints `Name`, `Name(payload)` or `Name { field: value }`, according to the variant's kind.
void debug_enum(std::string& out, const void* v, const EnumTable& t) {
  const VariantEntry& e = t.variants[t.index(v)];
  switch (e.desc->kind) {
    case VariantKind::unit:
      out.append(e.desc->shown_name());
      break;
    case VariantKind::payload:
      out.append(e.desc->shown_name());
      out.push_back('(');
      e.payload->debug(out, e.held(v));
      out.push_back(')');
      break;
    default:
      debug_record_fields(out, e.held(v), *e.record, e.desc->shown_name());
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Enumerations of unit variants only

void write_unit_enum_json(JsonWriter& w, std::size_t index, std::span<const VariantDesc> vs) {
  // The index must be below vs.size(); it is not checked.
  append_json_string(w.out, vs[index].name);
}

// Takes the same two forms as an externally tagged enumeration, but assigns `index` only once the
// whole value has been read, so a failure leaves it unchanged.
bool read_unit_enum_json(JsonReader& r, std::size_t& index, std::span<const VariantDesc> vs) {
  auto find = [&](std::string_view name) {
    for (std::size_t i = 0; i < vs.size(); ++i)
      if (vs[i].name == name) return static_cast<int>(i);
    return -1;
  };
  auto unknown = [&](std::string_view name) {
    return r.fail(fmt::format("unknown variant `{}`, expected {}", name, expected_names(vs)));
  };
  const int c = r.peek();
  std::string name;
  if (c == '"') {
    if (!r.read_string(name)) return false;
    const int i = find(name);
    if (i < 0) return unknown(name);
    index = static_cast<std::size_t>(i);
    return true;
  }
  if (c != '{') return not_an_enum_value(r);
  if (!r.enter()) return false;
  r.advance();
  if (!read_variant_name(r, name)) return false;
  const int i = find(name);
  if (i < 0) return unknown(name);
  if (!r.expect(':', "expected `:`")) return false;
  // In the object form the name must be followed by a unit value and then the closing brace.
  if (!read_unit(r) || !close_enum_object(r)) return false;
  index = static_cast<std::size_t>(i);
  return true;
}

// The wire holds only a position, so the number of variants is all that is needed to check it;
// `index` is left alone on failure.
bool read_unit_enum_compact(CompactReader& r, std::size_t& index, std::size_t size) {
  std::uint32_t i;
  if (!r.varint32(i)) return false;
  if (i >= size) return r.fail(compact_errors::kDeserializeFailed);
  index = i;
  return true;
}

}  // namespace wire::detail
