// W3C Baggage: "baggage: key1=value1;property,key2=value2", values percent-encoded.
#include <algorithm>

#include "shared_tracing/propagation.hpp"
#include "shared_tracing/text_util.hpp"

namespace shared_tracing::propagation {
namespace {

using detail::trim_ows;

constexpr std::string_view kBaggage = "baggage";
constexpr std::size_t kMaxMembers = 180;
// On inject a member that would pass this size is skipped; on extract a longer header is ignored
// whole.
constexpr std::size_t kMaxHeaderBytes = 8192;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// baggage-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
bool is_baggage_octet(unsigned char c) {
  return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // "%" is a legal octet but is escaped too, or a literal "%41" would come back as "A". So "a b"
    // becomes "a%20b" and "100%" becomes "100%25".
    if (is_baggage_octet(c) && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so bytes above 0x7F still give an index from 0 to 15: 0xC3 is written
      // "%C3".
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 0xf];
    }
  }
  return out;
}

// A "%" not followed by two hex digits stays as written; bytes that decode to ill-formed UTF-8
// become U+FFFD.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while a trailing "%4" is copied as
    // it is.
    if (s[i] == '%' && i + 2 < s.size() && detail::hex_value(s[i + 1]) >= 0 &&
        detail::hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(detail::hex_value(s[i + 1]) * 16 + detail::hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return detail::to_valid_utf8(out);
}

bool valid_value_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_baggage_octet(static_cast<unsigned char>(c)); });
}

// property = key OWS "=" OWS value / key OWS
bool valid_properties(std::string_view s) {
  std::size_t pos = 0;
  // The <= also checks an empty last part, so "a;" and an empty string are both refused. Callers
  // with no properties must skip this check.
  while (pos <= s.size()) {
    auto end = s.find(';', pos);
    if (end == std::string_view::npos) end = s.size();
    auto prop = trim_ows(s.substr(pos, end - pos));
    pos = end + 1;
    auto eq = prop.find('=');
    // Without "=", eq is npos and substr takes the whole property as the key.
    if (!is_token(trim_ows(prop.substr(0, eq)))) return false;
    if (eq != std::string_view::npos && !valid_value_text(trim_ows(prop.substr(eq + 1)))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void BaggagePropagator::inject(const Context& context, Injector& carrier) const {
  std::string header;
  std::size_t members = 0;
  for (const auto& e : context.baggage.entries()) {
    if (members == kMaxMembers) break;
    // A member that cannot be written faithfully is left out rather than sent altered.
    if (!is_token(e.name) || (!e.metadata.empty() && !valid_properties(e.metadata))) continue;
    std::string member = e.name + "=" + percent_encode(e.value);
    if (!e.metadata.empty()) member += ";" + e.metadata;
    // Counts the joining comma: 8190 bytes plus a 2-byte member makes 8193, over the limit. The
    // loop goes on because a later, shorter member may still fit.
    std::size_t size = header.size() + (header.empty() ? 0 : 1) + member.size();
    if (size > kMaxHeaderBytes) continue;
    if (!header.empty()) header += ',';
    header += member;
    ++members;
  }
  if (!header.empty()) carrier.set(kBaggage, std::move(header));
}

// Returns base unchanged when the header is absent, too long or has no usable member. Otherwise
// the extracted baggage replaces that of base; the two are not merged.
Context BaggagePropagator::extract(const Extractor& carrier, const Context& base) const {
  auto header = carrier.get(kBaggage);
  if (!header || header->size() > kMaxHeaderBytes) return base;
  Baggage baggage;
  std::size_t pos = 0;
  // Counts entries kept, so malformed members that are skipped do not use up the limit.
  while (pos <= header->size() && baggage.entries().size() < kMaxMembers) {
    auto end = header->find(',', pos);
    if (end == std::string_view::npos) end = header->size();
    auto member = trim_ows(header->substr(pos, end - pos));
    pos = end + 1;
    auto semi = member.find(';');
    auto pair = member.substr(0, semi);
    // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim_ows(pair.substr(0, eq));
    auto value = trim_ows(pair.substr(eq + 1));
    if (!is_token(key) || !valid_value_text(value)) continue;
    std::string metadata;
    if (semi != std::string_view::npos) {
      auto props = trim_ows(member.substr(semi + 1));
      if (!valid_properties(props)) continue;
      metadata = std::string(props);
    }
    // Decoding comes after validation, since a decoded value may hold spaces or commas that the
    // check refuses. Properties are kept undecoded, and inject writes them back as they stand.
    baggage.insert(std::string(key), percent_decode(value), std::move(metadata));
  }
  if (baggage.empty()) return base;
  Context out = base;
  out.baggage = std::move(baggage);
  return out;
}

std::vector<std::string_view> BaggagePropagator::fields() const {
  return {kBaggage};
}

}  // namespace shared_tracing::propagation
