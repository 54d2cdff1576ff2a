// A scripted HTTP/2 server for tests (nghttp2's server session, sans I/O), the byte streams to
// reach it, and a record of what it saw.
//
//   asio::io_context ioc;
//   test_support::h2::Server server;                   // or Server({.max_concurrent_streams = 1})
//   server.on_headers([](ServerConnection& c, const ServerRequest& r) {   // optional
//     if (r.path == "/busy") c.refuse(r.stream_id);    // RST_STREAM REFUSED_STREAM, not processed
//   });
//   server.on_request([](ServerConnection& c, const ServerRequest& r) {   // the whole request came
//     c.respond(r.stream_id, 200, {{"content-type", "text/plain"}}, "hello", {.chunk = 2});
//   });
//   // In memory (one executor, no socket): a pair of engine::Stream ends.
//   auto pipe = test_support::h2::MemoryPipe::make(ioc.get_executor());
//   server.serve(std::move(pipe.server));
//   auto connection = kestrali_http_client::engine::H2Connection::start(std::move(pipe.client));
//   // ...or over loopback TCP, or TLS with ALPN "h2" (the test's server context; the ALPN
//   // callback is set on it):
//   unsigned short port = server.listen_tcp(ioc.get_executor());
//   unsigned short tls_port = server.listen_tls(ioc.get_executor(), server_ssl_context);
//   ... run ioc ...
//   server.processed("/busy") == 0; server.requests() lists every request with its connection,
//   stream id, head, body, and whether it was refused, above a GOAWAY's last stream id, or reset.
//
// Scripts run on the connection's executor, inside the server's nghttp2 callbacks: what they
// submit (respond, reset, refuse, goaway, close...) is written when they return. A script may
// hold a request (not answer) and answer it from a later request's script (c.respond(id, ...)):
// that is how a GOAWAY is put between multiplexed streams. `processed` means the whole request
// reached on_request and the server neither refused it nor put it above a GOAWAY's last stream
// id. The record is guarded by a mutex (readable from any thread); everything else is called on
// the executor (or while it does not run). Call stop() (or close the client's streams) before
// the executor goes, so no connection is left waiting.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "kestrali_http_client/stream.hpp"

namespace test_support::h2 {

namespace asio = boost::asio;
using kestrali_http_client::engine::Stream;
using Headers = std::vector<std::pair<std::string, std::string>>;

// --- byte streams ------------------------------------------------------------------------------

// Two engine::Stream ends joined in memory on one executor. What one end writes the other reads;
// closing one end gives the other EOF once it has read what was written before. `control`
// makes the client end's writes fail (asio::error::broken_pipe) or hang.
class MemoryPipe {
 public:
  struct Control {
    bool fail_client_writes = false;
    // Writes reach the server, then fail (a connection reset after the bytes left).
    bool reset_after_client_writes = false;
    bool hold_client_writes = false;  // writes never complete (until the end is closed)
    std::size_t client_bytes = 0;     // bytes the client end delivered
    // Delivers the held writes and stops holding.
    std::function<void()> release_client_writes;
  };

  std::unique_ptr<Stream> client;
  std::unique_ptr<Stream> server;
  std::shared_ptr<Control> control;

  static MemoryPipe make(asio::any_io_executor executor) {
    auto state = std::make_shared<State>();
    state->executor = executor;
    MemoryPipe pipe;
    pipe.client = std::make_unique<End>(state, 0);
    pipe.server = std::make_unique<End>(state, 1);
    pipe.control = std::shared_ptr<Control>(state, &state->control);
    std::weak_ptr<State> weak = state;
    state->control.release_client_writes = [weak] {
      if (auto s = weak.lock()) s->release();
    };
    return pipe;
  }

 private:
  struct Side {
    std::string inbox;
    asio::mutable_buffer read_buffer;
    Stream::Handler read_handler;
    std::vector<Stream::Handler> held_writes;
    bool closed = false;
    bool peer_closed = false;
  };
  struct State {
    asio::any_io_executor executor;
    Side sides[2];
    Control control;
    std::vector<std::string> held_data;  // what each held client write carries

    void post(Stream::Handler handler, boost::system::error_code ec, std::size_t n) {
      asio::post(executor, [handler = std::move(handler), ec, n] { handler(ec, n); });
    }
    void release() {
      control.hold_client_writes = false;
      Side& side = sides[0];
      for (std::size_t i = 0; i < side.held_writes.size(); ++i) {
        if (!sides[1].closed) sides[1].inbox += held_data[i];
        control.client_bytes += held_data[i].size();
        post(std::move(side.held_writes[i]), {}, held_data[i].size());
      }
      side.held_writes.clear();
      held_data.clear();
      wake(1);
    }
    // Completes a pending read of side `i` if it can complete now.
    void wake(int i) {
      Side& side = sides[i];
      if (!side.read_handler) return;
      if (!side.inbox.empty()) {
        const std::size_t n = std::min(side.read_buffer.size(), side.inbox.size());
        std::memcpy(side.read_buffer.data(), side.inbox.data(), n);
        side.inbox.erase(0, n);
        post(std::move(side.read_handler), {}, n);
        side.read_handler = nullptr;
      } else if (side.peer_closed) {
        post(std::move(side.read_handler), asio::error::eof, 0);
        side.read_handler = nullptr;
      }
    }
  };

  class End final : public Stream {
   public:
    End(std::shared_ptr<State> state, int index) : state_(std::move(state)), index_(index) {}
    ~End() override { close(); }

    asio::any_io_executor get_executor() const override { return state_->executor; }

    void async_read_some(asio::mutable_buffer buffer, Handler handler) override {
      Side& side = state_->sides[index_];
      if (side.closed) return state_->post(std::move(handler), asio::error::operation_aborted, 0);
      side.read_buffer = buffer;
      side.read_handler = std::move(handler);
      state_->wake(index_);
    }

    void async_write(asio::const_buffer buffer, Handler handler) override {
      Side& side = state_->sides[index_];
      Side& peer = state_->sides[1 - index_];
      if (side.closed) return state_->post(std::move(handler), asio::error::operation_aborted, 0);
      if (index_ == 0 && state_->control.fail_client_writes) {
        return state_->post(std::move(handler), asio::error::broken_pipe, 0);
      }
      if (index_ == 0 && state_->control.hold_client_writes) {
        side.held_writes.push_back(std::move(handler));
        state_->held_data.emplace_back(static_cast<const char*>(buffer.data()), buffer.size());
        return;
      }
      if (peer.closed) return state_->post(std::move(handler), asio::error::broken_pipe, 0);
      peer.inbox.append(static_cast<const char*>(buffer.data()), buffer.size());
      if (index_ == 0) state_->control.client_bytes += buffer.size();
      state_->wake(1 - index_);
      if (index_ == 0 && state_->control.reset_after_client_writes) {
        return state_->post(std::move(handler), asio::error::connection_reset, 0);
      }
      state_->post(std::move(handler), {}, buffer.size());
    }

    void close() override {
      Side& side = state_->sides[index_];
      if (side.closed) return;
      side.closed = true;
      if (side.read_handler) {
        state_->post(std::move(side.read_handler), asio::error::operation_aborted, 0);
        side.read_handler = nullptr;
      }
      for (auto& h : side.held_writes)
        state_->post(std::move(h), asio::error::operation_aborted, 0);
      side.held_writes.clear();
      if (index_ == 0) state_->held_data.clear();
      state_->sides[1 - index_].peer_closed = true;
      state_->wake(1 - index_);
    }

    std::string_view alpn() const override { return "h2"; }

   private:
    std::shared_ptr<State> state_;
    int index_;
  };
};

// An engine::Stream over an Asio stream: asio::ip::tcp::socket or
// asio::ssl::stream<asio::ip::tcp::socket> (handshake done).
template <class S>
class AsioStream final : public Stream {
 public:
  explicit AsioStream(S stream) : stream_(std::move(stream)) {}

  asio::any_io_executor get_executor() const override {
    return const_cast<S&>(stream_).get_executor();
  }
  void async_read_some(asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void async_write(asio::const_buffer buffer, Handler handler) override {
    asio::async_write(stream_, buffer, std::move(handler));
  }
  void close() override {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }
  std::string_view alpn() const override {
    if constexpr (requires(S & s) {
                    s.native_handle();
                    s.next_layer();
                  }) {
      const unsigned char* data = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(const_cast<S&>(stream_).native_handle(), &data, &len);
      return {reinterpret_cast<const char*>(data), len};
    } else {
      return {};
    }
  }
  S& next() { return stream_; }

 private:
  S stream_;
};

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// Client ends for loopback tests: a TCP connection to 127.0.0.1:port, or TLS over it offering
// ALPN "h2" (the context is the caller's: verification as it says). `done` gets null on failure.
inline void connect_tcp(asio::any_io_executor executor, unsigned short port,
                        std::function<void(std::unique_ptr<Stream>)> done) {
  auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
  socket->async_connect(
      {asio::ip::make_address("127.0.0.1"), port},
      [socket, done = std::move(done)](boost::system::error_code ec) {
        if (ec) return done(nullptr);
        done(std::make_unique<AsioStream<asio::ip::tcp::socket>>(std::move(*socket)));
      });
}

inline void connect_tls(asio::any_io_executor executor, unsigned short port,
                        asio::ssl::context& context,
                        std::function<void(std::unique_ptr<Stream>)> done) {
  auto tls = std::make_shared<TlsSocket>(executor, context);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_set_alpn_protos(tls->native_handle(), kAlpn, sizeof kAlpn);
  tls->next_layer().async_connect(
      {asio::ip::make_address("127.0.0.1"), port},
      [tls, done = std::move(done)](boost::system::error_code ec) mutable {
        if (ec) return done(nullptr);
        tls->async_handshake(asio::ssl::stream_base::client,
                             [tls, done = std::move(done)](boost::system::error_code ec2) {
                               if (ec2) return done(nullptr);
                               done(std::make_unique<AsioStream<TlsSocket>>(std::move(*tls)));
                             });
      });
}

// --- the server --------------------------------------------------------------------------------

struct ServerRequest {
  std::size_t connection = 0;  // 1, 2, ... in the order the server took them
  std::int32_t stream_id = 0;
  std::string method, scheme, authority, path;
  Headers headers;
  std::string body;
  bool complete = false;      // END_STREAM of the request arrived: on_request ran
  bool refused = false;       // the server sent RST_STREAM(REFUSED_STREAM) on it
  bool above_goaway = false;  // its id is above the last stream id of a GOAWAY the server sent
  std::optional<std::uint32_t> client_reset;  // the code of an RST_STREAM the client sent
  bool processed() const { return complete && !refused && !above_goaway; }
};

struct ServerOptions {
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t initial_window = 65535;  // per stream, for request bodies
};

struct ReplyOptions {
  std::size_t chunk = 0;   // payload of each DATA frame at most (0: as nghttp2 likes, 16 KiB)
  bool end_stream = true;  // false: the answer stays open (reset or close it afterwards)
  Headers trailers;        // sent after the body (with END_STREAM)
  // RST_STREAM with this code once the answer's last frame went out (with END_STREAM or not).
  std::optional<std::uint32_t> reset_after;
};

class ServerConnection;
using Script = std::function<void(ServerConnection&, const ServerRequest&)>;

namespace detail {
struct ServerState {
  ServerOptions options;
  Script on_headers;
  Script on_request;
  mutable std::mutex mutex;
  std::vector<ServerRequest> requests;
  std::size_t connections = 0;
  std::vector<std::weak_ptr<ServerConnection>> live;
};
}  // namespace detail

// One connection the server took. Its methods are for scripts (and tests on the executor).
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(std::shared_ptr<detail::ServerState> state, std::unique_ptr<Stream> stream,
                   std::size_t number)
      : state_(std::move(state)), stream_(std::move(stream)), number_(number) {}
  ~ServerConnection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  std::size_t number() const { return number_; }

  // Status, headers, body; see ReplyOptions.
  void respond(std::int32_t id, int status, Headers headers = {}, std::string body = {},
               ReplyOptions options = {}) {
    if (closed_) return;
    auto out = std::make_unique<Outgoing>();
    out->body = std::move(body);
    out->chunk = options.chunk;
    out->end_stream = options.end_stream;
    out->trailers = std::move(options.trailers);
    if (options.reset_after) reset_after_[id] = *options.reset_after;
    headers.insert(headers.begin(), {":status", std::to_string(status)});
    auto nva = make_nva(headers);
    const bool data = !out->body.empty() || !out->trailers.empty();
    out->headers_only = !data;
    if (!data && !out->end_stream) {
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(),
                             nullptr);
    } else if (!data) {
      nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider provider{};
      provider.source.ptr = out.get();
      provider.read_callback = &read_body;
      nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
    }
    outgoing_[id] = std::move(out);
    answered_[id] = true;
    pump();
  }
  // An interim (1xx) head.
  void interim(std::int32_t id, int status, Headers headers = {}) {
    if (closed_) return;
    headers.insert(headers.begin(), {":status", std::to_string(status)});
    auto nva = make_nva(headers);
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(),
                           nullptr);
    pump();
  }
  // RST_STREAM with `code`.
  void reset(std::int32_t id, std::uint32_t code) {
    if (closed_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    pump();
  }
  // RST_STREAM(REFUSED_STREAM): the request is not processed.
  void refuse(std::int32_t id) {
    record(id, [](ServerRequest& r) { r.refused = true; });
    reset(id, NGHTTP2_REFUSED_STREAM);
  }
  // GOAWAY: streams above `last_stream_id` are not processed (nghttp2 forgets them).
  void goaway(std::int32_t last_stream_id, std::uint32_t code = NGHTTP2_NO_ERROR) {
    if (closed_) return;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& r : state_->requests) {
        if (r.connection == number_ && r.stream_id > last_stream_id) r.above_goaway = true;
      }
    }
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_stream_id, code, nullptr, 0);
    pump();
  }
  // SETTINGS with these entries (MAX_CONCURRENT_STREAMS lowered or raised, say).
  void settings(std::vector<nghttp2_settings_entry> entries) {
    if (closed_) return;
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
    pump();
  }
  // Raw bytes written after the frames submitted so far (a broken frame, say).
  void send_raw(std::string bytes) {
    raw_ += bytes;
    pump();
  }
  // Closes the socket now: nothing more is written.
  void close_now() {
    if (closed_) return;
    closed_ = true;
    stream_->close();
  }
  // Closes the socket once what was submitted so far is written.
  void close_after_flush() {
    close_after_flush_ = true;
    pump();
  }
  // Requests of this connection whose whole request arrived and which have no answer yet.
  std::vector<std::int32_t> unanswered() const {
    std::vector<std::int32_t> ids;
    std::lock_guard lock(state_->mutex);
    for (const auto& r : state_->requests) {
      if (r.connection == number_ && r.complete && !r.refused && !r.above_goaway &&
          !answered_.count(r.stream_id)) {
        ids.push_back(r.stream_id);
      }
    }
    return ids;
  }

  // --- driving (Server uses these) ---
  bool start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, state_->options.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, state_->options.initial_window},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    pump();
    read();
    return true;
  }

 private:
  struct Outgoing {
    std::string body;
    std::size_t offset = 0;
    std::size_t chunk = 0;
    bool end_stream = true;
    bool headers_only = false;
    Headers trailers;
    std::vector<nghttp2_nv> trailer_nva;
  };

  static std::vector<nghttp2_nv> make_nva(const Headers& headers) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : headers) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }

  template <class F>
  void record(std::int32_t id, F&& f) {
    std::lock_guard lock(state_->mutex);
    auto it = index_.find(id);
    if (it != index_.end()) f(state_->requests[it->second]);
  }
  ServerRequest copy(std::int32_t id) {
    std::lock_guard lock(state_->mutex);
    auto it = index_.find(id);
    return it == index_.end() ? ServerRequest{} : state_->requests[it->second];
  }

  void read() {
    if (closed_) return;
    stream_->async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (self->closed_) return;
          if (ec) return self->close_now();
          ++self->in_session_;
          const auto rv = nghttp2_session_mem_recv(
              self->session_, reinterpret_cast<const uint8_t*>(self->buffer_), n);
          --self->in_session_;
          if (rv < 0) return self->close_now();
          self->pump();
          self->read();
        });
  }

  void pump() {
    if (closed_ || in_session_ > 0 || writing_) return;
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      ++in_session_;
      const auto n = nghttp2_session_mem_send(session_, &data);
      --in_session_;
      if (n < 0) return close_now();
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    out += raw_;
    raw_.clear();
    if (out.empty()) {
      if (close_after_flush_ ||
          (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
        close_now();
      }
      return;
    }
    writing_ = true;
    auto data = std::make_shared<std::string>(std::move(out));
    stream_->async_write(asio::buffer(*data), [self = shared_from_this(), data](
                                                  boost::system::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->close_now();
      self->pump();
    });
  }

  static ServerConnection* self(void* p) { return static_cast<ServerConnection*>(p); }

  static ssize_t read_body(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* out = static_cast<Outgoing*>(source->ptr);
    std::size_t n = std::min(length, out->body.size() - out->offset);
    if (out->chunk > 0) n = std::min(n, out->chunk);
    std::memcpy(buf, out->body.data() + out->offset, n);
    out->offset += n;
    if (out->offset == out->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!out->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        out->trailer_nva = make_nva(out->trailers);
        nghttp2_submit_trailer(session, id, out->trailer_nva.data(), out->trailer_nva.size());
      } else if (!out->end_stream) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    ServerConnection* c = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::lock_guard lock(c->state_->mutex);
    ServerRequest r;
    r.connection = c->number_;
    r.stream_id = frame->hd.stream_id;
    c->index_[frame->hd.stream_id] = c->state_->requests.size();
    c->state_->requests.push_back(std::move(r));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data) {
    ServerConnection* c = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    c->record(frame->hd.stream_id, [&](ServerRequest& r) {
      if (n == ":method")
        r.method = v;
      else if (n == ":scheme")
        r.scheme = v;
      else if (n == ":authority")
        r.authority = v;
      else if (n == ":path")
        r.path = v;
      else
        r.headers.emplace_back(n, v);
    });
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    ServerConnection* c = self(user_data);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      c->record(id, [&](ServerRequest& r) { r.client_reset = frame->rst_stream.error_code; });
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!c->index_.count(id)) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        c->state_->on_headers) {
      c->state_->on_headers(*c, c->copy(id));
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !c->closed_) {
      bool refused = false;
      c->record(id, [&](ServerRequest& r) {
        r.complete = true;
        refused = r.refused;
      });
      if (refused) return 0;
      if (c->state_->on_request) {
        c->state_->on_request(*c, c->copy(id));
      } else {
        c->respond(id, 200, {}, "ok");
      }
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* user_data) {
    self(user_data)->record(
        id, [&](ServerRequest& r) { r.body.append(reinterpret_cast<const char*>(data), len); });
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    ServerConnection* c = self(user_data);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = c->reset_after_.find(id);
    if (it == c->reset_after_.end()) return 0;
    auto out = c->outgoing_.find(id);
    bool last = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (out != c->outgoing_.end()) {
      const Outgoing& o = *out->second;
      last = last ||
             (frame->hd.type == NGHTTP2_HEADERS && o.headers_only &&
              frame->headers.cat == NGHTTP2_HCAT_RESPONSE) ||
             (frame->hd.type == NGHTTP2_DATA && o.offset == o.body.size() && o.trailers.empty());
    }
    if (last) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, it->second);
      c->reset_after_.erase(it);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user_data) {
    ServerConnection* c = self(user_data);
    c->outgoing_.erase(id);
    return 0;
  }

  std::shared_ptr<detail::ServerState> state_;
  std::unique_ptr<Stream> stream_;
  std::size_t number_;
  nghttp2_session* session_ = nullptr;
  char buffer_[16384];
  std::map<std::int32_t, std::size_t> index_;  // stream id -> state_->requests
  std::map<std::int32_t, std::unique_ptr<Outgoing>> outgoing_;
  std::map<std::int32_t, bool> answered_;
  std::map<std::int32_t, std::uint32_t> reset_after_;
  std::string raw_;
  int in_session_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool close_after_flush_ = false;
};

class Server {
 public:
  explicit Server(ServerOptions options = {}) : state_(std::make_shared<detail::ServerState>()) {
    state_->options = options;
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before the first connection.
  void on_headers(Script script) { state_->on_headers = std::move(script); }
  void on_request(Script script) { state_->on_request = std::move(script); }

  // Serves one connection over `stream` (the server end of a MemoryPipe, or any stream).
  std::shared_ptr<ServerConnection> serve(std::unique_ptr<Stream> stream) {
    std::size_t number;
    {
      std::lock_guard lock(state_->mutex);
      number = ++state_->connections;
    }
    auto c = std::make_shared<ServerConnection>(state_, std::move(stream), number);
    state_->live.push_back(c);
    c->start();
    return c;
  }

  // Listens on 127.0.0.1 (a port of the system's choice, returned): every connection accepted
  // speaks HTTP/2 from its first byte (prior knowledge).
  unsigned short listen_tcp(asio::any_io_executor executor) {
    auto acceptor = open(executor);
    accept_tcp(acceptor);
    return acceptor->local_endpoint().port();
  }

  // Listens for TLS with ALPN "h2" (a client that offers no "h2" fails the handshake). The
  // context (certificate and key) is the test's; it must outlive the server.
  unsigned short listen_tls(asio::any_io_executor executor, asio::ssl::context& context) {
    SSL_CTX_set_alpn_select_cb(context.native_handle(), &select_h2, nullptr);
    auto acceptor = open(executor);
    accept_tls(acceptor, &context);
    return acceptor->local_endpoint().port();
  }

  // Stops listening and closes every connection.
  void stop() {
    for (auto& a : acceptors_) {
      boost::system::error_code ec;
      a->close(ec);
    }
    acceptors_.clear();
    for (auto& w : state_->live) {
      if (auto c = w.lock()) c->close_now();
    }
    state_->live.clear();
  }

  std::vector<ServerRequest> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  std::size_t processed(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    return std::count_if(state_->requests.begin(), state_->requests.end(),
                         [&](const ServerRequest& r) { return r.path == path && r.processed(); });
  }
  // Requests whose HEADERS reached the server, processed or not.
  std::size_t seen(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    return std::count_if(state_->requests.begin(), state_->requests.end(),
                         [&](const ServerRequest& r) { return r.path == path; });
  }
  std::size_t connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
  }

 private:
  using Acceptor = asio::ip::tcp::acceptor;

  std::shared_ptr<Acceptor> open(asio::any_io_executor executor) {
    auto acceptor = std::make_shared<Acceptor>(
        executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptors_.push_back(acceptor);
    return acceptor;
  }

  void accept_tcp(std::shared_ptr<Acceptor> acceptor) {
    acceptor->async_accept(
        [this, acceptor](boost::system::error_code ec, asio::ip::tcp::socket socket) {
          if (ec) return;
          serve(std::make_unique<AsioStream<asio::ip::tcp::socket>>(std::move(socket)));
          accept_tcp(acceptor);
        });
  }

  void accept_tls(std::shared_ptr<Acceptor> acceptor, asio::ssl::context* context) {
    acceptor->async_accept(
        [this, acceptor, context](boost::system::error_code ec, asio::ip::tcp::socket socket) {
          if (ec) return;
          auto tls = std::make_shared<TlsSocket>(std::move(socket), *context);
          tls->async_handshake(asio::ssl::stream_base::server,
                               [this, tls](boost::system::error_code ec2) {
                                 if (!ec2)
                                   serve(std::make_unique<AsioStream<TlsSocket>>(std::move(*tls)));
                               });
          accept_tls(acceptor, context);
        });
  }

  static int select_h2(SSL*, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned int inlen, void*) {
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  std::shared_ptr<detail::ServerState> state_;
  std::vector<std::shared_ptr<Acceptor>> acceptors_;
};

// A self-signed certificate for 127.0.0.1 in a server's context: the tests over TLS check the
// protocol, not the trust.
inline void self_signed(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace test_support::h2
