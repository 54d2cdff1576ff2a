/*
 * Renders the two error types as text and converts a unit reply into a status. Each renderer
 * visits the variant with one lambda per alternative: text() gives the display form, debug() the
 * one-line form with the variant name, and pretty_debug() the indented form, which takes its name
 * from debug(). String payloads in the debug forms go through the same quoting helper, so they
 * look alike everywhere.
 */
#include "ostrelin_shared/client/error.hpp"

#include "wire/text_format.hpp"

namespace ostrelin_shared::client {

namespace {

constexpr std::string_view kChannelClosed = "channel closed";

std::string quoted(std::string_view s) {
  std::string out;
  wire::append_debug_string(out, s);
  return out;
}

// Inherits the call operators of several lambdas, so std::visit picks one by the alternative's
// type. An alternative added to a variant without a matching lambda fails to compile, which points
// to each renderer that needs extending.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

std::string pretty_debug_list(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& item : items) {
    out += "    ";
    wire::append_debug_string(out, item);
    // The comma follows the last item as well, so no position needs special treatment.
    out += ",\n";
  }
  out += "]";
  return out;
}

std::string BuildClientError::text() const {
  using namespace build_error;
  return std::visit(
      overloaded{
          [](const WebSocketClientError& e) { return e.error.text(); },
          [](const ConnectionClosed& e) {
            std::string out = "Connection closed while waiting for resources";
            // An empty cause means no failed attempt is known, and the sentence then ends without
            // a colon.
            if (!e.cause.empty()) out += ": " + e.cause;
            return out;
          },
          [](const ProtocolVersionMismatch& e) {
            return "Cannot establish connection: mismatch between the corvane client protocol "
                   "(hash=" +
                   e.client + ") and the corvan server (hash=" + e.server +
                   "). The user might want to update its corvane client. ";
          },
          [](const CriticalError& e) { return e.text; },
          [](const InvalidUri& e) { return "InvalidUri: " + e.description; },
          [](const InvalidUrl& e) { return "InvalidUrl: " + e.description; },
      },
      v_);
}

std::string BuildClientError::debug() const {
  using namespace build_error;
  return std::visit(
      overloaded{
          [](const WebSocketClientError& e) {
            return "WebSocketClientError(" + e.error.debug() + ")";
          },
          [](const ConnectionClosed& e) {
            return e.cause.empty() ? std::string("ConnectionClosed")
                                   : "ConnectionClosed(" + quoted(e.cause) + ")";
          },
          [](const ProtocolVersionMismatch& e) {
            // Two payload fields, so they are shown by name in braces instead of in parentheses.
            return "ProtocolVersionMismatch { client: " + quoted(e.client) +
                   ", server: " + quoted(e.server) + " }";
          },
          [](const CriticalError& e) { return "CriticalError(" + quoted(e.text) + ")"; },
          [](const InvalidUri& e) { return "InvalidUri(" + quoted(e.description) + ")"; },
          [](const InvalidUrl& e) { return "InvalidUrl(" + quoted(e.description) + ")"; },
      },
      v_);
}

// The worker's own text is appended as it came, while a ClientError's text is quoted.
std::string Error::text() const {
  using namespace call_error;
  return std::visit(
      overloaded{
          [](const WebSocketDisconnectionError&) {
            return "WebSocketDisconnectionError: " + std::string(kChannelClosed);
          },
          [](const WebSocketReceiveError&) {
            return "WebSocketReceiveError: " + std::string(kChannelClosed);
          },
          [](const OstrelinError& e) { return "OstrelinError: " + e.text; },
          [](const WorkerError& e) { return "WorkerError: " + pretty_debug_list(e.msg); },
          [](const ClientError& e) { return "ClientError: " + quoted(e.text); },
      },
      v_);
}

std::string Error::debug() const {
  using namespace call_error;
  return std::visit(
      overloaded{
          // The unsent request is kept for the caller, not shown: it may be very large.
          [](const WebSocketDisconnectionError&) {
            // Wrapped in std::string because std::visit requires every lambda to return the same
            // type.
            return std::string("WebSocketDisconnectionError(SendError { .. })");
          },
          [](const WebSocketReceiveError&) {
            return std::string("WebSocketReceiveError(RecvError(()))");
          },
          [](const OstrelinError& e) { return "OstrelinError(" + quoted(e.text) + ")"; },
          [](const WorkerError& e) {
            std::string out = "WorkerError([";
            for (std::size_t i = 0; i < e.msg.size(); ++i) {
              // The separator goes before each message but the first: two messages give ["a",
              // "b"], none gives [].
              if (i) out += ", ";
              wire::append_debug_string(out, e.msg[i]);
            }
            return out + "])";
          },
          [](const ClientError& e) { return "ClientError(" + quoted(e.text) + ")"; },
      },
      v_);
}

std::string Error::pretty_debug() const {
  using namespace call_error;
  std::string payload = std::visit(
      overloaded{
          [](const WebSocketDisconnectionError&) { return std::string("SendError { .. }"); },
          [](const WebSocketReceiveError&) {
            // The payload sits one level inside the variant's parentheses, so its inner lines are
            // indented by eight spaces and its closing bracket by four.
            return std::string("RecvError(\n        (),\n    )");
          },
          [](const OstrelinError& e) { return quoted(e.text); },
          [](const WorkerError& e) {
            // Not pretty_debug_list, whose indentation suits a list at the outermost level; this
            // one is nested a level deeper.
            if (e.msg.empty()) return std::string("[]");
            std::string out = "[\n";
            for (const auto& m : e.msg) {
              out += "        ";
              wire::append_debug_string(out, m);
              out += ",\n";
            }
            return out + "    ]";
          },
          [](const ClientError& e) { return quoted(e.text); },
      },
      v_);
  // Relies on debug() starting with the variant name and "(" for each alternative of Error. For a
  // WorkerError holding "a", debug() is WorkerError(["a"]), the first "(" is at index 11, and the
  // 11 characters before it are the name. Parentheses inside the payload come later and do not
  // matter.
  const std::string debug_text = debug();
  return debug_text.substr(0, debug_text.find('(')) + "(\n    " + payload + ",\n)";
}

wire::Status<Error> from_unit_result(responses::UnitResult result) {
  if (result.is_ok()) return {};
  // A result that is not ok must hold the kError alternative, otherwise std::get throws. The
  // result was taken by value, so its messages can be moved out.
  auto& error = std::get<responses::UnitResult::kError>(result.value);
  return wire::unexpected(Error(call_error::WorkerError{std::move(error.msg)}));
}

}  // namespace ostrelin_shared::client
