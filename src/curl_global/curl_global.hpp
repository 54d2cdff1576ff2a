// libcurl's process-wide set-up, done once for every user of libcurl in the process (image
// downloads, the control-plane HTTP client). Thread-safe.
#pragma once

namespace curl_global {

// Runs curl_global_init once, before the first handle is made: libcurl's own set-up is not
// thread-safe, so every user calls this instead of curl_global_init. OpenSSL is initialised
// first without its exit clean-up, and libcurl's clean-up is never run: both are left to the
// process.
void init();

}  // namespace curl_global
