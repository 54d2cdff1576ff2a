// The GraphQL wire of the control-plane client: the six operation documents (sent byte for
// byte), the request body {"variables":…,"query":…,"operationName":…}, the response envelope
// (data, errors, extensions) read in one pass straight into the operation's records, and the
// debug text of an error list. Pure functions over plain values; thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/codec.hpp"

namespace kestrali_client {

// A UUID read from "a formatted UUID string"; written as its 36-character lower-case form.
struct Id {
  wire::Uuid value;
  friend bool operator==(const Id&, const Id&) = default;
};

// A 64-bit float written with the fewest round-trip digits ("50.0", "1e+16"), null when not
// finite.
struct F64 {
  double value = 0;
  friend bool operator==(const F64&, const F64&) = default;
};

struct GraphQlErrorLocation {
  std::int32_t line = 0;
  std::int32_t column = 0;
  friend bool operator==(const GraphQlErrorLocation&, const GraphQlErrorLocation&) = default;
};

// A key (text) or an index.
struct GraphQlPathFragment {
  std::variant<std::string, std::int32_t> value;
  friend bool operator==(const GraphQlPathFragment&, const GraphQlPathFragment&) = default;
};

using JsonMap = wire::StringMap<wire::Json>;

struct GraphQlError {
  std::string message;
  std::optional<std::vector<GraphQlErrorLocation>> locations;
  std::optional<std::vector<GraphQlPathFragment>> path;
  std::optional<JsonMap> extensions;
  friend bool operator==(const GraphQlError&, const GraphQlError&) = default;
};

template <class Data>
struct GraphQlResponse {
  std::optional<Data> data;
  std::optional<std::vector<GraphQlError>> errors;
  std::optional<JsonMap> extensions;
};

// "[Error { message: \"…\", locations: None, path: Some([Key(\"a\"), Index(0)]), … }]".
std::string debug_text(const std::vector<GraphQlError>& errors);

// The first 500 characters (not bytes) of an answer text, for error messages.
std::string body_preview(std::string_view text);

// The compact body of one operation: variables (already JSON), document, operation name.
std::string query_body(std::string_view variables_json, std::string_view document,
                       std::string_view operation_name);

template <class Op>
std::string write_body(const typename Op::Variables& variables) {
  return query_body(wire::to_json(variables), Op::document(), Op::kOperationName);
}

// Reads the whole answer text as the operation's envelope; the error text carries its position.
template <class Op>
wire::Result<GraphQlResponse<typename Op::ResponseData>, std::string> read_envelope(
    std::string_view text) {
  auto r = wire::read_json<GraphQlResponse<typename Op::ResponseData>>(text);
  if (!r) return wire::unexpected(r.error().text());
  return std::move(*r);
}

namespace documents {
extern const std::string_view kGetGrader;
extern const std::string_view kGetDataset;
extern const std::string_view kGetModelConfig;
extern const std::string_view kGetRecipe;
extern const std::string_view kGetArtifact;
extern const std::string_view kUpdateJobProgress;
}  // namespace documents

// ---- descriptors

constexpr auto wire_describe(wire::tag<GraphQlErrorLocation>) {
  return wire::record<GraphQlErrorLocation>("Location", "graphql_client",
                                            wire::field("line", &GraphQlErrorLocation::line),
                                            wire::field("column", &GraphQlErrorLocation::column));
}

constexpr auto wire_describe(wire::tag<GraphQlError>) {
  return wire::record<GraphQlError>(
      "Error", "graphql_client", wire::field("message", &GraphQlError::message),
      wire::field("locations", &GraphQlError::locations), wire::field("path", &GraphQlError::path),
      wire::field("extensions", &GraphQlError::extensions));
}

template <class Data>
constexpr auto wire_describe(wire::tag<GraphQlResponse<Data>>) {
  return wire::record<GraphQlResponse<Data>>(
      "Response", "graphql_client", wire::field("data", &GraphQlResponse<Data>::data),
      wire::field("errors", &GraphQlResponse<Data>::errors),
      wire::field("extensions", &GraphQlResponse<Data>::extensions));
}

}  // namespace kestrali_client

namespace wire {

template <>
struct Codec<kestrali_client::Id> {
  static constexpr std::string_view expecting() { return "a formatted UUID string"; }
  static void write_json(JsonWriter& w, const kestrali_client::Id& v) {
    Codec<Uuid>::write_json(w, v.value);
  }
  static bool read_json(JsonReader& r, kestrali_client::Id& v) {
    if (r.peek() != '"') return r.invalid_type(expecting());
    std::string s;
    if (!r.read_string(s)) return false;
    auto parsed = parse_uuid(s);
    if (!parsed) return r.fail("UUID parsing failed: " + parsed.error());
    v.value = *parsed;
    return true;
  }
  static void debug(std::string& out, const kestrali_client::Id& v) { append_uuid(out, v.value); }
};

template <>
struct Codec<kestrali_client::F64> {
  static constexpr std::string_view expecting() { return "f64"; }
  static void write_json(JsonWriter& w, const kestrali_client::F64& v) {
    append_json_f64(w.out, v.value);
  }
  static bool read_json(JsonReader& r, kestrali_client::F64& v) {
    const int c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(expecting());
    JsonNumber n;
    if (!r.read_number(n)) return false;
    v.value = n.kind == JsonNumber::kFloat    ? n.f
              : n.kind == JsonNumber::kSigned ? static_cast<double>(n.i)
                                              : static_cast<double>(n.u);
    return true;
  }
  static void debug(std::string& out, const kestrali_client::F64& v) {
    append_debug_f64(out, v.value);
  }
};

template <>
struct Codec<kestrali_client::GraphQlPathFragment> {
  static constexpr std::string_view expecting() { return "a path fragment"; }
  static bool read_json(JsonReader& r, kestrali_client::GraphQlPathFragment& v) {
    static constexpr const char* kNeither =
        "data did not match any variant of untagged enum PathFragment";
    const int c = r.peek();
    if (c == '"') {
      std::string s;
      if (!r.read_string(s)) return false;
      v.value = std::move(s);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      JsonNumber n;
      if (!r.read_number(n)) return false;
      if (n.kind == JsonNumber::kUnsigned && n.u <= 2147483647u) {
        v.value = static_cast<std::int32_t>(n.u);
        return true;
      }
      if (n.kind == JsonNumber::kSigned && n.i >= -2147483648LL && n.i <= 2147483647LL) {
        v.value = static_cast<std::int32_t>(n.i);
        return true;
      }
      return r.fail(kNeither);
    }
    if (!r.skip_value()) return false;
    return r.fail(kNeither);
  }
  static void write_json(JsonWriter& w, const kestrali_client::GraphQlPathFragment& v) {
    if (const auto* k = std::get_if<std::string>(&v.value)) {
      append_json_string(w.out, *k);
    } else {
      append_int(w.out, std::get<std::int32_t>(v.value));
    }
  }
  static void debug(std::string& out, const kestrali_client::GraphQlPathFragment& v) {
    if (const auto* k = std::get_if<std::string>(&v.value)) {
      out.append("Key(");
      append_debug_string(out, *k);
    } else {
      out.append("Index(");
      append_int(out, std::get<std::int32_t>(v.value));
    }
    out.push_back(')');
  }
};

}  // namespace wire
