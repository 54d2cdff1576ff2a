/*
 * Builds the failure values of a worker call and renders them as text in three layouts. The
 * factories fill the text, the message list or neither, according to the kind, and the renderers
 * switch on that kind to read just the matching field. A new kind therefore needs a factory, a
 * name and a case in each renderer. Without its case, a renderer would emit the name with no
 * cause.
 */
#include "corvane_core/call_error.hpp"

#include "wire/text_format.hpp"

namespace corvane_core {

namespace {

const char* variant_name(CallError::Kind k) {
  switch (k) {
    case CallError::Kind::WebSocketDisconnectionError:
      return "WebSocketDisconnectionError";
    case CallError::Kind::WebSocketReceiveError:
      return "WebSocketReceiveError";
    case CallError::Kind::OstrelinError:
      return "OstrelinError";
    case CallError::Kind::WorkerError:
      return "WorkerError";
    case CallError::Kind::ClientError:
      return "ClientError";
  }
  // Reached only when `k` holds a value outside the enumerators; the switch has no default, so
  // compilers can warn about an unhandled kind.
  return "ClientError";
}

std::string quoted(std::string_view s) {
  std::string out;
  wire::append_debug_string(out, s);
  return out;
}

// The list's multi-line debug form, every line after the first indented by `indent`.
std::string pretty_list(const std::vector<std::string>& items, std::string_view indent) {
  // An empty list stays on one line, whatever the indent.
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& m : items) {
    out.append(indent).append("    ").append(quoted(m)).append(",\n");
  }
  out.append(indent).append("]");
  return out;
}

std::string flat_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so {"a", "b"} gives ["a", "b"] with no
    // trailing comma.
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

}  // namespace

CallError CallError::disconnected() {
  return {Kind::WebSocketDisconnectionError, {}};
}
CallError CallError::receive_closed() {
  return {Kind::WebSocketReceiveError, {}};
}
CallError CallError::ostrelin(std::string text) {
  return {Kind::OstrelinError, std::move(text)};
}
CallError CallError::worker(std::vector<std::string> messages) {
  return {Kind::WorkerError, {}, std::move(messages)};
}
CallError CallError::client(std::string text) {
  return {Kind::ClientError, std::move(text)};
}

std::string CallError::message() const {
  std::string out = variant_name(kind_);
  out += ": ";
  switch (kind_) {
    case Kind::WebSocketDisconnectionError:
    case Kind::WebSocketReceiveError:
      out += "channel closed";
      break;
    case Kind::OstrelinError:
      // Appended raw, so quotes and line breaks in the worker's text reach the recipe unescaped;
      // both debug forms quote it.
      out += text_;
      break;
    case Kind::WorkerError:
      out += pretty_list(messages_, "");
      break;
    case Kind::ClientError:
      out += quoted(text_);
      break;
  }
  return out;
}

std::string CallError::debug() const {
  std::string out = variant_name(kind_);
  out += "(";
  switch (kind_) {
    case Kind::WebSocketDisconnectionError:
      out += "SendError { .. }";
      break;
    case Kind::WebSocketReceiveError:
      out += "RecvError(())";
      break;
    case Kind::OstrelinError:
    case Kind::ClientError:
      out += quoted(text_);
      break;
    case Kind::WorkerError:
      out += flat_list(messages_);
      break;
  }
  return out + ")";
}

std::string CallError::pretty_debug() const {
  std::string out = variant_name(kind_);
  out += "(\n    ";
  switch (kind_) {
    case Kind::WebSocketDisconnectionError:
      out += "SendError { .. }";
      break;
    case Kind::WebSocketReceiveError:
      out += "RecvError(\n        (),\n    )";
      break;
    case Kind::OstrelinError:
    case Kind::ClientError:
      out += quoted(text_);
      break;
    case Kind::WorkerError:
      // The list sits one level inside the parentheses: its messages are indented by eight blanks
      // and its closing bracket by four.
      out += pretty_list(messages_, "    ");
      break;
  }
  return out + ",\n)";
}

}  // namespace corvane_core
