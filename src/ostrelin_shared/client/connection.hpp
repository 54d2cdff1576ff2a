// The worker session's connection address and handshake headers: the address with its
// form-encoded query, the headers with the default user-agent and the bearer key last, and the
// address of a reconnection, which carries the learnt session id. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/result.hpp"
#include "wire/url_text.hpp"

namespace ostrelin_shared::client {

inline constexpr std::string_view kUserAgentHeader = "user-agent";
inline constexpr std::string_view kUserAgent = "corvane-client/0.1.0";

// What the caller says about the session it wants.
struct SessionSettings {
  std::string address;  // ws:// or wss:// base address, without the recipe path
  std::uint64_t num_gpus = 0;
  std::optional<std::string> api_key;
  std::optional<std::string> project;
  std::optional<std::string> compute_pool;
  std::optional<std::string> job_id;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::uint64_t> ttl_after_disconnect_s;
  std::optional<std::string> name;
};

// Why an address could not be built: the URL text does not parse (`uri` false), or the URL
// cannot serve as the connection's URI (`uri` true).
struct AddressError {
  bool uri = false;
  std::string description;
};

using wire::form_encode;

// Appends name=value, form-encoded, to a URL text's query ("?" or "&" as needed).
void append_query_pair(std::string& url, std::string_view name, std::string_view value);

// The session's URL: "{address}/api/v1/recipe" parsed as an absolute URL, then the query pairs
// project, compute_pool, job_id, ttl_after_disconnect_s, name (each when given) and num_gpus.
wire::Result<std::string, AddressError> session_url(const SessionSettings& settings);

// The URL text as the connection's URI: it must parse as an absolute URI with a host.
wire::Result<std::string, AddressError> connection_uri(std::string_view url);

// The handshake headers from the header map, in order: "user-agent" when the map has no entry
// named exactly that (the name is compared as is), then the map's entries; without a map, none.
// The bearer key is not among them: it is added after them.
std::vector<std::pair<std::string, std::string>> session_headers(const SessionSettings& settings);

// The URI of a reconnection once the session id is known: the first URL with session_id, and
// job_id (the session id again) when the opening was given no job id.
wire::Result<std::string, AddressError> reconnection_uri(std::string_view first_url,
                                                         std::string_view session_id,
                                                         bool job_id_given);

}  // namespace ostrelin_shared::client
