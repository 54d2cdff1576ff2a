// The gathering byte stream under the WebSocket layer of the transport's client (and of the
// test worker), with the closing handshake's teardown through it.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nodra::client {

namespace gathering_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// A connection's byte stream under a WebSocket layer. Writes are gathered: a write is done
// once its bytes are queued, and whatever queues while a socket write is out goes in the
// next one, so a burst of frames costs one system call rather than one each. Every writer's
// bytes (whole messages queued directly, and the WebSocket layer's own frames: handshake,
// pings, pongs, closes) pass through the one queue in the order they were written. Reads pass
// through. Once a socket write fails, every later write fails with its error. One thread at a
// time (a strand).
template <class Next>
class Gathering {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... A>
  explicit Gathering(A&&... a) : next_(std::forward<A>(a)...), out_(std::make_shared<Out>()) {}
  ~Gathering() { out_->gone = true; }
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (read_wait_) read_wait_();
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Runs `f` each time the layer above asks the socket for more bytes: it has used up what
  // the previous read brought. Empty: nothing runs.
  void on_read_wait(std::function<void()> f) { read_wait_ = std::move(f); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const error_code ec = out_->failed;
          std::size_t n = 0;
          if (!ec) {
            for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b);
                 ++it) {
              const asio::const_buffer part(*it);
              out_->pending.append(static_cast<const char*>(part.data()), part.size());
              n += part.size();
            }
            flush();
          }
          auto ex = asio::get_associated_executor(handler, get_executor());
          asio::post(ex, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

  // Queues one whole message as a single frame (binary, or text), masked with `key` when there
  // is one: a client's frames are masked, a server's are not. Nothing is written before
  // `send_queued` or the WebSocket layer's next write.
  error_code queue_message(std::string_view payload, bool text, std::optional<std::uint32_t> key) {
    if (out_->failed) return out_->failed;
    std::string& o = out_->pending;
    const std::size_t n = payload.size();
    const int masked = key ? 0x80 : 0;
    o.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));
    if (n < 126) {
      o.push_back(static_cast<char>(masked | n));
    } else if (n <= 0xffff) {
      o.push_back(static_cast<char>(masked | 126));
      for (int shift = 8; shift >= 0; shift -= 8) o.push_back(static_cast<char>(n >> shift));
    } else {
      o.push_back(static_cast<char>(masked | 127));
      for (int shift = 56; shift >= 0; shift -= 8)
        o.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> shift));
    }
    if (!key) {
      o.append(payload);
      return {};
    }
    unsigned char mask[4];
    std::memcpy(mask, &*key, 4);
    o.append(reinterpret_cast<const char*>(mask), 4);
    const std::size_t at = o.size();
    o.resize(at + n);
    char* dst = o.data() + at;
    for (std::size_t i = 0; i < n; ++i)
      dst[i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i & 3]);
    return {};
  }

  // Hands what `queue_message` queued to the socket.
  void send_queued() { flush(); }

  // Bytes queued or being written.
  std::size_t backlog() const { return out_->pending.size() + out_->sending.size(); }

  // Runs `f` once every byte queued so far has been written (or writing has failed). Several
  // may wait at once (the write task draining while the closing handshake tears down).
  template <class F>
  void after_flush(F f) {
    auto ex = get_executor();
    if (!out_->writing) {
      asio::post(ex, std::move(f));
      return;
    }
    auto held = std::make_shared<F>(std::move(f));
    out_->flushed.push_back([ex, held] { asio::post(ex, std::move(*held)); });
  }

 private:
  struct Out {
    std::string pending;  // queued, not yet handed to the socket
    std::string sending;  // the socket write in progress
    bool writing = false;
    error_code failed;
    std::vector<std::function<void()>> flushed;
    std::atomic<bool> gone{false};
  };

  // A plain TCP socket is written at once, without waiting: most batches fit the socket's
  // buffer, and then no write operation, handler nor wake-up is needed. Only the rest of a
  // batch that did not fit waits for the socket.
  static constexpr bool kWriteAtOnce = requires(Next & n) { n.socket(); };

  void flush() {
    Out& o = *out_;
    if (o.writing) return;
    if (o.pending.empty() || o.failed) {
      for (auto& f : std::exchange(o.flushed, {})) f();
      return;
    }
    // The queue's memory is kept for the next batch unless one outsized message grew it.
    constexpr std::size_t keep = 1u << 20;
    std::size_t done = 0;
    if constexpr (kWriteAtOnce) {
      auto& socket = next_.socket();
      error_code ec;
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      if (!ec) done = socket.write_some(asio::buffer(o.pending), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      if (ec || done == o.pending.size()) {
        if (ec) o.failed = ec;
        o.pending.clear();
        if (o.pending.capacity() > keep) std::string().swap(o.pending);
        for (auto& f : std::exchange(o.flushed, {})) f();
        return;
      }
    }
    o.writing = true;
    o.sending.swap(o.pending);
    if (o.pending.capacity() > keep) std::string().swap(o.pending);
    asio::async_write(next_, asio::buffer(o.sending) + done,
                      [this, out = out_](const error_code& ec, std::size_t) {
                        out->writing = false;
                        out->sending.clear();
                        if (out->gone.load(std::memory_order_relaxed)) return;
                        if (ec) {
                          out->failed = ec;
                          out->pending.clear();
                        }
                        flush();
                      });
  }

  Next next_;
  std::shared_ptr<Out> out_;
  std::function<void()> read_wait_;
};

// The WebSocket layer's closing handshake ends the stream: what is queued goes first.
template <class Next, class Handler>
void async_teardown(beast::role_type role, Gathering<Next>& stream, Handler&& handler) {
  stream.after_flush([role, &stream, h = std::forward<Handler>(handler)]() mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

}  // namespace gathering_detail

using gathering_detail::Gathering;

}  // namespace nodra::client
