// Free JSON values: written with this library's number and string layouts (never the JSON
// library's serializer), read through the pull reader with its depth limit.
#include <boost/json.hpp>

#include "wire/codec.hpp"

namespace wire {
namespace {

// Writes compact text by recursion, with no whitespace, and keeps object members in their stored
// order.
void write_value(std::string& out, const Json& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      append_int(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      append_uint(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      append_json_f64(out, v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      // The length is passed along, so a string containing a zero byte is written whole.
      append_json_string(out, {s.data(), s.size()});
      break;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, {m.key().data(), m.key().size()});
        out.push_back(':');
        write_value(out, m.value());
      }
      out.push_back('}');
      break;
    }
  }
}

// Builds the value by recursion, one level for each array or object, bounded by the reader's depth
// limit. On failure `v` may already have been overwritten, as with the literals below, so callers
// must use it only after a true result.
bool read_value(JsonReader& r, Json& v) {
  const int c = r.peek();
  switch (c) {
    case 'n':
      v = nullptr;
      return r.read_literal("null");
    case 't':
      v = true;
      return r.read_literal("true");
    case 'f':
      v = false;
      return r.read_literal("false");
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      v = boost::json::string(s);
      return true;
    }
    case '[': {
      // Counting the level before reading any element is what stops runaway recursion; the
      // matching leave() follows the closing bracket.
      if (!r.enter()) return false;
      r.advance();
      boost::json::array arr;
      if (r.peek() != ']') {
        for (;;) {
          Json e;
          if (!read_value(r, e)) return false;
          arr.push_back(std::move(e));
          const int m = r.next_member(']', "expected `,` or `]`");
          if (m < 0) return false;
          if (m == 0) break;
        }
      }
      r.advance();
      r.leave();
      v = std::move(arr);
      return true;
    }
    case '{': {
      // Collects the members in a local object that is moved into `v` only after the closing
      // brace, so a failure midway leaves no half-filled object there.
      struct Members final : MemberSink {
        boost::json::object obj;
        bool value(JsonReader& reader, const std::string& key) override {
          Json e;
          if (!read_value(reader, e)) return false;
          // A repeated key keeps its first place and takes the last value: {"a":1,"b":2,"a":3}
          // becomes a 3, b 2.
          obj.insert_or_assign(key, std::move(e));
          return true;
        }
      } members;
      if (!r.read_members(members)) return false;
      v = std::move(members.obj);
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (!r.read_number(n)) return false;
        if (n.kind == JsonNumber::kUnsigned) {
          // Integers up to INT64_MAX are stored as int64, the kind negative ones use as well;
          // uint64 appears only from 9223372036854775808 upwards.
          if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
            v = static_cast<std::int64_t>(n.u);
          } else {
            v = n.u;
          }
        } else if (n.kind == JsonNumber::kSigned) {
          v = n.i;
        } else {
          v = n.f;
        }
        return true;
      }
      return r.fail_expected_value();
  }
}

}  // namespace

void Codec<Json>::write_json(JsonWriter& w, const Json& v) {
  write_value(w.out, v);
}
bool Codec<Json>::read_json(JsonReader& r, Json& v) {
  return read_value(r, v);
}
// The debug form is identical to the JSON text.
void Codec<Json>::debug(std::string& out, const Json& v) {
  write_value(out, v);
}

void Codec<Duration>::debug(std::string& out, const Duration& d) {
  // The largest unit that keeps an integral part, then the fraction without trailing zeros.
  std::uint64_t integer;
  std::uint32_t fraction, scale;
  const char* unit;
  if (d.secs > 0) {
    // `scale` is the place value of the first digit after the point, one tenth of the chosen unit
    // counted in nanoseconds. This needs d.nanos below 1,000,000,000, or that digit would pass 9.
    integer = d.secs, fraction = d.nanos, scale = 100'000'000, unit = "s";
  } else if (d.nanos >= 1'000'000) {
    integer = d.nanos / 1'000'000, fraction = d.nanos % 1'000'000, scale = 100'000, unit = "ms";
  } else if (d.nanos >= 1'000) {
    integer = d.nanos / 1'000, fraction = d.nanos % 1'000, scale = 100, unit = "\xC2\xB5s";
  } else {
    integer = d.nanos, fraction = 0, scale = 1, unit = "ns";
  }
  append_uint(out, integer);
  // A whole amount gets no point, so two seconds print as 2s and a zero duration as 0ns.
  if (fraction) {
    out.push_back('.');
    // Stops once the remainder is zero, which drops trailing zeros but keeps leading ones.
    // 1,050,000 ns has integer 1 and fraction 50,000: the scale 100,000 gives 0, then 10,000 gives
    // 5, for 1.05ms.
    while (fraction && scale) {
      out.push_back(static_cast<char>('0' + fraction / scale));
      fraction %= scale;
      scale /= 10;
    }
  }
  out.append(unit);
}

}  // namespace wire
