// The local worker service: a WebSocket server on 127.0.0.1 (ws, and wss when given a TLS
// identity) with its own io_context thread, scriptable faults and a record of what it saw.
// Every public member is thread-safe; tests wait on the record with `wait_for`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodra/frames.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "ostrelin_shared/responses/response.hpp"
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

// How sessions open: the schema text first, then `log_events` Log events and the session id
// once the client's JobRequest has arrived.
struct SessionScript {
  std::uint32_t log_events = 2;
  std::optional<std::string> schema_text;  // replaces the true schema text
  bool log_before_schema = false;          // a numbered Log goes out before the schema text
  std::optional<std::string> error;        // an Error event instead of the session id
  std::chrono::milliseconds session_id_delay{0};
  bool never_send_session_id = false;
  Refusal unknown_session{404, "unknown session", "unknown session"};
};

// Transport faults. Counters apply to the next frames of that kind, over every connection.
struct TransportFaults {
  bool withhold_acks = false;
  bool silent = false;  // new connections read and send nothing (so no pongs either)
  // Drop the connection when the request with this client number arrives: before answering,
  // after answering but before acknowledging it, or after the first item of its stream.
  std::optional<std::uint64_t> drop_before_answering;
  std::optional<std::uint64_t> drop_after_answering;
  std::optional<std::uint64_t> drop_during_stream;
  std::uint32_t duplicate_frames = 0;       // send the next N numbered frames twice
  std::vector<std::size_t> permutation;     // hold the next k numbered frames, send in this order
  std::uint32_t gaps = 0;                   // number the next N frames, send them only when asked
  std::uint64_t jump_seq = 0;               // the next number lies this much further ahead (once)
  std::uint32_t acks_beyond_received = 0;   // next N Acks claim numbers never received
  std::uint32_t acks_listing_received = 0;  // next N Acks list received numbers as missing
  std::uint32_t unknown_req_ids = 0;        // next N Responses name a request never sent
  std::uint32_t items_after_finish = 0;     // next N streams get one more item after Finish
  std::uint32_t garbage_binary = 0;  // next N replies are followed by bytes that are no frame
  std::uint32_t garbage_text = 0;    // ... by a text message that is no frame
  std::uint32_t trailing_bytes = 0;  // next N compact frames carry extra bytes at the end
  bool never_answer_closed = false;
  // Answer the client's Closed with a WebSocket close frame instead (inner absent: no code).
  std::optional<std::optional<std::uint16_t>> close_frame_on_closed;
};

// The answers to one request: one reply for a plain request, the items of a stream request
// (a Finish follows them). Empty: no answer at all.
using Responder = std::function<std::vector<ostrelin_shared::responses::WorkerReply>(
    const ostrelin_shared::requests::Request& request, bool stream)>;

struct RequestRecord {
  std::uint64_t connection = 0;
  std::string session;
  std::uint64_t seq = 0;  // the client's number, also the request id
  bool stream = false;
  std::string json;  // the request's JSON form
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
  // Keep the per-message record (requests, acks, pings, resends, receipts); handshakes,
  // sessions and counters are kept either way.
  bool record = true;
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
  std::uint64_t tls_failures = 0;       // TLS handshakes that did not complete
  std::uint64_t open_connections = 0;   // upgraded connections still open
  std::vector<std::string> sessions;    // ids in creation order
  std::vector<RequestRecord> requests;  // each request once, in processing order
  std::vector<std::string> events;      // client events as JSON
  // Acks as received and sent; a missing list longer than kAckRecordLimit is cut to that many.
  // Acks, pings and resends are kept up to kListLimit entries each (a peer that loops must not
  // make the record the biggest thing in the process).
  static constexpr std::size_t kAckRecordLimit = 64;
  static constexpr std::size_t kListLimit = 20'000;
  std::vector<nodra::Ack> acks_received;
  std::vector<nodra::Ack> acks_sent;
  // How often each numbered client frame arrived, by session id and number.
  std::map<std::string, std::map<std::uint64_t, std::uint32_t>> receipts;
  std::vector<std::uint64_t> resent;     // server numbers sent again
  std::uint64_t duplicates_dropped = 0;  // client frames received again
  std::uint64_t closed_received = 0;
  std::uint64_t closed_sent = 0;
  std::uint64_t frame_errors = 0;  // client messages that were not frames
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
  void set_session_script(SessionScript script);
  void set_transport_faults(TransportFaults faults);
  // Replaces the answers to requests (by default the fake model of fake_model.hpp answers).
  void set_responder(Responder responder);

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
