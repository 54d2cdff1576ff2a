// A scripted worker service for the session tests: a WebSocket server on 127.0.0.1 that plays
// the session start (schema text, Log events, SessionId or Error), numbers, acknowledges and
// resends frames across reconnections of one session, answers requests through a handler,
// and can refuse a handshake or drop a connection at a chosen point. Runs on its own thread;
// the public members are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"

namespace ostrelin_shared::client::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Handshake {
  std::string target;
  Headers headers;
  std::string subprotocol;
};

struct ServerScript {
  std::optional<unsigned> refuse_status;         // refuse every handshake with this status
  std::string refuse_message;                    // its "x-error-message"
  bool log_before_schema = false;                // a Log event where the schema text belongs
  std::optional<std::string> schema_text;        // another schema text than the protocol's
  std::vector<std::string> logs;                 // Log events before the answer
  std::optional<std::string> error;              // Error instead of SessionId
  bool drop_before_session_id = false;           // drop the first connection after the job request
  std::optional<std::uint64_t> drop_on_request;  // drop, once, on receiving this request number
  bool answer_close = true;                      // answer the client's Closed
};

// The answers to one request: one reply for a plain request; items for a stream request.
using RequestHandler =
    std::function<std::vector<responses::WorkerReply>(const requests::Request& request)>;

class SessionServer {
 public:
  SessionServer(ServerScript script, RequestHandler handler);
  ~SessionServer();
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  std::string url() const;  // "ws://127.0.0.1:PORT"
  std::string session_id() const;

  std::vector<Handshake> handshakes() const;
  // Requests handed to the handler (once each, however often they were received).
  std::vector<requests::Request> requests() const;
  std::uint64_t connections_dropped() const;
  bool closed_received() const;

  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrelin_shared::client::testing
