// Addresses as the engine takes them: scheme, host, port and path, and a redirect's Location
// resolved against the address it answered.
#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kestrali_http_client/engine.hpp"

namespace kestrali_http_client::engine {

namespace {

std::optional<Target> from_view(boost::urls::url_view u, std::string& why) {
  Target t;
  t.origin.scheme = lower(u.scheme());
  if (t.origin.scheme != "http" && t.origin.scheme != "https") {
    why = "the address's scheme is not http or https";
    return std::nullopt;
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    why = "the address names no host";
    return std::nullopt;
  }
  t.origin.host = lower(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    const auto port = u.port_number();
    if (port == 0) {
      why = "the address's port is not a valid port";
      return std::nullopt;
    }
    t.origin.port = port;
  } else {
    t.origin.port = t.origin.tls() ? 443 : 80;
  }
  t.path = std::string(u.encoded_path());
  // After an authority a path is empty or begins with "/". Boost.URL takes "http://u:p/x@h/" as
  // host "u", an empty port and the path "p/x@h/": a password holding "/", "?" or "#" unencoded
  // would send a request to the user name as a host.
  if (!t.path.empty() && t.path.front() != '/') {
    why = "the address is not a valid URL";
    return std::nullopt;
  }
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  // A user and password in the address are never sent: a proxy sees the whole address.
  boost::urls::url sent(u);
  sent.remove_userinfo();
  sent.remove_fragment();
  t.url = std::string(sent.buffer());
  return t;
}

}  // namespace

std::string Origin::authority() const {
  const bool own = (tls() && port == 443) || (!tls() && port == 80);
  return own ? host : host_port();
}

std::string Origin::host_port() const {
  return host + ":" + std::to_string(port);
}

std::string Origin::bare_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::optional<Target> parse_target(std::string_view url, std::string& why) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    why = "the address is not a valid URL";
    return std::nullopt;
  }
  return from_view(*parsed, why);
}

std::optional<Target> resolve_location(const Target& base, std::string_view location,
                                       std::string& why) {
  auto ref = boost::urls::parse_uri_reference(location);
  auto from = boost::urls::parse_uri(base.url);
  if (!ref || !from) {
    why = "the redirect's Location is not a valid URL";
    return std::nullopt;
  }
  boost::urls::url out;
  if (!boost::urls::resolve(*from, *ref, out)) {
    why = "the redirect's Location cannot be resolved";
    return std::nullopt;
  }
  return from_view(out, why);
}

}  // namespace kestrali_http_client::engine
