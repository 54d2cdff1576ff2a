// The transport's WebSocket client: one connection over TCP ("ws") or TLS ("wss") with an
// offered subprotocol that the server must select, extra handshake headers and the refused
// handshake's HTTP answer kept for the error. Awaitable API for one reading task and one
// writing task at a time; every stream operation runs on the connection's own strand, so the
// two tasks may run on different threads of one io_context.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/result.hpp"

namespace nodra::client {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The status as its number, a blank and the standard reason phrase ("403 Forbidden").
std::string status_text(unsigned status);

// A server's HTTP answer to the handshake that was not an upgrade.
struct HttpAnswer {
  unsigned status = 0;
  HeaderList headers;               // received order, duplicates kept
  std::optional<std::string> body;  // absent when the answer carried none

  // The first header of that name (names compare without letter case); null when absent.
  const std::string* header(std::string_view name) const;
};

// The WebSocket client's error: a kind, a description and, for a refused handshake, the answer.
class WsError {
 public:
  enum class Kind : std::uint8_t {
    InvalidRequest,  // the URI or a header cannot make a handshake; no connection was tried
    Io,              // resolution, TCP, socket options, reading or writing
    Tls,             // TLS set-up, handshake or certificate verification
    Http,            // the handshake was answered with a status other than 101
    Protocol,        // an answer or frame that breaks the WebSocket protocol, subprotocol included
    Cancelled,       // the awaiting operation was cancelled
  };

  WsError() = default;
  WsError(Kind kind, std::string description, std::optional<HttpAnswer> http = std::nullopt)
      : kind_(kind), description_(std::move(description)), http_(std::move(http)) {}

  Kind kind() const { return kind_; }
  // Human-readable cause, e.g. "IO error: Connection refused" or "HTTP error: 403 Forbidden".
  const std::string& description() const { return description_; }
  // The refused handshake's answer (kind Http only).
  const HttpAnswer* http() const { return http_ ? &*http_ : nullptr; }
  // Whether trying the same request again may succeed (an unusable request never does).
  bool retryable() const { return kind_ != Kind::InvalidRequest; }
  // Kind name with the description, e.g. Http("HTTP error: 403 Forbidden").
  std::string debug() const;

 private:
  Kind kind_ = Kind::Io;
  std::string description_;
  std::optional<HttpAnswer> http_;
};

template <class T>
using WsResult = wire::Result<T, WsError>;
using WsStatus = wire::Status<WsError>;

// Test infrastructure, in the spirit of a test stream with a fail count: the k-th operation of
// one kind, counted over every connection that shares the plan, fails. Reset drops the TCP
// connection and fails the operation; Close shuts the socket down both ways and lets the
// operation run into that; Error fails the operation and leaves the socket as it is.
struct FaultPlan {
  enum class Op : std::uint8_t { Connect, Read, Write, Ping };
  enum class How : std::uint8_t { Reset, Close, Error };
  FaultPlan(Op o, How h, std::uint64_t k_) : op(o), how(h), k(k_) {}
  const Op op;
  const How how;
  const std::uint64_t k;  // 1: the first
  std::atomic<std::uint64_t> seen{0};
  // Counts one operation of kind `o`; true when it is the one to fail.
  bool hit(Op o) { return o == op && seen.fetch_add(1, std::memory_order_relaxed) + 1 == k; }
};

// What a handshake needs: the URI, the one offered subprotocol and extra headers in order.
struct HandshakeRequest {
  std::string uri;
  std::string subprotocol;
  HeaderList headers;
  std::shared_ptr<FaultPlan> faults;  // tests only
};

// Where a ws/wss URI leads.
struct Endpoint {
  bool tls = false;
  std::string host;         // for resolution, TLS server name and certificate check (no brackets)
  std::string port;         // explicit, else 80 ("ws") or 443 ("wss")
  std::string host_header;  // the Host header: the URI's host and explicit port as written
  std::string target;       // path (at least "/") and query
};

// Parses a ws/wss URI; any other scheme, a missing host or a bad port is InvalidRequest.
WsResult<Endpoint> parse_endpoint(std::string_view uri);

// Header names must be HTTP tokens; values may hold visible bytes, blanks, tabs and bytes
// from 0x80, never CR, LF, NUL or another control byte (they would split the request).
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// Everything that can be checked before connecting: URI, subprotocol and headers.
WsResult<Endpoint> check_request(const HandshakeRequest& request);

// One message or event read from the connection.
struct WsMessage {
  enum class Kind : std::uint8_t {
    Text,
    Binary,
    Ping,
    Pong,
    Close,  // the peer's close; `close_code` absent when its frame carried no code
    Ended,  // the connection is over; every later read reports it again
  };
  Kind kind = Kind::Ended;
  std::string data;  // payload; the close reason for Close
  std::optional<std::uint16_t> close_code;
};

// The answer to a successful handshake.
struct HandshakeResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string subprotocol;
};

class WebSocket {
 public:
  struct Impl;

  // Resolves, connects (no-delay), for wss sets up TLS with a new context holding OpenSSL's
  // default trust roots (SSL_CERT_FILE / SSL_CERT_DIR honoured at every attempt), the URI's
  // host as server name and verified host name, then runs the handshake. The result's
  // operations may be awaited from any executor. Cancelling the wait abandons the attempt.
  static asio::awaitable<WsResult<std::shared_ptr<WebSocket>>> connect(HandshakeRequest request);
  // The same, with the connection's strand made on `executor` instead of the caller's; it
  // must belong to an io_context.
  static asio::awaitable<WsResult<std::shared_ptr<WebSocket>>> connect(
      HandshakeRequest request, asio::any_io_executor executor);

  explicit WebSocket(std::shared_ptr<Impl> impl);
  // Drops the TCP connection if still open.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  const HandshakeResponse& handshake() const;

  // The next message or event. One reader at a time. Reading goes on in the background,
  // so a cancelled read loses nothing: what arrived is returned by the next read.
  asio::awaitable<WsResult<WsMessage>> read();

  // Writes; one writer at a time (a message, ping or close at once, never two together).
  asio::awaitable<WsStatus> write_text(std::string text);
  asio::awaitable<WsStatus> write_binary(std::string bytes);
  asio::awaitable<WsStatus> ping(std::string payload);
  // Sends a close frame (no code when `code` is absent) and returns once it is written; the
  // peer's close then arrives through `read`.
  asio::awaitable<WsStatus> close(std::optional<std::uint16_t> code = std::nullopt,
                                  std::string reason = {});

  // The connection's strand, on the io_context of the executor it was made with (small enough
  // for an any_io_executor to hold without an allocation).
  using Strand = asio::strand<asio::io_context::executor_type>;
  const Strand& strand() const;

  // --- Direct use by the one connection that owns the socket --------------------------------
  // Every call below must run on `executor()`, the connection's strand: nothing is handed to
  // another executor, nothing reads in the background, and no call is to be raced. One
  // `read_direct` and one `ping_direct` may be pending at once.
  // Do not mix with `read` above.
  asio::any_io_executor executor() const;
  // Called on the strand for each ping and pong met by a pending `read_direct`.
  using ControlHandler = std::function<void(WsMessage::Kind kind, std::string_view payload)>;
  void set_control_handler(ControlHandler handler);
  // Called on the strand whenever a pending `read_direct` has used up what the last socket
  // read brought and asks the socket for more (before it waits); empty to stop.
  void set_read_wait_handler(std::function<void()> handler);
  // The next text or binary message into `buffer` (kind Text or Binary, `data` left empty), or
  // the peer's close (kind Close with its code and reason).
  asio::awaitable<WsResult<WsMessage>> read_direct(boost::beast::flat_buffer& buffer);
  // Queues one whole message without writing it: it goes out with the next `flush_direct` or
  // the next frame of the WebSocket layer's own (ping, pong, close), together with whatever
  // else is queued meanwhile. Fails when the connection is known to be closed or an earlier
  // write failed.
  WsStatus send_direct(std::string_view bytes, bool text);
  // Hands every queued message to the socket; a failure shows in the next call.
  void flush_direct();
  // Bytes queued and not yet written, and a wait until every one is written (or writing failed).
  std::size_t backlog_direct() const;
  asio::awaitable<void> drain_direct();
  asio::awaitable<WsStatus> ping_direct(std::string_view payload);
  // Drops the TCP connection now; pending operations complete with an error.
  void drop_direct();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nodra::client
