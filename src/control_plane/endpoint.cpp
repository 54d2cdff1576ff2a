/*
 * Turns endpoint text and the download addresses sent by the service into normalised URLs, with
 * failures returned as the error side of a Result. parse_endpoint does the checking of the
 * endpoint, and api_root and endpoint_text derive the API base and the download base from its
 * result. An address that must carry the recipe format goes through download_address,
 * parse_download_url and with_recipe_format, in this order.
 */
#include "control_plane/endpoint.hpp"

#include <optional>

#include <boost/url/parse.hpp>

#include "kestrali_client/url_text.hpp"
#include "wire/url_text.hpp"

namespace control_plane {
namespace {

// An empty result means the scheme has no known default, and parse_endpoint then keeps whatever
// port was given.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

}  // namespace

wire::Result<boost::urls::url, std::string> parse_endpoint(std::string_view raw) {
  const std::string text = kestrali_client::browser_url_text(raw);
  if (!wire::has_url_scheme(text))
    return wire::unexpected(std::string("relative URL without a base"));
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return wire::unexpected(std::string("invalid URL syntax"));
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  const std::string scheme(u.scheme());
  // A file URL may lack a host, so it is exempt.
  if (is_special(scheme) && scheme != "file") {
    if (!u.has_authority() || u.encoded_host().empty())
      return wire::unexpected(std::string("empty host"));
  }
  if (u.has_port()) {
    const auto port = u.port();
    // The empty and length tests come before std::stoul, which would throw on an empty string or a
    // number too large for it.
    if (port.empty() || port.size() > 5 || std::stoul(std::string(port)) > 65535)
      return wire::unexpected(std::string("invalid port number"));
    if (auto d = default_port(scheme); d && u.port_number() == *d) u.remove_port();
  }
  u.normalize_authority();
  if (is_special(scheme) && u.has_authority() && u.encoded_path().empty()) {
    // Boost.URL's path setters may add "/." to keep the text unambiguous: splice the "/" in.
    std::string normal(u.buffer());
    const auto at = std::string(u.scheme()).size() + 3 + u.encoded_authority().size();
    normal.insert(at, "/");
    auto again = boost::urls::parse_uri(normal);
    if (!again) return wire::unexpected(std::string("invalid URL syntax"));
    return boost::urls::url(*again);
  }
  return u;
}

wire::Result<boost::urls::url, std::string> api_root(const boost::urls::url& endpoint) {
  // An address such as "mailto:x" has neither an authority nor a rooted path, so there is nothing
  // to resolve "/api/" against.
  if (!endpoint.has_authority() && !endpoint.encoded_path().starts_with("/"))
    return wire::unexpected(std::string("relative URL with a cannot-be-a-base base"));
  boost::urls::url root = endpoint;
  root.set_encoded_path("/api/");
  root.remove_query();
  root.remove_fragment();
  return root;
}

std::string endpoint_text(const boost::urls::url& endpoint) {
  std::string text(endpoint.buffer());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string shown(const boost::urls::url& endpoint) {
  return wire::hide_url_passwords(endpoint.buffer());
}

std::string download_address(const std::string& endpoint, const std::string& download_url) {
  const std::string text = kestrali_client::browser_url_text(download_url);
  if (kestrali_client::has_http_scheme(text)) return text;
  if (!text.empty() && text.front() == '/') return endpoint + text;
  return endpoint + "/" + text;
}

wire::Result<std::string, std::string> parse_download_url(std::string_view text) {
  const std::string encoded = kestrali_client::browser_url_text(text);  // the view's storage
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return wire::unexpected("invalid URL: " + parsed.error().message());
  boost::urls::url u(*parsed);
  if (!u.has_authority() || u.encoded_host().empty())
    return wire::unexpected(std::string("empty host"));
  u.normalize_path();
  return std::string(u.buffer());
}

// The fragment is set aside first so that the pair lands in the query: "u?a=1#f" becomes
// "u?a=1&format=recipe#f", while "u?" needs no "&" and becomes "u?format=recipe".
std::string with_recipe_format(std::string url) {
  const auto hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  const auto question = url.find('?');
  if (question == std::string::npos)
    url.push_back('?');
  else if (question + 1 < url.size() && url.back() != '&')
    url.push_back('&');
  url += "format=recipe";
  return url + fragment;
}

}  // namespace control_plane
