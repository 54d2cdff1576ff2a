/*
 * Prepares address text for parsing and compares the origins of parsed addresses. browser_url_text
 * makes one pass over the trimmed text, with has_http_scheme deciding whether backslashes count as
 * slashes. same_origin compares scheme, host and effective port, ignoring case in the first two.
 */
#include "kestrali_client/url_text.hpp"

#include <algorithm>
#include <cctype>

namespace kestrali_client {
namespace {

bool is_hex(char c) {
  // The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7F can
  // have.
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool needs_escape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '`':
    case '{':
    case '}':
    case '|':
    case '\\':
    case '^':
      return true;
    default:
      return false;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string port_of(const boost::urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  const std::string scheme = lower(u.scheme());
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  // Other schemes get an empty port, so two such addresses without a port still compare equal.
  return {};
}

}  // namespace

bool has_http_scheme(std::string_view text) {
  const std::string head = lower(text.substr(0, 8));
  return head.starts_with("http:") || head.starts_with("https:");
}

std::string browser_url_text(std::string_view text) {
  auto blank = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool http = has_http_scheme(text);
  std::string out;
  out.reserve(text.size());
  bool in_path = true;  // before any "?" or "#"
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?' || c == '#') in_path = false;
    // Past the first "?" or "#" a backslash falls through to needs_escape and becomes %5C.
    if (c == '\\' && http && in_path) {
      // Existing escapes are kept: "%41" stays, while "100%" becomes "100%25".
      out.push_back('/');
    } else if (c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]))) {
      out += "%25";
    } else if (needs_escape(c)) {
      out.push_back('%');
      // Works byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes %C3%A9.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool same_origin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  return lower(a.scheme()) == lower(b.scheme()) &&
         lower(a.encoded_host()) == lower(b.encoded_host()) && port_of(a) == port_of(b);
}

}  // namespace kestrali_client
