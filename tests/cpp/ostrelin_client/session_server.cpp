/*
 * Plays the server side of one session over real WebSocket connections. accept_loop() starts a
 * serve() coroutine for each connection; it records the handshake, refuses or accepts it, sends
 * the schema text, resends unacknowledged frames to a returning client, and then answers client
 * frames until reading fails or the script drops the connection. Sequence numbers and history
 * belong to Impl, not to a connection, which is what lets a session continue on a new one. The
 * coroutines share one thread; results that tests read are changed through record(), under the
 * mutex, which also wakes wait_for().
 */
#include "session_server.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "nodra/frames.hpp"
#include "rt/runtime.hpp"
#include "wire/uuid.hpp"

namespace ostrelin_shared::client::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using P = ostrelin_protocol::OstrelinProtocol;
using SM = nodra::ServerMessage<P>;
using CM = nodra::ClientMessage<P>;
using responses::WorkerReply;
using Ws = websocket::stream<beast::tcp_stream>;

struct SessionServer::Impl {
  Impl(ServerScript s, RequestHandler h)
      : script(std::move(s)),
        handler(std::move(h)),
        id(wire::uuid_v4()),
        acceptor(runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  ServerScript script;
  RequestHandler handler;
  wire::Uuid id;
  // The runtime must stay declared before the acceptor: members are initialized in declaration
  // order, and the acceptor takes its executor from here.
  rt::Runtime runtime{1, "session-server"};
  tcp::acceptor acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // From here to `closed`, the fields are read by test threads, so they are written inside
  // record() and read under mu.
  std::vector<Handshake> handshakes;
  std::vector<requests::Request> handled;
  std::uint64_t dropped = 0;
  bool closed = false;
  // Session state, kept across connections; touched only on the server's one thread.
  bool session_known = false;
  // The two dropped_ flags make each scripted drop happen once, so the connection that follows can
  // get through.
  bool dropped_before_id = false;
  bool dropped_on_request = false;
  std::uint64_t next_seq = 1;
  // The highest client sequence number up to which everything has arrived without a gap.
  std::uint64_t rx_contig = 0;
  // Encoded frames by sequence number, kept until the client acknowledges them.
  std::map<std::uint64_t, std::string> history;

  template <class F>
  void record(F&& f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    // Notified after the lock is released, so a woken waiter doesn't run straight into a held
    // mutex.
    cv.notify_all();
  }

  asio::awaitable<void> send(Ws& ws, SM message) {
    std::visit(
        [&](auto& m) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, nodra::msg::Raw>)
            m.seq = next_seq;
        },
        message.value);
    auto bytes = nodra::to_bytes(nodra::Frame<SM>(std::move(message)), nodra::ContentType::Compact);
    // Stored before the write: if the connection breaks during it, the frame is still there to be
    // resent.
    history[next_seq++] = *bytes;
    ws.binary(true);
    co_await ws.async_write(asio::buffer(*bytes), asio::use_awaitable);
  }

  asio::awaitable<void> send_event(Ws& ws, ostrelin_protocol::SSE event) {
    typename SM::Event e;
    e.body = std::move(event);
    co_await send(ws, SM(std::move(e)));
  }

  // Acknowledgements take no sequence number and are not kept. A lost one does no harm, because a
  // later one carries the same or a higher rx_contig.
  asio::awaitable<void> send_ack(Ws& ws) {
    auto bytes =
        nodra::to_bytes(nodra::Frame<CM>(nodra::Ack{rx_contig, {}}), nodra::ContentType::Compact);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(*bytes), asio::use_awaitable);
  }

  // Cuts the TCP connection without a WebSocket close frame, so the client sees a lost connection
  // and not an orderly end.
  void drop(Ws& ws) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
    record([&] { ++dropped; });
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The upgrade request is read as plain HTTP first, so it can be recorded, or refused with an
    // ordinary response, before any WebSocket exists.
    co_await http::async_read(stream, buffer, req, asio::use_awaitable);

    Handshake hs;
    hs.target = std::string(req.target());
    for (const auto& field : req) hs.headers.emplace_back(field.name_string(), field.value());
    hs.subprotocol = std::string(req[http::field::sec_websocket_protocol]);
    record([&] { handshakes.push_back(hs); });

    if (script.refuse_status) {
      http::response<http::string_body> res{static_cast<http::status>(*script.refuse_status),
                                            req.version()};
      res.set("x-error-message", script.refuse_message);
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      co_return;
    }

    bool resumed = false;
    // Only this server's own session id counts as a resumption; a request with another id is
    // treated as a new session.
    if (auto target = boost::urls::parse_origin_form(hs.target)) {
      for (auto param : target->params())
        if (param.key == "session_id" && param.value == wire::to_string(id)) resumed = true;
    }

    Ws ws(std::move(stream));
    // Beast leaves the choice of subprotocol to the application, so the one the client asked for
    // is echoed back.
    ws.set_option(
        websocket::stream_base::decorator([p = hs.subprotocol](websocket::response_type& r) {
          r.set(http::field::sec_websocket_protocol, p);
        }));
    co_await ws.async_accept(req, asio::use_awaitable);

    if (script.log_before_schema && !resumed) {
      co_await send_event(ws, ostrelin_protocol::SSE::log("too early"));
    } else {
      ws.text(true);
      auto schema = script.schema_text.value_or(P::schema_text());
      co_await ws.async_write(asio::buffer(schema), asio::use_awaitable);
    }
    if (resumed) {
      // The map iterates in ascending order, so frames are resent in the order they were numbered.
      for (const auto& [seq, bytes] : history) {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(bytes), asio::use_awaitable);
      }
    }

    for (;;) {
      beast::flat_buffer in;
      // A closed or broken connection makes this throw, which ends the coroutine; the detached
      // spawn discards the exception.
      co_await ws.async_read(in, asio::use_awaitable);
      auto data = beast::buffers_to_string(in.data());
      auto frame =
          nodra::decode_client_message<P>(data, ws.got_text(), nodra::ContentType::Compact);
      if (!frame) co_return;
      if (const auto* ack = frame->ack()) {
        // Acknowledgements are cumulative: with frames 1 to 5 kept, an ack of 3 leaves 4 and 5.
        history.erase(history.begin(), history.upper_bound(ack->rx_contig));
        continue;
      }
      CM& message = *frame->data();
      const auto seq = message.seq();
      if (seq <= rx_contig) {  // sent again after a reconnection; already handled
        co_await send_ack(ws);
        continue;
      }
      // After a gap the frame is neither handled nor acknowledged: with rx_contig at 1, frame 3 is
      // skipped until 2 has come.
      if (seq != rx_contig + 1) continue;
      // Dropping before rx_contig advances makes the resent frame count as new. With
      // drop_on_request = 2, rx_contig stays 1, so frame 2 is handled when it comes again, and
      // only then.
      if (script.drop_on_request && *script.drop_on_request == seq && !dropped_on_request) {
        dropped_on_request = true;
        drop(ws);
        co_return;
      }
      rx_contig = seq;
      co_await send_ack(ws);

      if (auto* event = std::get_if<typename CM::Event>(&message.value)) {
        (void)event;
        if (session_known) continue;
        if (script.drop_before_session_id && !dropped_before_id) {
          dropped_before_id = true;
          drop(ws);
          co_return;
        }
        for (const auto& line : script.logs)
          co_await send_event(ws, ostrelin_protocol::SSE::log(line));
        // An error leaves session_known false, so a further event would run the start script
        // again.
        if (script.error) {
          co_await send_event(ws, ostrelin_protocol::SSE::error(*script.error));
        } else {
          co_await send_event(ws, ostrelin_protocol::SSE::session_id(id));
          session_known = true;
        }
      } else if (auto* request = std::get_if<typename CM::Request>(&message.value)) {
        // The handler runs on the server's only thread; while it works, no connection is served.
        auto replies = handler(request->body);
        record([&] { handled.push_back(request->body); });
        typename SM::Response r;
        // A plain request takes only the first reply. An empty list becomes an error reply, so the
        // client isn't left waiting.
        r.body.resp = replies.empty() ? WorkerReply::err("no reply") : std::move(replies.front());
        r.body.req_id = seq;
        co_await send(ws, SM(std::move(r)));
      } else if (auto* stream_request = std::get_if<typename CM::StreamRequest>(&message.value)) {
        auto items = handler(stream_request->body);
        record([&] { handled.push_back(stream_request->body); });
        for (auto& item : items) {
          typename SM::StreamResponse r;
          r.body.item = nodra::StreamItem<WorkerReply>(std::move(item));
          r.body.req_id = seq;
          co_await send(ws, SM(std::move(r)));
        }
        // Finish goes out even when there were no items; it is what ends the stream for the
        // client.
        typename SM::StreamResponse finish;
        finish.body.item = nodra::StreamItem<WorkerReply>(nodra::Finish{});
        finish.body.req_id = seq;
        co_await send(ws, SM(std::move(finish)));
      } else {  // the client's Closed
        // Recorded before the answer goes out, so a client whose close was answered can rely on
        // closed_received() being true.
        record([&] { closed = true; });
        if (script.answer_close) co_await send(ws, SM(typename SM::Closed{}));
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(runtime.executor(), serve(std::move(socket)), asio::detached);
    }
  }
};

SessionServer::SessionServer(ServerScript script, RequestHandler handler)
    : impl_(std::make_shared<Impl>(std::move(script), std::move(handler))) {
  // The coroutine holds a bare pointer to Impl, which is why the destructor stops the runtime
  // before impl_ is released. The acceptor already listens by now, so clients can connect as soon
  // as the constructor returns.
  asio::co_spawn(impl_->runtime.executor(), impl_->accept_loop(), asio::detached);
}

SessionServer::~SessionServer() {
  // The runtime's threads are joined here; pending connections go with its context.
  impl_->runtime.shutdown();
}

std::string SessionServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::string SessionServer::session_id() const {
  return wire::to_string(impl_->id);
}

std::vector<Handshake> SessionServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::vector<requests::Request> SessionServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handled;
}

std::uint64_t SessionServer::connections_dropped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dropped;
}

bool SessionServer::closed_received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

bool SessionServer::wait_for(const std::function<bool()>& condition,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a zero timeout looks once. It runs without the lock
    // because conditions call accessors that take the same non-recursive mutex.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The condition takes the lock itself, so a change may land between its check and this
    // wait: wake at least every few milliseconds to look again.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

}  // namespace ostrelin_shared::client::testing
