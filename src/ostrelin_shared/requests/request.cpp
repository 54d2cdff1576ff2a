/*
 * Supplies the out-of-line parts of the command catalogue: the two serializers, which hand a
 * request to the matching wire backend, and the shortened debug forms that the field descriptors
 * and the codec specializations share.
 */
#include "ostrelin_shared/requests/request.hpp"

#include "ostrelin_shared/utils/diagnostics.hpp"

namespace ostrelin_shared::requests {

namespace {
// Every shortened text field is cut at this many bytes.
constexpr std::size_t kDebugTextLimit = 100;
}  // namespace

void debug_int_vec(std::string& out, const std::vector<std::uint32_t>& v) {
  out.append(utils::format_int_vec(v));
}

void debug_float_vec(std::string& out, const std::vector<float>& v) {
  out.append(utils::format_float_vec(v));
}

void debug_truncated(std::string& out, const std::string& text) {
  out.append(utils::truncate_string(text, kDebugTextLimit));
}

wire::Status<std::string> serialize_json(const Request& request, std::string& out) {
  // The returned status must be checked before `out` is used: after a failure it may already hold
  // part of the text.
  return wire::write_json(out, request);
}

wire::Status<std::string> serialize_compact(const Request& request, wire::Bytes& out) {
  return wire::write_compact(out, request);
}

}  // namespace ostrelin_shared::requests

namespace wire {

namespace rq = ostrelin_shared::requests;

void Codec<rq::FloatArray>::debug(std::string& out, const rq::FloatArray& a) {
  out.append("FloatArray(");
  // Uses the formatter without a length suffix, unlike the integer form below, so the two arrays
  // print differently on purpose of their helpers.
  out.append(ostrelin_shared::utils::format_float_vec_unsuffixed(a.data));
  out.push_back(')');
}

void Codec<rq::IntArray>::debug(std::string& out, const rq::IntArray& a) {
  out.append("IntArray(");
  rq::debug_int_vec(out, a.data);
  out.push_back(')');
}

void Codec<rq::TokensOrString>::debug(std::string& out, const rq::TokensOrString& v) {
  // Selected by index, 0 for tokens and 1 for text, in the order the alternatives are declared.
  if (const auto* tokens = std::get_if<0>(&v.value)) {
    out.append("Tokens(");
    rq::debug_int_vec(out, *tokens);
  } else {
    out.append("String(");
    rq::debug_truncated(out, *std::get_if<1>(&v.value));
  }
  out.push_back(')');
}

}  // namespace wire
