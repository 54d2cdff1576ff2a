// URL text the way a browser's address bar takes it: surrounding spaces and control characters
// trimmed, tabs and line breaks dropped, and characters that may not stand in a URL as they
// are (spaces, non-ASCII, quotes, braces, a "%" that starts no escape) percent-encoded. A
// backslash in an http(s) address is a "/". Also the origin of an address. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace kestrali_client {

std::string browser_url_text(std::string_view text);

// True for "http:" and "https:" (any case) at the start of the text.
bool has_http_scheme(std::string_view text);

// Scheme, host and port (the scheme's default when none is written) are the same.
bool same_origin(const boost::urls::url_view& a, const boost::urls::url_view& b);

}  // namespace kestrali_client
