// The transport's error: every way a connection attempt or a connection task can fail, with
// the fixed texts and debug forms the supervisor logs. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "nodra/client/websocket.hpp"
#include "nodra/frames.hpp"
#include "nodra/state.hpp"

namespace nodra::client::error {

struct WebSocketError {
  WsError error;
};
struct CriticalDoubleRegistrationError {
  std::uint64_t id = 0;
};
struct CriticalMissingResponseReceiver {
  std::uint64_t id = 0;
};
using nodra::SerializationDeserializationError;
struct ConnectionError {
  unsigned status = 0;
};
struct WriterReceiverClosed {};
using nodra::LockError;
struct HeartbeatLoss {};

class Error {
 public:
  using Variant = std::variant<WebSocketError, CriticalDoubleRegistrationError,
                               CriticalMissingResponseReceiver, SerializationDeserializationError,
                               ConnectionError, WriterReceiverClosed, LockError, HeartbeatLoss>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> Error(V&& v)  // NOLINT: implicit on purpose
      : v_(std::forward<V>(v)) {}

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // "WebSocketError: {}", "CriticalMissingResponseReceiver: id={}", "lost the heartbeat from
  // the server", ...
  std::string text() const;
  // The variant name, with its payload's debug form in parentheses when it has one.
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace nodra::client::error

namespace nodra::client {

using error::Error;

// How a connection task ended: success, or one transport error.
struct Outcome {
  std::optional<Error> error;

  static Outcome ok() { return {}; }
  bool is_ok() const { return !error.has_value(); }
  // Ok(()) or Err(E), E the error's debug form.
  std::string debug() const;
};

}  // namespace nodra::client
