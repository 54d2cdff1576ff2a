#include "worker_sim/worker_sim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace worker_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_message_bytes = 64u << 20;

HeaderList copy_fields(const http::fields& fields) {
  HeaderList out;
  for (const auto& f : fields)
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

void fill_target(HandshakeRecord& record, std::string_view target) {
  record.target = std::string(target);
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    record.path = record.target;
    return;
  }
  record.path = std::string(parsed->path());
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto param : parsed->params(opts)) {
    record.query.emplace_back(param.key, param.has_value ? param.value : std::string());
  }
}

// One accepted TCP connection, reachable from `WorkerSim` so it can be dropped. Used on the
// io thread only.
struct Connection {
  std::uint64_t id = 0;
  std::function<void()> drop;  // closes whatever currently owns the socket
};

}  // namespace

struct WorkerSim::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  // --- io thread only ---
  void open_listeners() {
    plain = open_acceptor(plain_port);
    plain_port = plain->local_endpoint().port();
    asio::co_spawn(ioc, accept_loop(plain, false), asio::detached);
    if (tls_context) {
      secure = open_acceptor(secure_port);
      secure_port = secure->local_endpoint().port();
      asio::co_spawn(ioc, accept_loop(secure, true), asio::detached);
    }
  }

  std::shared_ptr<tcp::acceptor> open_acceptor(std::uint16_t port) {
    auto acc = std::make_shared<tcp::acceptor>(ioc);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acc->open(ep.protocol());
    acc->set_option(tcp::acceptor::reuse_address(true));
    acc->bind(ep);
    acc->listen();
    return acc;
  }

  void close_listeners() {
    error_code ignored;
    if (plain) plain->close(ignored);
    if (secure) secure->close(ignored);
    plain.reset();
    secure.reset();
  }

  void drop_all() {
    auto copy = live;
    for (auto& [id, conn] : copy) {
      if (conn->drop) conn->drop();
    }
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc, bool tls) {
    for (;;) {
      auto [ec, socket] = co_await acc->async_accept(nothrow);
      if (!acc->is_open()) co_return;
      if (ec) continue;
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(ioc, serve(std::move(socket), tls), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, bool tls) {
    auto conn = std::make_shared<Connection>();
    {
      std::lock_guard lock(mu);
      conn->id = next_connection++;
    }
    live[conn->id] = conn;
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve_http(std::move(stream), conn, false);
    } else {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls_context);
      conn->drop = [&stream] {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
      };
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, nothrow);
      if (ec) {
        std::lock_guard lock(mu);
        ++record.tls_failures;
        cv.notify_all();
      } else {
        co_await serve_http(std::move(stream), conn, true);
      }
    }
    conn->drop = nullptr;
    live.erase(conn->id);
  }

  template <class Stream>
  asio::awaitable<void> serve_http(Stream stream, std::shared_ptr<Connection> conn, bool tls) {
    conn->drop = [&stream] {
      error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
    };
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1u << 20);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
    (void)n;
    if (rec) co_return;
    auto request = parser.release();

    HandshakeRecord hs;
    hs.connection = conn->id;
    hs.tls = tls;
    fill_target(hs, request.target());
    hs.headers = copy_fields(request.base());
    if (auto it = request.find(http::field::sec_websocket_protocol); it != request.end()) {
      hs.subprotocol = std::string(it->value());
    }

    std::optional<Refusal> refusal;
    SubprotocolAnswer answer;
    std::chrono::milliseconds stall;
    {
      std::lock_guard lock(mu);
      answer = faults.subprotocol;
      stall = faults.stall;
      if (faults.refuse && (!faults.refuse_times || refused < *faults.refuse_times)) {
        refusal = faults.refuse;
        ++refused;
      }
    }
    if (!refusal && !websocket::is_upgrade(request)) {
      refusal = Refusal{400, std::nullopt, "not a WebSocket upgrade"};
    }
    if (!refusal && options.mode == Mode::Worker && hs.path != "/api/v1/recipe") {
      refusal = Refusal{404, std::nullopt, "no such endpoint"};
    }

    if (stall.count() > 0) {
      asio::steady_timer timer(ioc, stall);
      conn->drop = [&stream, &timer] {
        error_code ignored;
        timer.cancel();
        beast::get_lowest_layer(stream).socket().close(ignored);
      };
      co_await timer.async_wait(nothrow);
      conn->drop = [&stream] {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
      };
      if (!beast::get_lowest_layer(stream).socket().is_open()) co_return;
    }

    if (refusal) {
      hs.status = refusal->status;
      (void)remember(std::move(hs));
      http::response<http::string_body> res{static_cast<http::status>(refusal->status),
                                            request.version()};
      res.set(http::field::server, "worker_sim");
      if (refusal->error_message) res.set("x-error-message", *refusal->error_message);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = refusal->body;
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, nothrow);
      error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    conn->drop = [&ws] {
      error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    };
    std::optional<std::string> offered = hs.subprotocol;
    ws.set_option(
        websocket::stream_base::decorator([answer, offered](websocket::response_type& res) {
          res.set(http::field::server, "worker_sim");
          if (answer == SubprotocolAnswer::Offered && offered) {
            res.set(http::field::sec_websocket_protocol, *offered);
          } else if (answer == SubprotocolAnswer::Other) {
            res.set(http::field::sec_websocket_protocol, "x-unexpected");
          }
        }));
    ws.read_message_max(max_message_bytes);
    ws.auto_fragment(false);
    const std::uint64_t id = conn->id;
    ws.control_callback([this, id](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lock(mu);
      record.pings.push_back(PingRecord{id, Clock::now(), std::string(payload)});
      cv.notify_all();
    });
    // Recorded before the answer goes out, so a client that sees 101 finds its record.
    hs.status = 101;
    std::size_t index = remember(std::move(hs));
    {
      std::lock_guard lock(mu);
      ++record.open_connections;
    }
    auto [aec] = co_await ws.async_accept(request, nothrow);
    if (aec) {
      std::lock_guard lock(mu);
      record.handshakes[index].status = 0;
      --record.open_connections;
      cv.notify_all();
      co_return;
    }
    co_await echo(ws);
    {
      std::lock_guard lock(mu);
      --record.open_connections;
      cv.notify_all();
    }
  }

  template <class WS>
  asio::awaitable<void> echo(WS& ws) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, nothrow);
      (void)n;
      if (ec) co_return;
      std::string data = beast::buffers_to_string(buffer.data());
      const bool text = ws.got_text();
      if (text && data.starts_with("!")) {
        std::string_view cmd(data);
        if (cmd == "!drop") {
          error_code ignored;
          beast::get_lowest_layer(ws).socket().close(ignored);
          co_return;
        }
        if (cmd.starts_with("!ping ")) {
          cmd.remove_prefix(6);
          auto [pec] =
              co_await ws.async_ping(websocket::ping_data(cmd.data(), cmd.size()), nothrow);
          if (pec) co_return;
          continue;
        }
        if (cmd.starts_with("!close")) {
          websocket::close_reason reason;
          cmd.remove_prefix(6);
          if (cmd.starts_with(" ")) {
            cmd.remove_prefix(1);
            auto space = cmd.find(' ');
            auto code_text = cmd.substr(0, space);
            std::uint16_t code = 0;
            std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
            reason.code = code;
            if (space != std::string_view::npos) {
              auto text_reason = cmd.substr(space + 1);
              reason.reason.assign(text_reason.data(), text_reason.size());
            }
          }
          co_await ws.async_close(reason, nothrow);
          co_return;
        }
      }
      ws.text(text);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(data), nothrow);
      (void)wn;
      if (wec) co_return;
    }
  }

  std::size_t remember(HandshakeRecord hs) {
    std::lock_guard lock(mu);
    record.handshakes.push_back(std::move(hs));
    cv.notify_all();
    return record.handshakes.size() - 1;
  }

  // Runs `fn` on the io thread and waits for it.
  template <class F>
  void run_on_io(F fn) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(ioc, [&] {
      try {
        fn();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    fut.get();
  }

  Options options;
  std::shared_ptr<ssl::context> tls_context;
  std::thread thread;

  // io thread only
  std::shared_ptr<tcp::acceptor> plain, secure;
  std::map<std::uint64_t, std::shared_ptr<Connection>> live;

  // fixed once listening
  std::uint16_t plain_port = 0, secure_port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Recording record;
  HandshakeFaults faults;
  std::uint32_t refused = 0;
  std::uint64_t next_connection = 1;

  // Last, so that coroutine frames still pending when the sim goes are destroyed first,
  // while everything they refer to is still alive.
  asio::io_context ioc{1};
};

WorkerSim::WorkerSim(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->plain_port = impl_->options.port;
  impl_->secure_port = impl_->options.tls_port;
  if (impl_->options.tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    const auto& id = *impl_->options.tls;
    ctx->use_certificate_chain(asio::buffer(id.cert_chain_pem));
    ctx->use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
    impl_->tls_context = std::move(ctx);
  }
  impl_->open_listeners();
  impl_->thread = std::thread([impl = impl_.get()] {
    auto work = asio::make_work_guard(impl->ioc);
    impl->ioc.run();
  });
}

WorkerSim::~WorkerSim() {
  impl_->run_on_io([impl = impl_.get()] {
    impl->close_listeners();
    impl->drop_all();
  });
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t WorkerSim::port() const {
  return impl_->plain_port;
}
std::uint16_t WorkerSim::tls_port() const {
  return impl_->tls_context ? impl_->secure_port : 0;
}

std::string WorkerSim::url(bool tls, const std::string& host) const {
  return (tls ? "wss://" : "ws://") + host + ":" + std::to_string(tls ? tls_port() : port());
}

void WorkerSim::set_handshake_faults(HandshakeFaults faults) {
  std::lock_guard lock(impl_->mu);
  impl_->faults = std::move(faults);
  impl_->refused = 0;
}

void WorkerSim::stop_listening() {
  impl_->run_on_io([impl = impl_.get()] {
    impl->close_listeners();
    impl->drop_all();
  });
}

void WorkerSim::start_listening() {
  impl_->run_on_io([impl = impl_.get()] {
    if (!impl->plain) impl->open_listeners();
  });
}

void WorkerSim::drop_connections() {
  impl_->run_on_io([impl = impl_.get()] { impl->drop_all(); });
}

Recording WorkerSim::snapshot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->record;
}

bool WorkerSim::wait_for(const std::function<bool(const Recording&)>& predicate,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return predicate(impl_->record); });
}

}  // namespace worker_sim
