// The failure of one worker call, with the texts the recipe sees: the variant name, a colon,
// a blank and the cause ("ClientError: \"No response\""). Plain value; thread-safe to copy.
#pragma once

#include <string>
#include <vector>

#include "wire/result.hpp"

namespace corvane_core {

class CallError {
 public:
  enum class Kind {
    WebSocketDisconnectionError,
    WebSocketReceiveError,
    OstrelinError,
    WorkerError,
    ClientError,
  };

  CallError() : kind_(Kind::ClientError) {}
  // The session ended before the request could be queued.
  static CallError disconnected();
  // The reply slot closed without a value (the session ended while waiting).
  static CallError receive_closed();
  // The worker's error text in place of a reply.
  static CallError ostrelin(std::string text);
  // The messages of a worker error, one per failing rank.
  static CallError worker(std::vector<std::string> messages);
  // A failure found on the client side.
  static CallError client(std::string text);

  Kind kind() const noexcept { return kind_; }
  // "<Variant>: <cause>", the message a recipe sees.
  std::string message() const;
  // "<Variant>(<payload debug>)".
  std::string debug() const;
  // The same spread over indented lines, as drop-time warnings show it.
  std::string pretty_debug() const;

 private:
  CallError(Kind k, std::string text, std::vector<std::string> messages = {})
      : kind_(k), text_(std::move(text)), messages_(std::move(messages)) {}
  Kind kind_;
  std::string text_;
  std::vector<std::string> messages_;
};

template <class T>
using CallResult = wire::Result<T, CallError>;
using CallStatus = wire::Status<CallError>;

}  // namespace corvane_core
