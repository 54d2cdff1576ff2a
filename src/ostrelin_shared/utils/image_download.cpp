#include "ostrelin_shared/utils/image_download.hpp"

#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "kestrali_http_client/http.hpp"
#include "rt/runtime.hpp"
#include "wire/uri_text.hpp"

namespace ostrelin_shared::utils {
namespace {

namespace khc = kestrali_http_client;

khc::config::SecondsDuration seconds(std::chrono::milliseconds ms) {
  const auto count = std::max<std::int64_t>(ms.count(), 1);
  return {static_cast<std::uint64_t>(count / 1000),
          static_cast<std::uint32_t>((count % 1000) * 1'000'000)};
}

// One client per set of limits, made when first needed and kept for the life of the process
// (its connections are reused by later downloads); never destroyed, so no download meets a
// client torn down by the exit handlers. A forked child makes its own: the parent's are dropped
// unread (their pool runs nowhere there) and the lock starts unlocked (a thread that held it at
// the fork is absent).
using Limits = std::tuple<std::int64_t, std::int64_t, long>;
std::mutex g_clients_mu;
std::map<Limits, khc::HttpClient>* g_clients = nullptr;
[[maybe_unused]] const bool g_clients_fork_handled = pthread_atfork(nullptr, nullptr, [] {
                                                       new (&g_clients_mu) std::mutex();
                                                       g_clients = nullptr;
                                                     }) == 0;

wire::Result<khc::HttpClient, std::string> client_for(const DownloadOptions& o) {
  const Limits key{o.connect_timeout.count(), o.total_timeout.count(), o.max_redirects};
  std::lock_guard lock(g_clients_mu);
  if (!g_clients) g_clients = new std::map<Limits, khc::HttpClient>();
  if (auto it = g_clients->find(key); it != g_clients->end()) return it->second;
  khc::ClientBuilder b;
  b.connect_timeout = seconds(o.connect_timeout);
  b.timeout = seconds(o.total_timeout);
  b.user_agent = "corvane-client/0.1.0";
  b.follow_redirects = true;
  b.max_redirects = static_cast<std::uint64_t>(std::max<long>(o.max_redirects, 0));
  auto built = b.build();
  if (!built) return wire::unexpected(std::string("could not create an HTTP client"));
  return g_clients->emplace(key, std::move(*built)).first->second;
}

class Sink final : public khc::ResponseSink {
 public:
  explicit Sink(std::uint64_t max) : max_(max) {}
  bool on_head(long, std::optional<std::uint64_t> length) override {
    too_large = length && *length > max_;
    return !too_large;
  }
  bool on_data(long, const char* data, std::size_t n) override {
    if (n > max_ - body.size()) {
      too_large = true;
      return false;
    }
    try {
      body.insert(body.end(), data, data + n);
    } catch (...) {
      out_of_memory = true;
      return false;
    }
    return true;
  }
  std::vector<std::uint8_t> body;
  bool too_large = false;
  bool out_of_memory = false;

 private:
  std::uint64_t max_;
};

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
    auto client = client_for(options);
    if (!client) return failure(client.error());
    auto sink = std::make_shared<Sink>(options.max_body_bytes);
    khc::Request request;
    request.url = std::string(url);
    // Asked every 20 ms, also while nothing arrives: a pool thread stopped at the end of the
    // process leaves the download at once.
    auto answer = client->perform(
        std::move(request), [] { return rt::Runtime::stopping_here(); }, sink);
    if (!answer) return failure("stopped: the process is ending");
    if (sink->too_large) {
      return failure(
          fmt::format("the response body is larger than {} bytes", options.max_body_bytes));
    }
    if (sink->out_of_memory) return failure("out of memory while reading the response body");
    // The client's texts name the cause; any address in them is shown without its password.
    if (answer->error) return failure(answer->error->description);
    const long status = answer->status;
    if (status < 200 || status > 299) {
      return wire::unexpected(ImageError::io(fmt::format("HTTP status {} for {}", status, shown)));
    }
    return std::move(sink->body);
  } catch (const std::bad_alloc&) {
    return failure("out of memory");
  }
}

}  // namespace ostrelin_shared::utils
