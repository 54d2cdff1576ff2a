// The reader of HTTP/1.1 answers: bytes in as they arrive, the final answer's head and its body's
// pieces out, interim (1xx) answers skipped. Sans I/O, so the connection and the fuzzer drive it
// alike. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrali_http_client::engine {

struct H1Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::optional<std::uint64_t> content_length;
  // The idle time the service keeps the connection for (Keep-Alive: timeout=N).
  std::optional<std::chrono::seconds> keep_alive;

  // The first value of the header `name` (any case), if any.
  const std::string* find(std::string_view name) const;
};

class H1Reader {
 public:
  enum class State { more, done, failed };

  // `on_head` gets the final answer's head, `on_data` each piece of its body; either returns
  // false to stop reading (the state is then failed, with `refused()`).
  H1Reader(std::function<bool(const H1Head&)> on_head,
           std::function<bool(const char*, std::size_t)> on_data);
  ~H1Reader();

  // Takes all of `bytes`; bytes after the end of the answer are kept as leftover().
  State feed(std::string_view bytes);
  // The connection ended: an answer whose body runs to the close is done, any other unfinished
  // one failed.
  State end_of_stream();

  State state() const { return state_; }
  bool head_seen() const { return head_seen_; }
  bool refused() const { return refused_; }
  // Whether the connection may carry another request once the answer is done.
  bool keep_alive() const { return keep_alive_; }
  bool leftover() const { return !pending_.empty(); }
  const std::string& error() const { return error_; }

 private:
  class Parser;
  State run();

  std::function<bool(const H1Head&)> on_head_;
  std::function<bool(const char*, std::size_t)> on_data_;
  std::unique_ptr<Parser> parser_;
  std::string pending_;
  State state_ = State::more;
  bool need_more_ = false;  // the parser asked for more than `pending_` holds
  bool head_seen_ = false;
  bool refused_ = false;
  bool keep_alive_ = false;
  std::string error_;
};

// "timeout=N" of a Keep-Alive header value ("timeout=5, max=100").
std::optional<std::chrono::seconds> keep_alive_timeout(std::string_view value);

}  // namespace kestrali_http_client::engine
