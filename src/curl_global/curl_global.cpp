#include "curl_global/curl_global.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>

namespace curl_global {

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before libcurl initialises OpenSSL: its clean-up at exit would free what a thread still
    // in a TLS transfer at the very end of the process uses. Without effect when another user
    // in the process initialised OpenSSL first.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace curl_global
