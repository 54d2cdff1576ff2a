// W3C Trace Context: "traceparent" (version-traceid-parentid-flags) and "tracestate".
#include <algorithm>

#include "shared_tracing/propagation.hpp"
#include "shared_tracing/text_util.hpp"

namespace shared_tracing::propagation {
namespace {

using detail::hex_digit;
using detail::is_lower_hex;
using detail::trim_ows;

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
// TraceState::parse checks this before it appends, so 32 members pass and a 33rd discards the
// whole list.
constexpr std::size_t kMaxTraceStateMembers = 32;

bool is_lcalpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_key_char(char c) {
  return is_lcalpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
}

// simple-key = lcalpha 0*255(keychar); multi-tenant-key = (lcalpha/DIGIT) 0*240(keychar) "@"
// lcalpha 0*13(keychar).
bool valid_key(std::string_view key) {
  // Splits at the first "@". A second one lands in the system part and is refused there, because
  // is_key_char does not accept "@".
  auto at = key.find('@');
  auto all_key_chars = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_key_char);
  };
  if (at == std::string_view::npos) {
    return !key.empty() && key.size() <= 256 && is_lcalpha(key[0]) && all_key_chars(key);
  }
  auto tenant = key.substr(0, at);
  auto system = key.substr(at + 1);
  // The tenant may start with a digit, unlike a simple key: "1a@vendor" passes while "1a" alone
  // fails.
  return !tenant.empty() && tenant.size() <= 241 &&
         (is_lcalpha(tenant[0]) || (tenant[0] >= '0' && tenant[0] <= '9')) &&
         all_key_chars(tenant) && !system.empty() && system.size() <= 14 && is_lcalpha(system[0]) &&
         all_key_chars(system);
}

// value = 0*255(chr) nblk-chr, chr = " " / nblk-chr, nblk-chr = printable ASCII except "," "=".
bool valid_value(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  // Bytes outside ASCII fail this range test whether char is signed or not.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

// Besides checking length and digits, this refuses an id of all zeros, and by then `out` has been
// written. The digit check comes first, so hex_value cannot return -1 here: "4b" gives 4 * 16 + 11
// = 75.
template <std::size_t N>
bool parse_hex_id(std::string_view s, std::array<std::uint8_t, N>& out) {
  if (s.size() != 2 * N || !std::all_of(s.begin(), s.end(), is_lower_hex)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<std::uint8_t>(detail::hex_value(s[2 * i]) * 16 +
                                       detail::hex_value(s[2 * i + 1]));
  }
  return std::any_of(out.begin(), out.end(), [](std::uint8_t b) { return b != 0; });
}

// hex_digit masks its argument to four bits, so the whole byte can be passed for the low digit:
// 0x4b appends "4", then "b".
template <std::size_t N>
void append_hex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  for (auto b : bytes) {
    out += hex_digit(b >> 4);
    out += hex_digit(b);
  }
}

std::optional<SpanContext> parse_traceparent(std::string_view header) {
  header = trim_ows(header);
  // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2 characters.
  if (header.size() < 55 || header[2] != '-' || header[35] != '-' || header[52] != '-') {
    return std::nullopt;
  }
  // The length test above makes every fixed offset used from here on valid.
  auto version = header.substr(0, 2);
  if (!is_lower_hex(version[0]) || !is_lower_hex(version[1]) || version == "ff")
    return std::nullopt;
  // Version 00 has exactly four parts; a later version may append more after a "-".
  if (version == "00" ? header.size() != 55 : (header.size() > 55 && header[55] != '-')) {
    return std::nullopt;
  }
  SpanContext sc;
  // parse_hex_id refuses zero ids, so a context returned from here satisfies SpanContext::valid().
  if (!parse_hex_id(header.substr(3, 32), sc.trace_id)) return std::nullopt;
  if (!parse_hex_id(header.substr(36, 16), sc.span_id)) return std::nullopt;
  // Both characters must be lower-case hex, though only the second reaches trace_flags: "03" gives
  // 3 & 1 = 1.
  auto flags = header.substr(53, 2);
  if (!is_lower_hex(flags[0]) || !is_lower_hex(flags[1])) return std::nullopt;
  // Only the sampled flag is defined; unknown flags are dropped rather than passed on.
  sc.trace_flags = static_cast<std::uint8_t>(detail::hex_value(flags[1]) & 0x01);
  sc.remote = true;
  return sc;
}

}  // namespace

bool SpanContext::valid() const {
  auto nonzero = [](auto const& a) {
    return std::any_of(a.begin(), a.end(), [](std::uint8_t b) { return b != 0; });
  };
  return nonzero(trace_id) && nonzero(span_id);
}

std::optional<TraceState> TraceState::parse(std::string_view header) {
  TraceState state;
  std::size_t pos = 0;
  // The bound is inclusive so that the text after a trailing comma is still visited, as an empty
  // member. An empty header yields an empty list, not a failure.
  while (pos <= header.size()) {
    auto end = header.find(',', pos);
    if (end == std::string_view::npos) end = header.size();
    auto member = trim_ows(header.substr(pos, end - pos));
    pos = end + 1;
    // Empty members are tolerated: "a=1,,b=2" yields two entries.
    if (member.empty()) continue;
    // Only the first "=" separates; a second one stays in the value, where valid_value refuses it.
    auto eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = member.substr(0, eq);
    auto value = member.substr(eq + 1);
    if (!valid_key(key) || !valid_value(value)) return std::nullopt;
    bool duplicate = std::any_of(state.entries.begin(), state.entries.end(),
                                 [&](const auto& e) { return e.first == key; });
    if (duplicate || state.entries.size() == kMaxTraceStateMembers) return std::nullopt;
    state.entries.emplace_back(std::string(key), std::string(value));
  }
  return state;
}

std::string TraceState::header() const {
  std::string out;
  for (const auto& [k, v] : entries) {
    if (!out.empty()) out += ',';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Writes version 00 whatever version the context arrived with, and no flag but sampled.
// "tracestate" is set only together with "traceparent".
void TraceContextPropagator::inject(const Context& context, Injector& carrier) const {
  if (!context.span || !context.span->valid()) return;
  const SpanContext& sc = *context.span;
  std::string header = "00-";
  append_hex(header, sc.trace_id);
  header += '-';
  append_hex(header, sc.span_id);
  header += '-';
  header += hex_digit(0);
  header += hex_digit(sc.trace_flags & 0x01);
  carrier.set(kTraceParent, std::move(header));
  if (!sc.trace_state.entries.empty()) carrier.set(kTraceState, sc.trace_state.header());
}

// Without a usable "traceparent" the base comes back unchanged, its own span included, and
// "tracestate" is not looked at.
Context TraceContextPropagator::extract(const Extractor& carrier, const Context& base) const {
  auto parent = carrier.get(kTraceParent);
  if (!parent) return base;
  auto sc = parse_traceparent(*parent);
  if (!sc) return base;
  if (auto state = carrier.get(kTraceState)) {
    // A broken "tracestate" costs only the list; the span context is still used.
    if (auto parsed = TraceState::parse(*state)) sc->trace_state = std::move(*parsed);
  }
  // Starting from a copy of the base keeps its baggage; only the span is replaced.
  Context out = base;
  out.span = std::move(*sc);
  return out;
}

std::vector<std::string_view> TraceContextPropagator::fields() const {
  return {kTraceParent, kTraceState};
}

}  // namespace shared_tracing::propagation
