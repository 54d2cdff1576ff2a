// A scriptable server for transport tests: a WebSocket listener on 127.0.0.1 whose connections
// the test drives message by message (read what the client sent, send any frame or bytes, stop
// answering, close, drop), and whose handshakes can be refused with a status, headers and body.
// Runs its own I/O thread; every member may be called from the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nodra/frames.hpp"

namespace peer {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Incoming {
  enum class Kind { Text, Binary, Ping, Close, Ended } kind;
  std::string data;
};

struct Refusal {
  unsigned status = 503;
  Headers headers;
  std::string body;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const std::string& target() const;
  const Headers& headers() const;
  const std::string& subprotocol() const;

  // The next message or event from the client, or nothing by the deadline.
  std::optional<Incoming> next(std::chrono::milliseconds timeout = 10s);
  // The next data message (pings skipped), decoded as a client frame.
  template <class P>
  std::optional<nodra::Frame<nodra::ClientMessage<P>>> next_frame(
      nodra::ContentType ct = nodra::ContentType::Compact,
      std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      auto m = next(timeout);
      if (!m) return std::nullopt;
      if (m->kind == Incoming::Kind::Ping) continue;
      if (m->kind != Incoming::Kind::Text && m->kind != Incoming::Kind::Binary) return std::nullopt;
      auto f = nodra::decode_client_message<P>(m->data, m->kind == Incoming::Kind::Text, ct);
      if (!f) return std::nullopt;
      return std::move(*f);
    }
  }
  // Pings received so far.
  std::size_t pings() const;

  void send_binary(std::string bytes);
  void send_text(std::string text);
  template <class P>
  void send(const nodra::Frame<nodra::ServerMessage<P>>& frame,
            nodra::ContentType ct = nodra::ContentType::Compact) {
    send_binary(*nodra::to_bytes(frame, ct));
  }
  void ping(std::string payload);
  // Stops reading (so pings go unanswered) until resumed.
  void pause_reading();
  void resume_reading();
  void close(std::uint16_t code, std::string reason);
  void drop();

 private:
  std::shared_ptr<Impl> impl_;
};

class Peer {
 public:
  Peer();
  ~Peer();
  std::string url() const;  // "ws://127.0.0.1:PORT"
  std::uint16_t port() const;
  // Refuses the next `times` handshakes with this answer.
  void refuse(Refusal r, int times = 1);
  // The next upgraded connection, or nothing by the deadline.
  std::optional<Connection> accept(std::chrono::milliseconds timeout = 10s);
  // Handshakes seen so far, accepted or refused.
  std::size_t handshakes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace peer
