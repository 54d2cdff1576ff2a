// The local worker service: a WebSocket server on 127.0.0.1 (ws, and wss when given a TLS
// identity) with its own io_context thread, scriptable faults and a record of what it saw.
// Every public member is thread-safe; tests wait on the record with `wait_for`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker_sim/test_pki.hpp"

namespace worker_sim {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One handshake as the sim received and answered it.
struct HandshakeRecord {
  std::uint64_t connection = 0;  // 1, 2, ... in order of arrival, over both listeners
  bool tls = false;
  std::string target;                      // request target as sent (path and query)
  std::string path;                        // decoded path
  HeaderList query;                        // decoded pairs in order ("+" read as a blank)
  HeaderList headers;                      // in order, duplicates kept
  std::optional<std::string> subprotocol;  // offered by the client
  unsigned status = 0;                     // the sim's answer: 101 or a refusal
};

struct Refusal {
  unsigned status = 503;
  std::optional<std::string> error_message;  // sent as "x-error-message"
  std::string body;
};

enum class SubprotocolAnswer : std::uint8_t { Offered, None, Other };

struct HandshakeFaults {
  std::optional<Refusal> refuse;
  std::optional<std::uint32_t> refuse_times;  // refuse this many handshakes, then accept
  SubprotocolAnswer subprotocol = SubprotocolAnswer::Offered;
  std::chrono::milliseconds stall{0};  // wait this long before answering
};

// What an accepted connection does: the worker's side of the session, or (for tests of the
// WebSocket client alone) echo every message; a text starting with "!" is a command:
// "!close", "!close CODE REASON", "!drop", "!ping PAYLOAD".
enum class Mode : std::uint8_t { Worker, Echo };

struct Options {
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::optional<TlsIdentity> tls;
  std::uint16_t tls_port = 0;
  Mode mode = Mode::Worker;
};

struct PingRecord {
  std::uint64_t connection = 0;
  Clock::time_point at;
  std::string payload;
};

// Everything observed so far.
struct Recording {
  std::vector<HandshakeRecord> handshakes;
  std::vector<PingRecord> pings;
  std::uint64_t tls_failures = 0;      // TLS handshakes that did not complete
  std::uint64_t open_connections = 0;  // upgraded connections still open
};

class WorkerSim {
 public:
  explicit WorkerSim(Options options = {});
  ~WorkerSim();
  WorkerSim(const WorkerSim&) = delete;
  WorkerSim& operator=(const WorkerSim&) = delete;

  std::uint16_t port() const;
  std::uint16_t tls_port() const;  // 0 without a TLS identity
  // "ws://127.0.0.1:P" or "wss://HOST:P" (HOST defaults to the loopback address).
  std::string url(bool tls = false, const std::string& host = "127.0.0.1") const;

  void set_handshake_faults(HandshakeFaults faults);

  // Closes both listeners and drops every connection; `start_listening` reopens them on the
  // same ports.
  void stop_listening();
  void start_listening();
  void drop_connections();

  Recording snapshot() const;
  // Waits until `predicate` holds for the record (checked under the record's lock, so keep it
  // short) or the timeout passes; returns whether it holds.
  bool wait_for(const std::function<bool(const Recording&)>& predicate,
                std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace worker_sim
