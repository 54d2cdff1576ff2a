// The part of browser URL parsing that a model address needs: scheme, host and path of an
// absolute URL. Boost.URL parses RFC 3986, which differs from the browser rules in exactly these
// parts (case folding, host forms, accepted characters, dot segments), and its 1.81 release
// splits a host such as "1.2.3.4a" after "1.2.3.4"; so the split is done here and Boost.URL only
// reads IPv6 literals.
#include "external_models/external_models.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

namespace external_models {
namespace {

namespace urls = boost::urls;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Leading and trailing C0 controls and spaces are dropped, tabs and line breaks anywhere.
std::string clean_input(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Compressed form of RFC 5952 as a browser writes it: the first longest run of two or more zero
// pieces becomes "::", hex digits lower case, never a dotted IPv4 tail.
std::string serialize_ipv6(const urls::ipv6_address& address) {
  auto bytes = address.to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    int n = std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out.append(buf, static_cast<std::size_t>(n));
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    if (d >= base) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (value > 0xffffffffull) return std::nullopt;
  }
  return value;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

constexpr std::string_view kForbiddenHost = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);

bool is_forbidden_host(char c) {
  return kForbiddenHost.find(c) != std::string_view::npos;
}

// A domain of a special scheme: percent-decoded, lower-cased, and when its last label is a
// number, read as an IPv4 address in any of the accepted notations ("127.1", "0x7f.0.0.1").
// None for what a browser rejects; non-ASCII domains are refused (no IDNA here).
std::optional<std::string> special_domain(std::string_view encoded) {
  std::string domain;
  for (char c : percent_decode(encoded)) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x7f || u < 0x20 || c == '%' || is_forbidden_host(c)) return std::nullopt;
    domain += lower(c);
  }
  if (domain.empty()) return std::nullopt;
  std::vector<std::string_view> labels;
  std::string_view rest = domain;
  while (true) {
    auto dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  std::string_view last = labels.back();
  bool last_is_number =
      !last.empty() &&
      (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
       (last.size() >= 2 && last[0] == '0' && last[1] == 'x' &&
        std::all_of(last.begin() + 2, last.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })));
  if (!last_is_number) return domain;
  if (labels.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto label : labels) {
    if (label.empty()) return std::nullopt;
    auto n = parse_ipv4_number(label);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xff) + "." +
         std::to_string((ipv4 >> 8) & 0xff) + "." + std::to_string(ipv4 & 0xff);
}

// Percent-encodes C0 controls, bytes above 0x7E and the characters in `also`.
void append_encoded(std::string& out, char c, std::string_view also) {
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u > 0x7e || also.find(c) != std::string_view::npos) {
    out += '%';
    out += "0123456789ABCDEF"[u >> 4];
    out += "0123456789ABCDEF"[u & 0xf];
  } else {
    out += c;
  }
}

bool is_dot(std::string_view seg) {
  return seg == "." || lowered(seg) == "%2e";
}

bool is_dot_dot(std::string_view seg) {
  auto s = lowered(seg);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Resolves "." and ".." segments the way a browser does (a trailing one leaves a trailing "/").
std::string remove_dot_segments(std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    auto seg = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_dot_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  return result;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_uri(std::string_view text) {
  std::string input = clean_input(text);
  std::string_view rest = input;

  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme_text = rest.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme_text[0]) || !std::all_of(scheme_text.begin(), scheme_text.end(), [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  std::string scheme = lowered(scheme_text);
  bool special = is_special(scheme);
  rest.remove_prefix(colon + 1);

  // A web scheme finds its host after any run of slashes; any other scheme needs "//".
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special && scheme != "file") {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return std::nullopt;
    rest.remove_prefix(2);
  }

  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !slash(rest[authority_end]) && rest[authority_end] != '?' &&
         rest[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path_text = rest.substr(authority_end);
  path_text = path_text.substr(0, path_text.find_first_of("?#"));

  // User information is not part of the model name.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host_text = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host_text.empty()) return std::nullopt;
  if (port) {
    if (!std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    // Leading zeros are allowed; the value is not.
    auto digits = port->substr(std::min(port->find_first_not_of('0'), port->size()));
    if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) return std::nullopt;
  }

  std::string host;
  if (host_text.front() == '[') {
    if (host_text.back() != ']') return std::nullopt;
    auto address =
        urls::grammar::parse(host_text.substr(1, host_text.size() - 2), urls::ipv6_address_rule);
    if (!address) return std::nullopt;
    host = serialize_ipv6(*address);
  } else if (special) {
    auto domain = special_domain(host_text);
    if (!domain) return std::nullopt;
    host = std::move(*domain);
  } else {
    // An opaque host keeps its case; what cannot be written is percent-encoded.
    for (char c : host_text) {
      if (is_forbidden_host(c)) return std::nullopt;
      append_encoded(host, c, "");
    }
  }
  if (scheme == "file" && host == "localhost") return std::nullopt;

  std::string path;
  for (char c : path_text) {
    if (special && c == '\\') c = '/';
    append_encoded(path, c, " \"<>`{}");
  }
  path = remove_dot_segments(path);
  if (!path.empty() && path != "/") host += path;
  return std::make_pair(std::move(scheme), std::move(host));
}

std::optional<std::pair<Providers, std::string>> try_from_uri(std::string_view text) {
  auto parsed = parse_uri(text);
  if (!parsed) return std::nullopt;
  for (Providers p : kAllProviders) {
    auto schemes = ProviderDescription(p).schemes();
    if (std::find(schemes.begin(), schemes.end(), parsed->first) != schemes.end()) {
      return std::make_pair(p, std::move(parsed->second));
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::shared_ptr<const ProviderInfo>, std::string>> try_info_from_uri(
    std::string_view text) {
  auto found = try_from_uri(text);
  if (!found) return std::nullopt;
  return std::make_pair(std::make_shared<const ProviderDescription>(found->first),
                        std::move(found->second));
}

}  // namespace external_models
