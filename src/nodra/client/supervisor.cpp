/*
 * Opens the WebSocket and settles how a failed attempt is worded and whether it is final. A
 * failure inside connect comes back as an Error, which the supervisor loop words for its log and
 * status report, then tests to choose between giving up and pausing before a retry. Task ends are
 * worded here too.
 */
#include "nodra/client/supervisor.hpp"

#include <fmt/format.h>

#include "wire/utf8.hpp"

namespace nodra::client {

namespace {
bool printable_header(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}
}  // namespace

std::string format_connect_error(const Error& error) {
  if (const auto* ws = error.get_if<error::WebSocketError>()) {
    if (const HttpAnswer* http = ws->error.http()) {
      const std::string status = status_text(http->status);
      if (const std::string* message = http->header("x-error-message")) {
        // A header that is present but empty settles the text without the body; an unprintable one
        // falls through to the body.
        if (message->empty()) return fmt::format("connection failed with HTTP {}", status);
        if (printable_header(*message))
          return fmt::format("connection failed with HTTP {}: {}", status, *message);
      }
      if (http->body && !http->body->empty() && wire::is_valid_utf8(*http->body))
        return fmt::format("connection failed with HTTP {}: {}", status, *http->body);
      return fmt::format("connection failed with HTTP {}", status);
    }
  }
  return fmt::format("error while trying to connect: {}", error.text());
}

bool is_client_error(const Error& error) {
  const auto* ws = error.get_if<error::WebSocketError>();
  if (!ws) return false;
  const HttpAnswer* http = ws->error.http();
  // A refusal with 404 therefore ends the client, while one with 503 is retried after the pause.
  return http && http->status >= 400 && http->status <= 499;
}

asio::awaitable<wire::Result<std::shared_ptr<WebSocket>, Error>> connect(
    HandshakeRequest request, asio::any_io_executor executor) {
  auto conn = co_await WebSocket::connect(std::move(request), std::move(executor));
  if (!conn) co_return wire::unexpected(Error(error::WebSocketError{std::move(conn.error())}));
  const unsigned status = (*conn)->handshake().status;
  if (status >= 400 && status <= 599)
    co_return wire::unexpected(Error(error::ConnectionError{status}));
  co_return std::move(*conn);
}

namespace detail {

std::string joined_debug(const rt::Joined<Outcome>& j) {
  // JoinError is ruled out first because std::get<0> throws when the variant holds another
  // alternative.
  if (const auto* e = std::get_if<rt::JoinError>(&j.outcome))
    return fmt::format("Err({})", e->description);
  return fmt::format("Ok({})", std::get<0>(j.outcome).debug());
}

}  // namespace detail
}  // namespace nodra::client
