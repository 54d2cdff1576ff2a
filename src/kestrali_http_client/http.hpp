// The HTTP client the control-plane client talks through: a builder for its settings, and a
// shareable client handle whose copies share one connection pool. The pool runs on a strand of
// a given runtime's io_context (or of a one-thread runtime of its own): it speaks HTTP/1.1 and,
// where TLS's ALPN agrees, HTTP/2, over connections it makes itself, directly or through the
// proxy the environment names. Requests are awaited from an Asio coroutine on any executor (the
// outcome is posted back to it), or handed to the pool and waited for on the calling thread
// (perform), which asks every 20 ms whether to give up.
// The client sends a request again only where the protocol says the service did not process it:
// an HTTP/2 stream refused (REFUSED_STREAM) or above the last stream id of a GOAWAY goes out
// again at once, once, on a new connection (refused again, it is reported as a failure to
// connect, which the retry policy sends again after its back-off); an HTTP/1.1 request whose
// kept-alive connection the service had closed before any byte of it was written goes out on a
// new connection. A kept-alive connection the service closed while idle (anything readable on
// it) or idle for nearly its Keep-Alive: timeout is not used. An answer that arrived whole is
// the answer, whatever reset follows it. Any other failure once the request went out, or once
// an answer to it (a followed redirect's) arrived, is a failure after sending, never a failure
// to connect. A time-out is reported as a time-out in every case, which the retry policy sends
// again too, even when the service may have acted on the request. Every request gets the
// calling thread's trace context injected into its headers and a client span in the log.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrali_http_client/config.hpp"
#include "kestrali_http_client/error.hpp"
#include "kestrali_http_client/text.hpp"
#include "kestrali_http_client/tls.hpp"
#include "wire/result.hpp"

namespace kestrali_http_client {

namespace asio = boost::asio;

// A failure of the HTTP client itself (no answer, or an answer body that could not be read).
struct HttpError {
  enum class Kind { timeout, connect, redirect, request, body, decode, cancelled };
  Kind kind = Kind::request;
  std::string description;

  bool is_timeout() const { return kind == Kind::timeout; }
  bool is_connect() const { return kind == Kind::connect; }
};

// A request body read piece by piece as it goes out, straight into the client's send buffer,
// instead of being held in memory. Called on whichever thread moves the request on, one call at
// a time; a request sent again (a followed redirect) reads it again from the start.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies min(n, size() - offset) bytes from `offset` into `out`; false when the body cannot be
  // read (the transfer is then abandoned; the source keeps its own reason).
  virtual bool read(std::uint64_t offset, char* out, std::size_t n) = 0;
};

struct Request {
  std::string method = "GET";  // GET, POST or DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;  // null: no body (or `source`)
  std::shared_ptr<BodySource> source;       // a body read as it is sent, instead of `body`
};

// Receives the final answer's body as it arrives, on the client's I/O thread. Returning false
// aborts the transfer (the sink keeps its own reason).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final answer's status and announced length (Content-Length), before its body.
  virtual bool on_head(long /*status*/, std::optional<std::uint64_t> /*content_length*/) {
    return true;
  }
  virtual bool on_data(long status, const char* data, std::size_t size) = 0;
};

struct Response {
  long status = 0;
  // True once the final answer's status and headers have arrived: a failure after that is a
  // failure of reading the body, before it a failure of sending.
  bool headers_received = false;
  std::string body;  // the whole body, when no sink was given
  std::optional<HttpError> error;
};

class Engine;
namespace engine {
struct Call;
}

// Asked now and then by a thread that waits for its own request: true to give up.
using Interrupted = std::function<bool()>;
inline constexpr std::chrono::milliseconds kInterruptCheckEvery{20};

// Where requests awaited from coroutines are driven: a thread of this executor's context runs
// the connection pool while any is in flight (blocking requests run it on their own thread).
// `keep_alive` keeps that context alive for as long as the pool exists.
struct IoDriver {
  asio::io_context::executor_type executor;
  std::shared_ptr<void> keep_alive;
};

// Null when the value may stand in a header; else why not (never the value itself).
const char* header_value_problem(std::string_view value);

class HttpClient {
 public:
  // Injects the calling thread's trace context into the headers now; the request is sent when
  // the result is awaited. Cancelling the awaiting coroutine aborts the transfer.
  asio::awaitable<Response> execute(Request request) const;

  // The same request, the pool run by the calling thread until it ends (by another thread
  // that runs it already, if there is one; this one takes over when it leaves). `interrupted` is
  // asked every kInterruptCheckEvery, whatever the request is waiting for (a name, a connection,
  // a handshake, a redirect's next hop, a stalled body); on yes the request is abandoned (its
  // connection closed, nothing more sent, the sink never called again) and the result is empty.
  // An error when the pool can run no more: the process is ending, or this is a forked child's
  // copy of a client made in the parent.
  std::optional<Response> perform(Request request, const Interrupted& interrupted,
                                  std::shared_ptr<ResponseSink> sink = nullptr) const;

  const std::string& user_agent() const;

 private:
  friend class ClientBuilder;
  struct Settings;
  // The call set up for the request, or why it may not be sent.
  wire::Result<std::shared_ptr<engine::Call>, HttpError> prepare(
      Request request, std::shared_ptr<ResponseSink> sink) const;
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<Engine> engine_;
};

class ClientBuilder {
 public:
  std::optional<tls::TlsConfig> tls;
  std::optional<config::SecondsDuration> connect_timeout;
  std::optional<config::SecondsDuration> timeout;
  std::optional<std::string> user_agent;
  bool follow_redirects = true;
  std::uint64_t max_redirects = 10;
  std::optional<IoDriver> driver;  // none: a one-thread runtime of its own, at the first need

  wire::Result<HttpClient, error::Error> build() const;
};

namespace http {
// Builder defaults, the configuration applied, the client built.
wire::Result<HttpClient, error::Error> build_client(const config::HttpClientConfig& config,
                                                    std::optional<IoDriver> driver = std::nullopt);
}  // namespace http

}  // namespace kestrali_http_client
