// Fetching image bytes over HTTP(S) through the control-plane HTTP client (one shared client per
// set of limits, with its connection pool), blocking. Callers on an event loop run it on a
// blocking pool; when that pool's runtime is stopped, a transfer under way gives up at once.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ostrelin_shared/utils/image_error.hpp"

namespace ostrelin_shared::utils {

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{120'000};
  // The transfer is aborted once the body grows past this, or at once when Content-Length
  // announces more.
  std::uint64_t max_body_bytes = 256ull * 1024 * 1024;
  long max_redirects = 10;
};

// GET `url` and return the whole body. Only http and https are spoken, also after redirects;
// TLS peers are verified against the system trust store by the HTTP client's rules (the name in
// subjectAltName only). Every failure is an IoError whose text names the URL (without any user
// name or password it holds): transport errors with the client's description, a final status
// outside 2xx as "HTTP status {code} for {url}" (the body
// is not kept), and an oversized body.
ImageResult<std::vector<std::uint8_t>> download_image_bytes(std::string_view url,
                                                            const DownloadOptions& options = {});

// `url` with any user-info ("user:password@") removed from its authority, for error texts.
std::string redact_url(std::string_view url);

}  // namespace ostrelin_shared::utils
