// Environment values are user input: reading the HTTP client configuration from any value text
// gives a validated record or an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kestrali_http_client/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"KESTRALI_HTTP_CLIENT", "KESTRALI_HTTP_CLIENT__TIMEOUT_SECS",
                           "KESTRALI_HTTP_CLIENT__REDIRECT", "KESTRALI_HTTP_CLIENT__USER_AGENT",
                           "KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS"}) {
    auto r = kestrali_http_client::config::HttpClientConfig::from_vars({{name, value}});
    if (r) {
      if (r->timeout_secs && !(*r->timeout_secs > 0)) std::abort();
    } else {
      (void)r.error().debug();
    }
  }
  return 0;
}
