// libcurl's process-wide set-up, done once for every user of libcurl in the process (image
// downloads, the control-plane HTTP client), and the one way its error texts are shown.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace curl_global {

// Runs curl_global_init once, before the first handle is made: libcurl's own set-up is not
// thread-safe, so every user calls this instead of curl_global_init. OpenSSL is initialised
// first without its exit clean-up, and libcurl's clean-up is never run: both are left to the
// process.
void init();

// The text libcurl left in a transfer's error buffer (CURLOPT_ERRORBUFFER) as it may be shown:
// every password of an address in it hidden. Its proxy texts quote the proxy as it was given,
// where the scheme may be missing ("user:password@host:port"); a text that fills the buffer was
// cut, maybe inside a password.
std::string shown_error_text(std::string_view text);

// Whether libcurl's error text says the proxy setting itself cannot be read: no request can go
// out with it, however often it is tried.
bool names_unreadable_proxy(std::string_view text);

}  // namespace curl_global
