/*
 * Runs a WebSocket server on a background thread and lets a test script it from another thread
 * through plain blocking calls. The accept loop starts one coroutine per socket, which reads the
 * upgrade request, answers it with the stored refusal or upgrades it, and then stays in the read
 * loop. What arrives goes into mutex-guarded queues that the test pops with a deadline. What the
 * test sends runs as a coroutine on the I/O thread while the caller waits, so the streams and the
 * pause flag are used on that thread alone.
 */
#include "test_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

namespace peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The front of `queue` once there is one, or nothing when `timeout` passes first.
template <class T>
std::optional<T> pop_within(std::mutex& mu, std::condition_variable& cv, std::deque<T>& queue,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  // The predicate is tested before waiting and after each wake-up, so an item already queued is
  // returned at once, even with a zero timeout, and a spurious wake-up does not end the wait
  // early.
  if (!cv.wait_for(lock, timeout, [&] { return !queue.empty(); })) return std::nullopt;
  auto front = std::move(queue.front());
  queue.pop_front();
  return front;
}

// Shared by the serving coroutine and the test's Connection handles, so it lives as long as
// either. Its stream and timer use the Peer's io_context, so a handle must not outlive the Peer.
struct Connection::Impl {
  explicit Impl(tcp::socket s) : ws(std::move(s)), resume(ws.get_executor()) {}

  websocket::stream<tcp::socket> ws;
  std::string target, subprotocol;
  Headers headers;
  asio::steady_timer resume;
  bool paused = false;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Incoming> inbox;
  std::size_t pings = 0;

  void push(Incoming m) {
    {
      std::lock_guard lock(mu);
      if (m.kind == Incoming::Kind::Ping) ++pings;
      inbox.push_back(std::move(m));
    }
    cv.notify_all();
  }

  asio::awaitable<void> read_loop() {
    // Beast calls this from inside async_read, which also answers the ping; while no read is
    // running, neither happens.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) push({Incoming::Kind::Ping, std::string(payload)});
    });
    for (;;) {
      while (paused) {
        // This wait never expires by itself: resume_reading() cancels the timer, and the loop then
        // looks at the flag again.
        resume.expires_at(asio::steady_timer::time_point::max());
        co_await resume.async_wait(nothrow);
      }
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, nothrow);
      if (ec) {
        // A close frame yields two entries, Close with the client's reason and then Ended; a lost
        // socket yields just Ended. Nothing follows Ended.
        if (ec == websocket::error::closed)
          push({Incoming::Kind::Close, ws.reason().reason.c_str()});
        push({Incoming::Kind::Ended, ec.message()});
        co_return;
      }
      push({ws.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary,
            beast::buffers_to_string(buf.data())});
    }
  }

  // Runs `op` on the I/O thread and waits for it.
  template <class F>
  void run(F op) {
    // Blocks until the coroutine has finished, so calling this on the I/O thread would deadlock.
    // The handler sets the promise even when the coroutine threw, so a failed operation also
    // releases the caller.
    std::promise<void> done;
    asio::co_spawn(ws.get_executor(), std::move(op), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }
};

// Read without the lock: serve() fills these fields before it queues the connection and does not
// change them afterwards.
const std::string& Connection::target() const {
  return impl_->target;
}
const Headers& Connection::headers() const {
  return impl_->headers;
}
const std::string& Connection::subprotocol() const {
  return impl_->subprotocol;
}

std::optional<Incoming> Connection::next(std::chrono::milliseconds timeout) {
  return pop_within(impl_->mu, impl_->cv, impl_->inbox, timeout);
}

std::size_t Connection::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

void Connection::send_binary(std::string bytes) {
  auto i = impl_;
  i->run([i, bytes = std::move(bytes)]() -> asio::awaitable<void> {
    // The frame type is a setting of the stream, so each send sets it again. Because run() waits
    // for the write, one caller's messages neither overlap nor change order; a write error is not
    // reported.
    i->ws.binary(true);
    (void)co_await i->ws.async_write(asio::buffer(bytes), nothrow);
  });
}

void Connection::send_text(std::string text) {
  auto i = impl_;
  i->run([i, text = std::move(text)]() -> asio::awaitable<void> {
    i->ws.text(true);
    (void)co_await i->ws.async_write(asio::buffer(text), nothrow);
  });
}

void Connection::ping(std::string payload) {
  auto i = impl_;
  i->run([i, payload = std::move(payload)]() -> asio::awaitable<void> {
    (void)co_await i->ws.async_ping(websocket::ping_data(payload.c_str()), nothrow);
  });
}

void Connection::pause_reading() {
  auto i = impl_;
  i->run([i]() -> asio::awaitable<void> {
    i->paused = true;
    co_return;
  });
}

void Connection::resume_reading() {
  auto i = impl_;
  i->run([i]() -> asio::awaitable<void> {
    i->paused = false;
    i->resume.cancel();
    co_return;
  });
}

void Connection::close(std::uint16_t code, std::string reason) {
  auto i = impl_;
  i->run([i, code, reason = std::move(reason)]() -> asio::awaitable<void> {
    (void)co_await i->ws.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason), nothrow);
  });
}

void Connection::drop() {
  auto i = impl_;
  i->run([i]() -> asio::awaitable<void> {
    beast::error_code ec;
    i->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    i->ws.next_layer().close(ec);
    co_return;
  });
}

struct Peer::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Connection::Impl>> accepted;
  std::vector<std::shared_ptr<Connection::Impl>> all;
  std::optional<Refusal> refusal;
  int refuse_times = 0;
  std::size_t handshakes = 0;

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The upgrade request is read as plain HTTP first, so it can still be refused with a chosen
    // status; async_accept below takes the parsed request instead of reading one.
    auto [ec, n] = co_await http::async_read(socket, buf, req, nothrow);
    if (ec) co_return;
    std::optional<Refusal> refuse;
    {
      std::lock_guard lock(mu);
      // Counted once a whole request has arrived; a bare TCP connection does not count.
      ++handshakes;
      if (refuse_times > 0) {
        --refuse_times;
        refuse = refusal;
      }
    }
    if (refuse) {
      http::response<http::string_body> res{static_cast<http::status>(refuse->status), 11};
      for (auto& [k, v] : refuse->headers) res.insert(k, v);
      res.body() = refuse->body;
      res.prepare_payload();
      (void)co_await http::async_write(socket, res, nothrow);
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    auto conn = std::make_shared<Connection::Impl>(std::move(socket));
    conn->target = std::string(req.target());
    for (const auto& f : req) conn->headers.emplace_back(f.name_string(), f.value());
    conn->subprotocol = std::string(req[http::field::sec_websocket_protocol]);
    // Beast does not pick a subprotocol by itself, so the client's offer is echoed back unchanged.
    conn->ws.set_option(
        websocket::stream_base::decorator([sp = conn->subprotocol](websocket::response_type& r) {
          if (!sp.empty()) r.set(http::field::sec_websocket_protocol, sp);
        }));
    auto [aec] = co_await conn->ws.async_accept(req, nothrow);
    if (aec) co_return;
    {
      std::lock_guard lock(mu);
      accepted.push_back(conn);
      all.push_back(conn);
    }
    cv.notify_all();
    co_await conn->read_loop();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

Peer::Peer() : impl_(std::make_shared<Impl>()) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The raw pointer is enough because the destructor joins the thread before it lets go of the
  // Impl.
  impl_->thread = std::thread([i = impl_.get()] { i->io.run(); });
}

Peer::~Peer() {
  impl_->work.reset();
  // Releasing the work guard alone would not end run(), since an accept is still pending; stop()
  // does.
  impl_->io.stop();
  impl_->thread.join();
}

std::string Peer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port());
}
std::uint16_t Peer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void Peer::refuse(Refusal r, int times) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier refusal and what was left of its count; the two do not add up.
  impl_->refusal = std::move(r);
  impl_->refuse_times = times;
}

std::optional<Connection> Peer::accept(std::chrono::milliseconds timeout) {
  auto c = pop_within(impl_->mu, impl_->cv, impl_->accepted, timeout);
  if (!c) return std::nullopt;
  return Connection(std::move(*c));
}

std::size_t Peer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

}  // namespace peer
