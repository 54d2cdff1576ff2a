/*
 * Opens a client WebSocket over plain TCP or TLS and moves messages across it, either for callers
 * on arbitrary executors or for code already on the connection's strand. connect checks the
 * request, then works up the layers in order: TCP, TLS for wss, the WebSocket upgrade. The calls
 * for other executors hop to the strand, where a background reader started by the first read fills
 * an inbox that later reads empty. The direct calls skip both hop and inbox and hand messages to
 * the gathering layer beneath the WebSocket stream. The two styles share one stream, and since
 * Beast allows one read at a time, a connection uses either read or read_direct, not both.
 */
#include "nodra/client/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>

#include "nodra/client/gathering.hpp"

namespace nodra::client {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Awaited operations return their error code as the first tuple element instead of throwing, so
// failures here travel as values through the structured bindings.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Large replies (logits, embeddings of long threads) travel as one message.
constexpr std::size_t max_message_bytes = 64u << 20;
// Messages read ahead of the reading task before the connection stops reading.
constexpr std::size_t inbox_limit = 64;

WsError invalid(std::string what) {
  return WsError(WsError::Kind::InvalidRequest, "URL error: " + std::move(what));
}

bool is_category(const error_code& ec, const boost::system::error_category& cat) {
  return ec.category() == cat;
}

// Cancellation is tested first and ignores the context, so it keeps its own kind whatever step was
// interrupted. Otherwise the context goes in front of the message: a failed lookup of host h reads
// "IO error: failed to look up h: ...".
WsError from_error_code(const error_code& ec, std::string_view context = {}) {
  if (ec == asio::error::operation_aborted) {
    return WsError(WsError::Kind::Cancelled, "operation cancelled");
  }
  std::string message = ec.message();
  if (!context.empty()) message = std::string(context) + ": " + message;
  if (is_category(ec, asio::error::get_ssl_category()) ||
      is_category(ec, ssl::error::get_stream_category())) {
    return WsError(WsError::Kind::Tls, "TLS error: " + message);
  }
  // The two named errors serve only to reach their categories. Every WebSocket or HTTP error in
  // those categories becomes Protocol, not just these two; what matches no category falls through
  // to Io.
  if (is_category(ec, websocket::make_error_code(websocket::error::closed).category()) ||
      is_category(ec, http::make_error_code(http::error::end_of_stream).category())) {
    return WsError(WsError::Kind::Protocol, "Protocol error: " + message);
  }
  return WsError(WsError::Kind::Io, "IO error: " + message);
}

// The characters HTTP allows in a token. Bytes from 0x80 up, spaces, colons and NUL are refused.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

HeaderList copy_fields(const http::fields& fields) {
  HeaderList out;
  for (const auto& f : fields)
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace

// A number Beast does not know still appears in the text: 404 gives "404 Not Found", 299 gives
// "299 <unknown status code>".
std::string status_text(unsigned status) {
  auto reason = http::obsolete_reason(http::int_to_status(status));
  if (http::int_to_status(status) == http::status::unknown) reason = "<unknown status code>";
  return std::to_string(status) + " " + std::string(reason);
}

// Names compare without regard to case and the first match wins when a header is repeated. The
// pointer refers into this answer's list, so it lasts no longer than that list.
const std::string* HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return &v;
  }
  return nullptr;
}

std::string WsError::debug() const {
  // Indexed by the numeric value of the kind, so the order here must follow the enum's
  // declaration, and a new kind needs an entry.
  static constexpr std::string_view names[] = {"InvalidRequest", "Io",       "Tls",
                                               "Http",           "Protocol", "Cancelled"};
  std::string out(names[static_cast<std::size_t>(kind_)]);
  out += "(\"";
  for (char c : description_) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// An empty value passes, as do tabs and bytes from 0x80 up. Carriage return and line feed are
// refused because they would end the header line early and turn the rest of the value into further
// headers.
bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Splits the URL into what each later step needs. Scheme wss, host h, path /a, query b=1 and no
// port give port "443", host_header "h" and target "/a?b=1"; a fragment is not carried over.
WsResult<Endpoint> parse_endpoint(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return wire::unexpected(invalid(parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  Endpoint ep;
  if (u.scheme_id() == boost::urls::scheme::ws) {
    ep.tls = false;
  } else if (u.scheme_id() == boost::urls::scheme::wss) {
    ep.tls = true;
  } else {
    return wire::unexpected(invalid("unsupported URL scheme `" + std::string(u.scheme()) + "`"));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return wire::unexpected(invalid("no host name in the URL"));
  }
  // The decoded host without the brackets of an IPv6 literal, as the resolver and make_address
  // expect it. host_header is built from the encoded host, which keeps the brackets the Host
  // header needs.
  ep.host = std::string(u.host_address());
  // Percent-decoding can bring in control characters or spaces that the parser accepted in escaped
  // form. An embedded NUL would also cut the name short where it is later passed on as a C string.
  for (char ch : ep.host) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return wire::unexpected(invalid("invalid host name"));
  }
  std::string_view port = u.has_port() ? std::string_view(u.port()) : std::string_view();
  // A URL ending in a bare colon has a port that is empty, and gets the scheme's default just like
  // one with no port.
  if (port.empty()) {
    ep.port = ep.tls ? "443" : "80";
    ep.host_header = std::string(u.encoded_host());
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end pointer check demands that the whole text was digits, and the error code catches
    // numbers too big for the variable. So 65535 passes, while 0, 65536 and "80x" are refused.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return wire::unexpected(invalid("invalid port number `" + std::string(port) + "`"));
    }
    // Rebuilt from the number, so "0080" connects to "80", while the Host header repeats the port
    // as the URL wrote it.
    ep.port = std::to_string(value);
    ep.host_header = std::string(u.encoded_host()) + ":" + std::string(port);
  }
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

// Runs before any network activity, so a malformed request costs no connection. The subprotocol
// may not be empty because run_handshake insists that the server select exactly that one.
WsResult<Endpoint> check_request(const HandshakeRequest& request) {
  auto ep = parse_endpoint(request.uri);
  if (!ep) return ep;
  if (request.subprotocol.empty() || !valid_header_value(request.subprotocol)) {
    return wire::unexpected(WsError(WsError::Kind::InvalidRequest,
                                    "HTTP error: invalid subprotocol for the handshake"));
  }
  for (const auto& [name, value] : request.headers) {
    // The offending text is left out: header values often hold credentials.
    if (!valid_header_name(name)) {
      return wire::unexpected(
          WsError(WsError::Kind::InvalidRequest, "HTTP error: invalid HTTP header name"));
    }
    if (!valid_header_value(value)) {
      return wire::unexpected(WsError(WsError::Kind::InvalidRequest,
                                      "HTTP error: invalid HTTP header value for `" + name + "`"));
    }
  }
  return ep;
}

// Connection state shared by the handle, the background reader and pending operations. Every
// member is used on `strand` only.
struct WebSocket::Impl {
  using Strand = WebSocket::Strand;

  // Both timers are set to a time that never comes and are used as signals: waiting on one means
  // sleeping until somebody cancels it.
  explicit Impl(Strand s)
      : strand(s),
        inbox_signal(s, asio::steady_timer::time_point::max()),
        space_signal(s, asio::steady_timer::time_point::max()) {}
  virtual ~Impl() = default;

  virtual asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) = 0;
  virtual asio::awaitable<WsStatus> write(bool text, std::string data) = 0;
  virtual asio::awaitable<WsStatus> ping(std::string payload) = 0;
  virtual asio::awaitable<WsStatus> close(std::optional<std::uint16_t> code,
                                          std::string reason) = 0;
  virtual void drop_transport() = 0;
  // The calls from here on, apart from the handler setter, serve a caller that runs on the strand
  // and does its own reading. They leave the inbox and its signals alone, and send_direct merely
  // queues, so flush_direct has to follow for the bytes to leave.
  virtual asio::awaitable<WsResult<WsMessage>> read_direct(beast::flat_buffer& buffer) = 0;
  virtual WsStatus send_direct(std::string_view bytes, bool text) = 0;
  virtual void flush_direct() = 0;
  virtual std::size_t backlog_direct() const = 0;
  virtual asio::awaitable<void> drain_direct() = 0;
  virtual asio::awaitable<WsStatus> ping_direct(std::string_view payload) = 0;
  virtual void set_read_wait_handler(std::function<void()> handler) = 0;

  // The background reader of `read`, started by the first call.
  void start_reader(std::shared_ptr<Impl> self) {
    if (reader_started) return;
    reader_started = true;
    // The loop's coroutine owns the reference passed to it, so the state lives until the reader
    // ends even if the handle is gone before that.
    asio::co_spawn(strand, read_loop(std::move(self)), asio::detached);
  }

  // The item is stored before the signal, and next looks at the inbox before it sleeps. A push
  // with nobody waiting is therefore not lost, although cancelling an idle timer leaves no trace.
  void push(WsResult<WsMessage> item) {
    inbox.push_back(std::move(item));
    inbox_signal.cancel();
  }

  // Queued items are handed out before the reader's end is considered, so messages and a final
  // error that arrived earlier still reach the caller. Once the inbox is empty and the reader is
  // done, each further call returns Ended at once.
  asio::awaitable<WsResult<WsMessage>> next() {
    for (;;) {
      if (!inbox.empty()) {
        auto item = std::move(inbox.front());
        inbox.pop_front();
        space_signal.cancel();
        co_return item;
      }
      if (reader_done) co_return WsMessage{WsMessage::Kind::Ended, {}, std::nullopt};
      co_await inbox_signal.async_wait(nothrow);
      // A push and a cancelled caller both end the timer wait with the same error, so the
      // coroutine's own cancellation state has to tell them apart. An item that arrived at the
      // same moment stays in the inbox for the next call.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return wire::unexpected(WsError(WsError::Kind::Cancelled, "operation cancelled"));
      }
    }
  }

  // reader_done is set by the background reader alone, so on a connection driven through the
  // direct calls only dropped can make this fail.
  WsStatus check_open() const {
    if (dropped || reader_done) {
      return wire::unexpected(
          WsError(WsError::Kind::Protocol, "Protocol error: the connection is closed"));
    }
    return {};
  }

  Strand strand;
  // Filled in by run_handshake before the handle exists and not changed afterwards, which is why
  // the handle can return a reference to it.
  HandshakeResponse handshake;
  std::deque<WsResult<WsMessage>> inbox;
  asio::steady_timer inbox_signal;  // cancelled whenever the inbox grows or the reader ends
  asio::steady_timer space_signal;  // cancelled whenever the inbox shrinks
  bool reader_done = false;
  bool reader_started = false;
  bool dropped = false;
  // While set, it receives pings and pongs in place of the inbox; clearing it sends them to the
  // inbox again.
  WebSocket::ControlHandler control_handler;
  // Null on an ordinary connection. Assigned once connecting has succeeded, so the connect and
  // handshake steps run without injected read, write or ping failures.
  std::shared_ptr<FaultPlan> faults;
};

namespace {

// One implementation for both transports. The stream type decides whether a TLS layer sits under
// the gathering layer, and the extra constructor arguments feed that layer.
template <class Stream>
struct StreamImpl final : WebSocket::Impl {
  template <class... Args>
  StreamImpl(Strand s, std::shared_ptr<ssl::context> ctx, Args&&... args)
      : Impl(s), tls_context(std::move(ctx)), ws(s, std::forward<Args>(args)...) {}

  asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) override {
    (void)self;  // keeps the state alive while the loop runs
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, nothrow);
      (void)n;
      if (ec == websocket::error::closed) {
        report_close();
        break;
      }
      // Our own close takes the read over; `close` reports the peer's answer.
      if (ec == asio::error::operation_aborted && closing) break;
      if (ec) {
        // After our own drop the failing read is expected, so it ends the loop quietly; other
        // failures go to the inbox for the caller to see.
        if (!dropped) push(wire::unexpected(from_error_code(ec)));
        break;
      }
      // With 64 or more items waiting, the loop stops here until next removes one or the transport
      // is dropped. Beast handles incoming control frames inside a read, so pings and closes from
      // the peer also wait during that pause.
      push(WsMessage{ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                     beast::buffers_to_string(buffer.data()), std::nullopt});
      while (inbox.size() >= inbox_limit && !dropped) co_await space_signal.async_wait(nothrow);
      if (dropped) break;
    }
    // Set before the signal, because the woken next checks this flag and would otherwise go back
    // to sleep with nobody left to wake it.
    reader_done = true;
    inbox_signal.cancel();
  }

  // The data is taken by value so that it stays in the coroutine frame until the write completes.
  // Beast permits one write at a time on a stream, so a caller awaits each result before starting
  // another.
  asio::awaitable<WsStatus> write(bool text, std::string data) override {
    if (auto open = check_open(); !open) co_return open;
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), nothrow);
    (void)n;
    if (ec) co_return wire::unexpected(write_error(ec));
    co_return WsStatus{};
  }

  // Beast aborts a write when the connection fails underneath it; that is not a cancellation.
  WsError write_error(const error_code& ec) const {
    if (ec == asio::error::operation_aborted && (!ws.is_open() || reader_done || dropped)) {
      return WsError(WsError::Kind::Io, "IO error: the connection is closed");
    }
    return from_error_code(ec);
  }

  asio::awaitable<WsStatus> ping(std::string payload) override {
    if (auto open = check_open(); !open) co_return open;
    // A control frame carries at most 125 bytes of payload. Checking first turns a longer one into
    // an error result, where building the ping data from it would throw.
    if (payload.size() > websocket::ping_data::static_capacity) {
      co_return wire::unexpected(
          WsError(WsError::Kind::Protocol, "Protocol error: ping payload too long"));
    }
    auto [ec] =
        co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), nothrow);
    if (ec) co_return wire::unexpected(write_error(ec));
    co_return WsStatus{};
  }

  asio::awaitable<WsStatus> close(std::optional<std::uint16_t> code, std::string reason) override {
    if (auto open = check_open(); !open) co_return open;
    websocket::close_reason cr;
    if (code) {
      cr.code = *code;
      // Cut to the space a close frame leaves for the reason, since assigning more would throw.
      cr.reason.assign(reason.data(), std::min(reason.size(), cr.reason.capacity()));
    }
    // Must be set before the close starts: the close aborts the background read, and read_loop
    // uses this flag to recognise that as intended and not as a failure.
    closing = true;
    auto [ec] = co_await ws.async_close(cr, nothrow);
    // The closed error is how Beast reports a finished closing handshake, so it counts as success.
    // A real failure goes both to this caller and into the inbox, where a pending read finds it.
    if (ec && ec != websocket::error::closed) {
      WsError err = from_error_code(ec);
      push(wire::unexpected(err));
      co_return wire::unexpected(std::move(err));
    }
    report_close();
    co_return WsStatus{};
  }

  // Both the reader and close can notice the end of the connection; the flag makes sure the inbox
  // gets one Close message whichever comes first. A close frame without a code leaves close_code
  // empty.
  void report_close() {
    if (close_reported) return;
    close_reported = true;
    const auto& r = ws.reason();
    WsMessage m{WsMessage::Kind::Close, std::string(r.reason.data(), r.reason.size()),
                std::nullopt};
    if (r.code != websocket::close_code::none) m.close_code = r.code;
    push(std::move(m));
  }

  // An injected failure of this operation, if the fault plan says so.
  std::optional<WsError> inject(FaultPlan::Op op) {
    if (!faults || !faults->hit(op)) return std::nullopt;
    switch (faults->how) {
      case FaultPlan::How::Reset:
        // Really drops the transport, so later operations fail too, whereas the plain Error case
        // fails this one call and leaves the connection up.
        drop_transport();
        return WsError(WsError::Kind::Io, "IO error: Connection reset by peer (injected)");
      case FaultPlan::How::Close: {
        error_code ignored;
        // No error is returned here: the operation goes ahead on a socket that is shut down in
        // both directions, and the failure comes from the ordinary error handling.
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        return std::nullopt;
      }
      case FaultPlan::How::Error:
        break;
    }
    return WsError(WsError::Kind::Io, "IO error: injected failure");
  }

  // The message bytes stay in the caller's buffer and the returned data is empty, except for a
  // Close, whose reason is placed there. Beast appends to the buffer, so the caller must consume
  // one message before reading the next.
  asio::awaitable<WsResult<WsMessage>> read_direct(beast::flat_buffer& buffer) override {
    if (auto e = inject(FaultPlan::Op::Read)) co_return wire::unexpected(std::move(*e));
    auto [ec, n] = co_await ws.async_read(buffer, nothrow);
    (void)n;
    if (ec == websocket::error::closed) {
      const auto& r = ws.reason();
      WsMessage m{WsMessage::Kind::Close, std::string(r.reason.data(), r.reason.size()),
                  std::nullopt};
      if (r.code != websocket::close_code::none) m.close_code = r.code;
      co_return m;
    }
    if (ec) co_return wire::unexpected(from_error_code(ec));
    co_return WsMessage{
        ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary, {}, std::nullopt};
  }

  WsStatus send_direct(std::string_view bytes, bool text) override {
    if (auto e = inject(FaultPlan::Op::Write)) return wire::unexpected(std::move(*e));
    if (dropped) return check_open();
    if (!ws.is_open())
      return wire::unexpected(WsError(WsError::Kind::Io, "IO error: the connection is closed"));
    // Success means the frame was queued, not that it reached the socket. A later write failure
    // shows up in a following call.
    if (auto ec = ws.next_layer().queue_message(bytes, text, mask_key()); ec)
      return wire::unexpected(write_error(ec));
    return {};
  }

  void flush_direct() override { ws.next_layer().send_queued(); }

  std::size_t backlog_direct() const override { return ws.next_layer().backlog(); }

  asio::awaitable<void> drain_direct() override {
    // Wraps the layer's callback as an awaitable. The completion carries no error, so the caller
    // learns of a broken connection from its next send or read.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { ws.next_layer().after_flush(std::move(handler)); },
        asio::use_awaitable);
  }

  // A fresh masking key per frame, from the same generator the WebSocket layer uses.
  std::uint32_t mask_key() {
    // The WebSocket standard requires client frames to be masked. The generator is made at the
    // first queued frame and then kept for the connection's lifetime.
    if (!prng) prng = websocket::detail::make_prng(true);
    return prng();
  }

  asio::awaitable<WsStatus> ping_direct(std::string_view payload) override {
    if (auto e = inject(FaultPlan::Op::Ping)) co_return wire::unexpected(std::move(*e));
    if (dropped) co_return check_open();
    if (payload.size() > websocket::ping_data::static_capacity) {
      co_return wire::unexpected(
          WsError(WsError::Kind::Protocol, "Protocol error: ping payload too long"));
    }
    auto [ec] =
        co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), nothrow);
    if (ec) co_return wire::unexpected(write_error(ec));
    co_return WsStatus{};
  }

  void set_read_wait_handler(std::function<void()> handler) override {
    ws.next_layer().on_read_wait(std::move(handler));
  }

  void drop_transport() override {
    // Set before the socket closes, so operations that fail because of it see the drop as ours. No
    // closing handshake takes place, and a second call, such as the one from the handle's
    // destructor, does no further harm.
    dropped = true;
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    // Wakes a reader paused on a full inbox and a caller waiting in next; neither timer would
    // expire by itself.
    space_signal.cancel();
    inbox_signal.cancel();
  }

  std::shared_ptr<ssl::context> tls_context;  // outlives `ws`, whose TLS state refers to it
  websocket::stream<Stream> ws;
  websocket::detail::generator prng = nullptr;
  bool closing = false;
  bool close_reported = false;
};

using PlainImpl = StreamImpl<Gathering<beast::tcp_stream>>;
using TlsImpl = StreamImpl<Gathering<beast::ssl_stream<beast::tcp_stream>>>;

// OpenSSL keeps the certificate check's result apart from the handshake error. An empty string
// means that the certificate was not what failed.
std::string tls_failure_detail(SSL* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

template <class Impl>
asio::awaitable<WsStatus> run_handshake(Impl& impl, const HandshakeRequest& request,
                                        const Endpoint& ep) {
  auto& ws = impl.ws;
  // Copies, because the stream stores the decorator and the request this function refers to may be
  // gone by then.
  const std::string subprotocol = request.subprotocol;
  const HeaderList headers = request.headers;
  ws.set_option(
      websocket::stream_base::decorator([subprotocol, headers](websocket::request_type& req) {
        // set replaces an existing field while insert adds another, so a header name listed twice
        // in the request is sent twice.
        req.set(http::field::sec_websocket_protocol, subprotocol);
        for (const auto& [name, value] : headers) req.insert(name, value);
      }));
  ws.read_message_max(max_message_bytes);
  // A message written through the stream goes out as a single frame instead of being split into
  // buffer-sized ones.
  ws.auto_fragment(false);
  // The reference to impl is enough because the callback is stored in impl's own stream. The
  // payload view handed to a control handler holds only during the call, whereas the inbox gets a
  // copy.
  ws.control_callback([&impl](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;  // reported when the read ends
    const auto k =
        kind == websocket::frame_type::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong;
    if (impl.control_handler) {
      impl.control_handler(k, std::string_view(payload.data(), payload.size()));
      return;
    }
    impl.push(WsMessage{
        kind == websocket::frame_type::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong,
        std::string(payload), std::nullopt});
  });

  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, ep.host_header, ep.target, nothrow);
  // The server answered with HTTP but did not switch protocols. Its status, headers and any body
  // are kept in the error so the caller can see why.
  if (ec == websocket::error::upgrade_declined) {
    HttpAnswer answer{res.result_int(), copy_fields(res.base()), std::nullopt};
    if (!res.body().empty()) answer.body = std::move(res.body());
    std::string description = "HTTP error: " + status_text(answer.status);
    co_return wire::unexpected(
        WsError(WsError::Kind::Http, std::move(description), std::move(answer)));
  }
  if (ec) co_return wire::unexpected(from_error_code(ec, "handshake"));

  // Beast does not compare the selected subprotocol with the one requested, so it is done here. A
  // missing or different selection fails the connection, because both sides would then disagree on
  // the message format.
  auto selected = res.find(http::field::sec_websocket_protocol);
  if (selected == res.end()) {
    co_return wire::unexpected(
        WsError(WsError::Kind::Protocol,
                "Protocol error: the server did not select the subprotocol `" + subprotocol + "`"));
  }
  if (selected->value() != subprotocol) {
    co_return wire::unexpected(
        WsError(WsError::Kind::Protocol, "Protocol error: the server selected the subprotocol `" +
                                             std::string(selected->value()) + "` instead of `" +
                                             subprotocol + "`"));
  }
  impl.handshake = HandshakeResponse{res.result_int(), copy_fields(res.base()), subprotocol};
  co_return WsStatus{};
}

asio::awaitable<WsStatus> connect_tcp(beast::tcp_stream& stream, const Endpoint& ep) {
  tcp::resolver resolver(stream.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, nothrow);
  if (rec) co_return wire::unexpected(from_error_code(rec, "failed to look up " + ep.host));
  // Tries the resolved addresses one after another until one accepts.
  auto [cec, endpoint] = co_await stream.async_connect(results, nothrow);
  (void)endpoint;
  if (cec) co_return wire::unexpected(from_error_code(cec));
  error_code nec;
  // Without this, small frames such as pings and acknowledgements could be held back by the system
  // to be merged with later data.
  stream.socket().set_option(tcp::no_delay(true), nec);
  if (nec) co_return wire::unexpected(from_error_code(nec, "setting TCP no-delay"));
  co_return WsStatus{};
}

asio::awaitable<WsResult<std::shared_ptr<WebSocket::Impl>>> connect_on_strand(
    WebSocket::Impl::Strand strand, HandshakeRequest request, Endpoint ep) {
  if (!ep.tls) {
    auto impl = std::make_shared<PlainImpl>(strand, nullptr);
    if (auto s = co_await connect_tcp(beast::get_lowest_layer(impl->ws), ep); !s) {
      co_return wire::unexpected(std::move(s.error()));
    }
    if (auto s = co_await run_handshake(*impl, request, ep); !s) {
      co_return wire::unexpected(std::move(s.error()));
    }
    co_return std::shared_ptr<WebSocket::Impl>(impl);
  }

  // A new context per attempt, so trust roots changed on disk apply to the next attempt.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) co_return wire::unexpected(from_error_code(ec, "loading trust roots"));
  // Without peer verification an OpenSSL client completes the handshake even when the certificate
  // does not check out.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) co_return wire::unexpected(from_error_code(ec));

  auto impl = std::make_shared<TlsImpl>(strand, ctx, *ctx);
  SSL* native = impl->ws.next_layer().next_layer().native_handle();
  error_code addr_ec;
  // Only the error matters: if the host parses as an address, it is an IP literal. TLS server name
  // indication does not allow those, so the name is sent for host names alone.
  asio::ip::make_address(ep.host, addr_ec);
  const bool is_ip = !addr_ec;
  if (!is_ip && SSL_set_tlsext_host_name(native, ep.host.c_str()) != 1) {
    co_return wire::unexpected(WsError(WsError::Kind::Tls, "TLS error: cannot set server name"));
  }
  // The server is named by its certificate's subjectAltName only, never by its subject CN
  // (OpenSSL's default falls back to the CN when there is no DNS name).
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // Must come before the handshake. It ties the certificate to this host; the chain check alone
  // would accept a valid certificate issued for some other name.
  int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str())
                  : X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), ep.host.size());
  if (set != 1) {
    co_return wire::unexpected(
        WsError(WsError::Kind::Tls, "TLS error: cannot set the expected host name"));
  }
  if (auto s = co_await connect_tcp(beast::get_lowest_layer(impl->ws), ep); !s) {
    co_return wire::unexpected(std::move(s.error()));
  }
  auto [hec] = co_await impl->ws.next_layer().next_layer().async_handshake(ssl::stream_base::client,
                                                                           nothrow);
  if (hec) {
    WsError err = from_error_code(hec);
    // Adds the reason from the certificate check, for example "(certificate has expired)", and
    // makes the kind Tls whatever the handshake error mapped to.
    if (auto detail = tls_failure_detail(native); !detail.empty()) {
      err = WsError(WsError::Kind::Tls, err.description() + " (" + detail + ")");
    }
    co_return wire::unexpected(std::move(err));
  }
  if (auto s = co_await run_handshake(*impl, request, ep); !s) {
    co_return wire::unexpected(std::move(s.error()));
  }
  co_return std::shared_ptr<WebSocket::Impl>(impl);
}

template <class T>
asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` on the connection's strand and hands its result back to the caller's executor.
// (The optional only gives co_spawn the default-constructible result it needs.)
template <class T>
asio::awaitable<T> on_strand(WebSocket::Impl::Strand strand, asio::awaitable<T> op) {
  // An awaitable does not start until it is awaited, so an operation created on the caller's
  // thread still runs its whole body on the strand. An exception thrown inside it is rethrown
  // here.
  auto result = co_await asio::co_spawn(strand, wrap(std::move(op)), asio::use_awaitable);
  co_return std::move(*result);
}

asio::awaitable<WsResult<WsMessage>> read_started(std::shared_ptr<WebSocket::Impl> impl) {
  // Runs on the strand like the loop it starts, so two first reads at the same time cannot start
  // two readers.
  impl->start_reader(impl);
  co_return co_await impl->next();
}

}  // namespace

asio::awaitable<WsResult<std::shared_ptr<WebSocket>>> WebSocket::connect(HandshakeRequest request) {
  co_return co_await connect(std::move(request), co_await asio::this_coro::executor);
}

asio::awaitable<WsResult<std::shared_ptr<WebSocket>>> WebSocket::connect(
    HandshakeRequest request, asio::any_io_executor executor) {
  auto ep = check_request(request);
  if (!ep) co_return wire::unexpected(std::move(ep.error()));
  // Taken out before the request is moved into the connecting coroutine.
  auto faults = request.faults;
  if (faults && faults->hit(FaultPlan::Op::Connect))
    co_return wire::unexpected(
        WsError(WsError::Kind::Io, "IO error: Connection refused (injected)"));
  // A strand needs the io_context behind the given executor, which can be found for a plain
  // io_context executor or a strand on one. Other executor types are refused.
  asio::io_context* context = nullptr;
  if (const auto* io = executor.target<asio::io_context::executor_type>())
    context = &io->context();
  else if (const auto* strand = executor.target<WebSocket::Strand>())
    context = &strand->get_inner_executor().context();
  if (!context)
    co_return wire::unexpected(
        WsError(WsError::Kind::InvalidRequest, "the executor does not belong to an io_context"));
  // Each connection gets a strand of its own, even when the caller passed one in.
  auto strand = asio::make_strand(context->get_executor());
  auto impl = co_await on_strand(strand, connect_on_strand(strand, std::move(request), *ep));
  if (!impl) co_return wire::unexpected(std::move(impl.error()));
  (*impl)->faults = std::move(faults);
  co_return std::make_shared<WebSocket>(*impl);
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  // Posted so the drop runs on the strand whichever thread destroys the handle. The handler holds
  // the state itself, since the handle no longer exists when it runs.
  asio::post(impl_->strand, [impl = impl_] { impl->drop_transport(); });
}

const HandshakeResponse& WebSocket::handshake() const {
  return impl_->handshake;
}

asio::awaitable<WsResult<WsMessage>> WebSocket::read() {
  // The local copy keeps the connection state alive if the handle is destroyed while the read is
  // waiting; the other hopping calls do the same.
  auto impl = impl_;
  co_return co_await on_strand(impl->strand, read_started(impl));
}

asio::awaitable<WsStatus> WebSocket::write_text(std::string text) {
  auto impl = impl_;
  co_return co_await on_strand(impl->strand, impl->write(true, std::move(text)));
}

asio::awaitable<WsStatus> WebSocket::write_binary(std::string bytes) {
  auto impl = impl_;
  co_return co_await on_strand(impl->strand, impl->write(false, std::move(bytes)));
}

asio::awaitable<WsStatus> WebSocket::ping(std::string payload) {
  auto impl = impl_;
  co_return co_await on_strand(impl->strand, impl->ping(std::move(payload)));
}

asio::awaitable<WsStatus> WebSocket::close(std::optional<std::uint16_t> code, std::string reason) {
  auto impl = impl_;
  co_return co_await on_strand(impl->strand, impl->close(code, std::move(reason)));
}

asio::any_io_executor WebSocket::executor() const {
  return impl_->strand;
}

const WebSocket::Strand& WebSocket::strand() const {
  return impl_->strand;
}

// Stores the handler at once with no hop to the strand, so it has to be called on the strand,
// where the control callback reads it.
void WebSocket::set_control_handler(ControlHandler handler) {
  impl_->control_handler = std::move(handler);
}

void WebSocket::set_read_wait_handler(std::function<void()> handler) {
  impl_->set_read_wait_handler(std::move(handler));
}

// Unlike read, this takes no reference to the state. The caller must be on the strand and keep the
// handle alive until the returned operation finishes.
asio::awaitable<WsResult<WsMessage>> WebSocket::read_direct(beast::flat_buffer& buffer) {
  return impl_->read_direct(buffer);
}

WsStatus WebSocket::send_direct(std::string_view bytes, bool text) {
  return impl_->send_direct(bytes, text);
}

void WebSocket::flush_direct() {
  impl_->flush_direct();
}

std::size_t WebSocket::backlog_direct() const {
  return impl_->backlog_direct();
}

asio::awaitable<void> WebSocket::drain_direct() {
  return impl_->drain_direct();
}

asio::awaitable<WsStatus> WebSocket::ping_direct(std::string_view payload) {
  return impl_->ping_direct(payload);
}

// Takes effect before returning, unlike the drop the destructor posts, so it must be called on the
// strand.
void WebSocket::drop_direct() {
  impl_->drop_transport();
}

}  // namespace nodra::client
