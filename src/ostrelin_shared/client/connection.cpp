/*
 * Builds the texts a connection needs before any network work starts. session_url checks the base
 * address and adds the query pairs, connection_uri then checks that the result names a host, and
 * reconnection_uri extends the first URL with the session id and goes through that same check.
 * Failures come back as AddressError, whose flag records which of the two checks refused the text.
 */
#include "ostrelin_shared/client/connection.hpp"

#include <boost/url/parse.hpp>

namespace ostrelin_shared::client {

namespace {

// Boost.URL reports little more than "mismatch"; name the usual causes instead.
std::string describe_url_failure(std::string_view text) {
  if (!wire::has_url_scheme(text)) return "relative URL without a base";
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return "invalid URL character";
  return "invalid URL syntax";
}

// Expects digits only, as the URL grammar guarantees; an empty port passes. Testing after each
// digit keeps v at 65535 or less between steps, so the multiplication cannot overflow: for
// "65536", v goes from 6553 to 65536 and is refused.
bool valid_port(std::string_view port) {
  std::uint32_t v = 0;
  for (char c : port) {
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

}  // namespace

void append_query_pair(std::string& url, std::string_view name, std::string_view value) {
  // The query ends at a fragment, if any; pairs go before it.
  const auto hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  // Picks the separator: "p" gets "?", "p?x=1" gets "&", and a bare "p?" gets none. With a
  // fragment, "p?x=1#f" plus a=b becomes "p?x=1&a=b#f".
  const auto question = url.find('?');
  if (question == std::string::npos) {
    url.push_back('?');
  } else if (question + 1 < url.size()) {
    url.push_back('&');
  }
  url += form_encode(name);
  url.push_back('=');
  url += form_encode(value);
  url += fragment;
}

wire::Result<std::string, AddressError> session_url(const SessionSettings& settings) {
  std::string url = settings.address + "/api/v1/recipe";
  // The parse result is a view into url, so it may be read only until the pairs below change the
  // string.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return wire::unexpected(AddressError{false, describe_url_failure(url)});
  if (parsed->has_port() && !valid_port(parsed->port()))
    return wire::unexpected(AddressError{false, "invalid port number"});

  if (settings.project) append_query_pair(url, "project", *settings.project);
  if (settings.compute_pool) append_query_pair(url, "compute_pool", *settings.compute_pool);
  if (settings.job_id) append_query_pair(url, "job_id", *settings.job_id);
  if (settings.ttl_after_disconnect_s)
    append_query_pair(url, "ttl_after_disconnect_s",
                      std::to_string(*settings.ttl_after_disconnect_s));
  if (settings.name) append_query_pair(url, "name", *settings.name);
  append_query_pair(url, "num_gpus", std::to_string(settings.num_gpus));
  return url;
}

wire::Result<std::string, AddressError> connection_uri(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return wire::unexpected(AddressError{true, "invalid uri character"});
  // A text can parse as an absolute URI and still have no authority, or an authority with just a
  // port, so both cases are tested separately.
  if (!parsed->has_authority()) return wire::unexpected(AddressError{true, "missing authority"});
  if (parsed->encoded_host().empty()) return wire::unexpected(AddressError{true, "empty host"});
  return std::string(url);
}

std::vector<std::pair<std::string, std::string>> session_headers(const SessionSettings& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!settings.headers) return out;
  const auto& map = *settings.headers;
  if (!map.contains(std::string(kUserAgentHeader)))
    out.emplace_back(std::string(kUserAgentHeader), std::string(kUserAgent));
  // std::map iterates in key order, so these headers come out sorted by name, after the default
  // one if it was added.
  for (const auto& [name, value] : map) out.emplace_back(name, value);
  return out;
}

wire::Result<std::string, AddressError> reconnection_uri(std::string_view first_url,
                                                         std::string_view session_id,
                                                         bool job_id_given) {
  std::string url(first_url);
  append_query_pair(url, "session_id", session_id);
  // A given job id is already in the first URL's query; adding it here would repeat the pair.
  if (!job_id_given) append_query_pair(url, "job_id", session_id);
  return connection_uri(url);
}

}  // namespace ostrelin_shared::client
