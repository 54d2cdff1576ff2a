#include "ostrelin_shared/utils/image_download.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <fmt/format.h>

#include "curl_global/curl_global.hpp"
#include "rt/runtime.hpp"
#include "wire/uri_text.hpp"

namespace ostrelin_shared::utils {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};

struct Sink {
  std::vector<std::uint8_t> body;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  bool out_of_memory = false;
};

// Returning a count other than `n` makes libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  if (bytes > sink->max_bytes - sink->body.size()) {
    sink->too_large = true;
    return 0;
  }
  try {
    sink->body.insert(sink->body.end(), data, data + bytes);
  } catch (...) {
    sink->out_of_memory = true;
    return 0;
  }
  return bytes;
}

// Asked at least once a second, also while nothing arrives. A pool thread stopped at the end of
// the process must leave libcurl and TLS before their exit handlers run.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return rt::Runtime::stopping_here() ? 1 : 0;
}

}  // namespace

std::string redact_url(std::string_view url) {
  return wire::without_userinfo(url);
}

ImageResult<std::vector<std::uint8_t>> download_image_bytes(std::string_view url,
                                                            const DownloadOptions& options) {
  const std::string shown = redact_url(url);
  const auto failure = [&](std::string_view detail) {
    return wire::unexpected(
        ImageError::io(fmt::format("request for {} failed: {}", shown, detail)));
  };
  try {
    curl_global::init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return failure("could not create an HTTP client");
    CURL* h = handle.get();

    const std::string url_text(url);
    Sink sink;
    sink.max_bytes = options.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(
                         options.max_body_bytes, static_cast<std::uint64_t>(INT64_MAX))));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // signals are process-wide; we run on pools
    curl_easy_setopt(h, CURLOPT_USERAGENT, "corvane-client/0.1.0");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(h);
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return failure(
          fmt::format("the response body is larger than {} bytes", options.max_body_bytes));
    }
    if (sink.out_of_memory) return failure("out of memory while reading the response body");
    if (code == CURLE_ABORTED_BY_CALLBACK) return failure("stopped: the process is ending");
    if (code != CURLE_OK) {
      // A proxy from the environment is quoted as it was given: never with its password.
      return failure(error_text[0] != '\0' ? curl_global::shown_error_text(error_text)
                                           : std::string(curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      return wire::unexpected(ImageError::io(fmt::format("HTTP status {} for {}", status, shown)));
    }
    return std::move(sink.body);
  } catch (const std::bad_alloc&) {
    return failure("out of memory");
  }
}

}  // namespace ostrelin_shared::utils
