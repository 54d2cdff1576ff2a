/*
 * Renders transport errors and task outcomes as strings for logs and messages. Both Error methods
 * visit the stored variant with one lambda per alternative, so an alternative that no lambda
 * accepts fails to compile. The text form gives the message wording, the debug form gives the
 * variant name with its payload, and Outcome wraps that debug form in turn.
 */
#include "nodra/client/error.hpp"

#include <fmt/format.h>

#include "wire/text_format.hpp"

namespace nodra::client::error {

namespace {
// Merges the call operators of all the lambdas into one overload set, from which std::visit picks
// by the alternative's type. Without the using line, lookup across several bases would be
// ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base list from the braced lambdas, whose closure types cannot be spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string Error::text() const {
  return std::visit(
      Overloaded{
          [](const WebSocketError& e) {
            return fmt::format("WebSocketError: {}", e.error.description());
          },
          [](const CriticalDoubleRegistrationError& e) {
            return fmt::format("CriticalDoubleRegistrationError: id={}", e.id);
          },
          [](const CriticalMissingResponseReceiver& e) {
            return fmt::format("CriticalMissingResponseReceiver: id={}", e.id);
          },
          [](const SerializationDeserializationError& e) {
            return fmt::format("SerializationDeserializationError: {}", e.text());
          },
          [](const ConnectionError& e) {
            // Goes through status_text here, while debug() prints the bare number, as in
            // ConnectionError(503).
            return fmt::format("ConnectionError: {}", status_text(e.status));
          },
          [](const WriterReceiverClosed&) { return std::string("Writer receiver closed"); },
          [](const LockError& e) { return fmt::format("Lock error: {}", e.text()); },
          [](const HeartbeatLoss&) { return std::string("lost the heartbeat from the server"); },
      },
      v_);
}

std::string Error::debug() const {
  return std::visit(
      Overloaded{
          [](const WebSocketError& e) {
            return fmt::format("WebSocketError({})", e.error.debug());
          },
          [](const CriticalDoubleRegistrationError& e) {
            return fmt::format("CriticalDoubleRegistrationError({})", e.id);
          },
          [](const CriticalMissingResponseReceiver& e) {
            return fmt::format("CriticalMissingResponseReceiver({})", e.id);
          },
          [](const SerializationDeserializationError& e) {
            return fmt::format("SerializationDeserializationError({})", e.debug());
          },
          [](const ConnectionError& e) { return fmt::format("ConnectionError({})", e.status); },
          [](const WriterReceiverClosed&) { return std::string("WriterReceiverClosed"); },
          [](const LockError& e) {
            // The helper appends to an existing string, so the wrapper is built around it by hand.
            std::string s = "LockError(";
            wire::append_debug_string(s, e.text());
            s.push_back(')');
            return s;
          },
          [](const HeartbeatLoss&) { return std::string("HeartbeatLoss"); },
      },
      v_);
}

}  // namespace nodra::client::error

namespace nodra::client {

std::string Outcome::debug() const {
  // A lost heartbeat, for example, gives Err(HeartbeatLoss).
  if (!error) return "Ok(())";
  return fmt::format("Err({})", error->debug());
}

}  // namespace nodra::client
