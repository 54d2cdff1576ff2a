#include "curl_global/curl_global.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>

#include "wire/url_text.hpp"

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

namespace {
// libcurl 7.88's texts for a proxy setting it cannot read, each followed by the setting as given.
constexpr std::string_view kProxyLeads[] = {"Unsupported proxy syntax in '",
                                            "Unsupported proxy scheme for '"};
}  // namespace

bool names_unreadable_proxy(std::string_view text) {
  for (const std::string_view lead : kProxyLeads) {
    if (text.starts_with(lead)) return true;
  }
  return false;
}

std::string shown_error_text(std::string_view text) {
  const wire::TextEnd end =
      text.size() + 1 >= CURL_ERROR_SIZE ? wire::TextEnd::cut : wire::TextEnd::whole;
  for (const std::string_view lead : kProxyLeads) {
    if (!text.starts_with(lead)) continue;
    std::string_view proxy = text.substr(lead.size());
    const bool closed = end == wire::TextEnd::whole && proxy.ends_with('\'');
    if (closed) proxy.remove_suffix(1);
    return std::string(lead) + wire::hide_address_password(proxy, end) + (closed ? "'" : "");
  }
  return wire::hide_url_passwords(text, end);
}

}  // namespace curl_global
