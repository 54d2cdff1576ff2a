// The worker session's two error types: `BuildClientError`, why a session could not be opened,
// and `Error`, why a worker call failed. Each has its fixed display text and a debug form (the
// variant name with its payload's debug form). Plain values; thread-safe to read.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "nodra/client/error.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "ostrelin_shared/responses/response.hpp"
#include "wire/result.hpp"

namespace ostrelin_shared::client {

// ----- opening -------------------------------------------------------------------------------

namespace build_error {
struct WebSocketClientError {
  nodra::client::Error error;
};
// The session ended before the service named it; `cause` is the last failed connection
// attempt's text, if any.
struct ConnectionClosed {
  std::string cause;
};
struct ProtocolVersionMismatch {
  std::string client;  // the client's protocol hash
  std::string server;  // the hash of the server's schema text
};
struct CriticalError {
  std::string text;
};
struct InvalidUri {
  std::string description;
};
struct InvalidUrl {
  std::string description;
};
}  // namespace build_error

class BuildClientError {
 public:
  using Variant = std::variant<build_error::WebSocketClientError, build_error::ConnectionClosed,
                               build_error::ProtocolVersionMismatch, build_error::CriticalError,
                               build_error::InvalidUri, build_error::InvalidUrl>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> BuildClientError(V&& v)  // NOLINT: implicit
      : v_(std::forward<V>(v)) {}

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  std::string text() const;
  std::string debug() const;

 private:
  Variant v_;
};

// ----- worker calls --------------------------------------------------------------------------

namespace call_error {
// The session had ended: the request could not be queued and comes back here (shared with
// the typed call that made it, which keeps it to name it).
struct WebSocketDisconnectionError {
  std::shared_ptr<const requests::Request> unsent;
};
// The session ended before the reply arrived.
struct WebSocketReceiveError {};
// The worker answered with an error text instead of a reply.
struct OstrelinError {
  std::string text;
};
// The worker's messages, one per failing rank.
struct WorkerError {
  std::vector<std::string> msg;
};
// A failure found on the client side.
struct ClientError {
  std::string text;
};
}  // namespace call_error

class Error {
 public:
  using Variant =
      std::variant<call_error::WebSocketDisconnectionError, call_error::WebSocketReceiveError,
                   call_error::OstrelinError, call_error::WorkerError, call_error::ClientError>;

  Error() = default;  // for result types; holds an empty disconnection error
  template <class V>
  requires std::is_constructible_v<Variant, V&&> Error(V&& v)  // NOLINT: implicit on purpose
      : v_(std::forward<V>(v)) {}

  static Error client_error(std::string text) { return call_error::ClientError{std::move(text)}; }

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // "WebSocketDisconnectionError: channel closed", "OstrelinError: {}", "WorkerError: [...]"
  // (the list in its multi-line debug form), "ClientError: \"...\"".
  std::string text() const;
  std::string debug() const;
  // The debug form spread over indented lines, as drop-time warnings show it.
  std::string pretty_debug() const;

 private:
  Variant v_;
};

// A UnitResult reply as success or WorkerError (its messages in order; status and rank dropped).
wire::Status<Error> from_unit_result(responses::UnitResult result);

// A list of texts in its multi-line debug form: "[\n    \"a\",\n]", or "[]" when empty.
std::string pretty_debug_list(const std::vector<std::string>& items);

}  // namespace ostrelin_shared::client
