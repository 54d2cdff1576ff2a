// A request's walk: from its address through the connections it goes out on, its redirects and
// the one resend the protocol allows, to its answer. Runs on the pool's strand.
//
// What is sent again, and when, is decided here from the protocol's own signals only: an
// HTTP/2 stream the service refused (REFUSED_STREAM) or one above a GOAWAY's last stream id was
// not processed, and goes out again at once, once, on a new connection, as its first send
// (refused again, it fails as a failure to connect, which the retry policy paces); an HTTP/1.1
// request whose pooled connection failed before any byte of it was written goes out on a new
// connection. Anything else that fails once the request went out fails the call and is never
// sent again here. An answer that arrived whole is the answer, whatever follows on its stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrali_http_client/engine.hpp"
#include "kestrali_http_client/http.hpp"
#include "kestrali_http_client/pool.hpp"
#include "kestrali_http_client/tls.hpp"

namespace kestrali_http_client::engine {

struct Settings {
  tls::TlsConfig tls;
  std::optional<std::chrono::nanoseconds> connect_timeout;
  std::optional<std::chrono::nanoseconds> timeout;
  std::string user_agent;
  bool follow_redirects = true;
  std::uint64_t max_redirects = 10;
};

// The answer's receiver behind a gate: once a caller that gave up closes it, the walk, still
// running on the strand, never calls the receiver again.
class SinkGate {
 public:
  explicit SinkGate(std::shared_ptr<ResponseSink> sink) : sink_(std::move(sink)) {}
  bool head(long status, std::optional<std::uint64_t> length) {
    std::lock_guard lock(mu_);
    return !closed_ && sink_->on_head(status, length);
  }
  bool data(long status, const char* p, std::size_t n) {
    std::lock_guard lock(mu_);
    return !closed_ && sink_->on_data(status, p, n);
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<ResponseSink> sink_;
};

struct Call {
  Request request;
  std::shared_ptr<SinkGate> sink;  // null: the body is kept in the Response
  Gate gate;
};

asio::awaitable<Response> walk(std::shared_ptr<Pool> pool, std::shared_ptr<const Settings> settings,
                               std::shared_ptr<Call> call);

}  // namespace kestrali_http_client::engine
