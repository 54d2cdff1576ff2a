// The control-plane endpoint and the addresses made from it: parsing the endpoint the way a
// browser takes an address, the API root, the text shown back (a password hidden), and the
// download addresses of datasets and artifacts. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "wire/result.hpp"

namespace control_plane {

// An absolute URL, normalised the way it is shown back: lower-case scheme and host, a default
// port dropped, "/" for the empty path of an http(s) URL. The error is the parser's message.
wire::Result<boost::urls::url, std::string> parse_endpoint(std::string_view text);

// "/api/" resolved against the endpoint: its scheme and authority, path "/api/".
wire::Result<boost::urls::url, std::string> api_root(const boost::urls::url& endpoint);

// The endpoint's text without any trailing "/": the base of relative download addresses.
std::string endpoint_text(const boost::urls::url& endpoint);

// The endpoint's text as shown in a repr or an error: any password replaced by "***".
std::string shown(const boost::urls::url& endpoint);

// The address a `downloadUrl` stands for: an absolute http(s) address as it is, else the
// endpoint text joined with it.
std::string download_address(const std::string& endpoint, const std::string& download_url);

// A download address checked and normalised: characters a browser would encode
// percent-encoded, dot segments resolved. The error is the reason.
wire::Result<std::string, std::string> parse_download_url(std::string_view text);

// The query pair format=recipe, after any query and before any fragment.
std::string with_recipe_format(std::string url);

}  // namespace control_plane
