// One HTTP/1.1 connection (Boost.Beast's parser over a Stream): one request at a time, kept
// alive between them. Taken from the pool only while fit: nothing readable on it (an idle
// connection the service closed shows its FIN, reset or TLS close_notify as readable) and not
// idle for nearly as long as its service's Keep-Alive: timeout. Strand only.
//
// An exchange reads the answer while the request still goes out: a service may answer before
// it has read the body (a redirect, a refusal of an upload) and close the connection, and a
// client that only writes meets the close as a failed write. The exchange runs the writer and
// the reader side by side and returns only once both have ended. The reader, ending before the
// writer, closes the connection: the rest of the request is not sent. The writer, failing
// after bytes went out, leaves the reader to find what the service said; failing to read the
// body, or refused the first byte (the request unsent), it closes the connection. An answer
// that arrived whole is the answer, whatever became of the write; one that arrived before the
// whole request went out leaves the connection unfit for another request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrali_http_client/connect.hpp"
#include "kestrali_http_client/h1_reader.hpp"
#include "kestrali_http_client/http.hpp"

namespace kestrali_http_client::engine {

// A request as it goes out on HTTP/1.1: its head written whole, then its body.
struct H1Request {
  std::string head;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<BodySource> source;
};

struct H1Outcome {
  enum class End {
    complete,     // the answer arrived whole
    unsent,       // the connection failed before any byte of the request was written
    lost,         // the connection failed or closed after the request (or part) went out
    body_failed,  // the BodySource could not be read
    refused,      // the answer's receiver refused its body
    stopped,      // the walk's gate stopped it
  };
  End end = End::lost;
  bool head_seen = false;
  std::string error;  // what failed, for lost
};

class H1Connection {
 public:
  explicit H1Connection(Connected c) : c_(std::move(c)) {}
  ~H1Connection() { close(); }

  asio::awaitable<H1Outcome> exchange(const H1Request& request, Gate& gate,
                                      const std::function<bool(const H1Head&)>& on_head,
                                      const std::function<bool(const char*, std::size_t)>& on_data);

  // May carry the next request: the last answer was whole and left the connection open.
  bool reusable() const { return reusable_; }
  // Fit to carry a request now, after lying idle.
  bool fit() const;
  // It carried a request before the current one.
  bool reused() const { return served_ > 1; }
  void close();

 private:
  struct Exchange;
  asio::awaitable<void> send(const H1Request& request, Exchange& x);
  asio::awaitable<void> receive(H1Reader& reader, Exchange& x);

  Connected c_;
  bool reusable_ = false;
  int served_ = 0;
  std::chrono::steady_clock::time_point idle_since_;
  std::optional<std::chrono::seconds> idle_limit_;
  static constexpr std::size_t kReadBuffer = 64 * 1024;
  std::unique_ptr<char[]> read_buf_;
};

}  // namespace kestrali_http_client::engine
