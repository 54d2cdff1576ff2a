/*
 * Chooses the proxy for a target from the process environment and splits its setting into origin
 * and credentials. proxy_for collects the "*_proxy" variables into a map keyed by the lower-case
 * part before the suffix, lets the "no" entry send the target direct, then looks up the target's
 * scheme. Nothing is kept between calls, so a changed variable takes effect at the next one. A
 * setting that cannot be parsed gives an error rather than a direct connection.
 */
#include "kestrali_http_client/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "wire/base64.hpp"

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace kestrali_http_client::engine {

namespace {

// The name is kept so that an error can point at the variable that won, HTTP_PROXY or http_proxy.
struct Setting {
  std::string name;  // the variable, as written
  std::string value;
};

// urllib's getproxies_environment: every "*_proxy" in any case, then the lower-case names
// again, which win; an empty lower-case value removes the setting.
std::map<std::string, Setting> proxies_from_environment() {
  std::map<std::string, Setting> out;
  // Read on every request, as urllib does: only the "*_proxy" entries are copied.
  std::vector<std::pair<std::string_view, std::string_view>> vars;
  // The views point into the environment's own strings; the returned map holds copies.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    // At least one character must precede the suffix: "http_proxy=" has its "=" at 10 and passes,
    // "_proxy=" has it at 6 and is skipped.
    if (eq == std::string_view::npos || eq <= 6 || !iequals(entry.substr(eq - 6, 6), "_proxy"))
      continue;
    vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  if (vars.empty()) return out;
  for (const auto& [name, value] : vars)
    if (!value.empty())
      out[lower(name.substr(0, name.size() - 6))] = {std::string(name), std::string(value)};
  // Done between the two passes, so a lower-case http_proxy is put back by the second one and
  // still applies.
  if (std::getenv("REQUEST_METHOD")) out.erase("http");  // a CGI's HTTP_PROXY is the client's
  for (const auto& [name, value] : vars) {
    // Only the suffix has to be lower-case here: "HTTP_proxy" also counts and sets "http".
    if (!name.ends_with("_proxy")) continue;
    const std::string key = lower(name.substr(0, name.size() - 6));
    if (value.empty())
      out.erase(key);
    else
      out[key] = {std::string(name), std::string(value)};
  }
  return out;
}

// urllib's proxy_bypass_environment: each name of the list matches the host and its subdomains,
// with or without the port, in any case.
bool bypassed(const std::string& no_proxy, const Origin& target) {
  const std::string host = lower(target.bare_host());
  const std::string with_port = host + ":" + std::to_string(target.port);
  std::string_view list(no_proxy);
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    // Advances before any "continue" below, and empties the list after the last name, so the loop
    // ends.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
      name.remove_prefix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
      name.remove_suffix(1);
    // A star counts only as a whole entry; "*.example.com" is compared literally. Leading dots are
    // dropped next, so ".example.com" also matches example.com itself.
    if (name == "*") return true;
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    if (name.empty()) continue;
    const std::string n = lower(name);
    for (const std::string& h : {host, with_port}) {
      // The character before the suffix must be a dot: for "example.com", "api.example.com" has
      // one at 15 - 11 - 1 = 3 and matches, while "badexample.com" has "d" at 2 and does not.
      if (h == n || (h.size() > n.size() && h.ends_with(n) && h[h.size() - n.size() - 1] == '.'))
        return true;
    }
  }
  return false;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and hexadecimal, which also keeps std::stoi from throwing:
    // "p%40ss" becomes "p@ss", and a trailing "%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

wire::Result<std::optional<Proxy>, std::string> proxy_for(const Origin& target) {
  const auto proxies = proxies_from_environment();
  // Checked before the setting is parsed, so a malformed proxy does not fail a target that goes
  // direct.
  if (auto no = proxies.find("no"); no != proxies.end() && bypassed(no->second.value, target))
    return std::optional<Proxy>{};
  const auto it = proxies.find(target.scheme);
  if (it == proxies.end()) return std::optional<Proxy>{};
  const Setting& setting = it->second;
  const auto unusable = [&](std::string_view why) {
    return wire::unexpected("the proxy set in " + setting.name +
                            " cannot be used: " + std::string(why));
  };
  // As urllib's _parse_proxy: "scheme://" optional; the authority runs to the first "/" after
  // the first "@"; the user information ends at its last "@", the user name at its first ":".
  std::string_view text = setting.value;
  std::string scheme = "http";
  std::string_view authority = text;
  const auto colon = text.find(':');
  // The colon ends a scheme only when a slash follows it: in "proxy.local:3128" it precedes a
  // port, so the whole text stays the authority and the scheme stays http.
  if (colon != std::string_view::npos && colon > 0 &&
      text.substr(0, colon).find('/') == std::string_view::npos &&
      text.substr(colon + 1).starts_with("/")) {
    const std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return unusable("it names no host");
    scheme = lower(text.substr(0, colon));
    const auto at = rest.find('@');
    const auto end = rest.find('/', at == std::string_view::npos ? 2 : at);
    authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
  }
  if (scheme != "http" && scheme != "https")
    return unusable("only http:// and https:// proxies are supported");
  std::string_view userinfo, hostport = authority;
  const bool has_userinfo = authority.rfind('@') != std::string_view::npos;
  // Splitting at the last "@" lets a password contain one: "u:p@ss@proxy" gives "u:p@ss" and
  // "proxy".
  if (has_userinfo) {
    userinfo = authority.substr(0, authority.rfind('@'));
    hostport = authority.substr(authority.rfind('@') + 1);
  }
  Proxy p;
  p.setting = setting.name;
  p.origin.scheme = scheme;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the "]"; the
  // brackets stay in the host.
  if (hostport.starts_with("[")) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return unusable("it is not a valid address");
    p.origin.host = lower(hostport.substr(0, close + 1));
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return unusable("it is not a valid address");
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto c = hostport.rfind(':');
    p.origin.host = lower(hostport.substr(0, c));
    if (c != std::string_view::npos) port = hostport.substr(c + 1);
  }
  if (p.origin.host.empty() || p.origin.host == "[]") return unusable("it names no host");
  for (const char ch : p.origin.host)
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == '/' || ch == '?' || ch == '#' ||
        ch == '[' || ch == '@')
      if (!(ch == '[' && p.origin.host.front() == '['))
        return unusable("it is not a valid address");
  // An empty port, as in "proxy:", takes the scheme's default like a missing one.
  if (!port.empty()) {
    unsigned long n = 0;
    for (const char ch : port) {
      // Testing n before it grows keeps a long run of digits from overflowing; a value that passes
      // the limit on its last digit, such as 70000, is caught after the loop.
      if (ch < '0' || ch > '9' || n > 65535) return unusable("its port is not a valid port");
      n = n * 10 + static_cast<unsigned long>(ch - '0');
    }
    if (n == 0 || n > 65535) return unusable("its port is not a valid port");
    p.origin.port = static_cast<std::uint16_t>(n);
  } else {
    p.origin.port = scheme == "https" ? 443 : 80;
  }
  if (has_userinfo) {
    // Split before decoding, so an encoded colon does not move the boundary. Without a colon the
    // password is empty: "joe" becomes "joe:".
    const auto sep = userinfo.find(':');
    const std::string credentials =
        percent_decoded(userinfo.substr(0, sep)) + ":" +
        (sep == std::string_view::npos ? std::string() : percent_decoded(userinfo.substr(sep + 1)));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(credentials.data());
    p.authorization = "Basic " + wire::base64_encode({bytes, credentials.size()});
  }
  return std::optional<Proxy>(std::move(p));
}

}  // namespace kestrali_http_client::engine
