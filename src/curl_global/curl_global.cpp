#include "curl_global/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace curl_global {

void init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace curl_global
