/*
 * Runs a WebSocket server on the loopback address that either echoes messages or plays the
 * worker's side of a numbered session, applying scripted faults and recording what it sees. Each
 * accepted socket goes through serve() and serve_http(), which refuse or upgrade it and then run
 * echo() or run_worker(). In worker mode the reader decodes a frame, the session state puts it in
 * order, handle() builds the answers, and send_numbered() stores them in the history and queues
 * them on the Link that the writer drains. Coroutines run on one io thread; `mu` guards the
 * recording and settings shared with callers and is not held across a co_await.
 */
#include "worker_sim/worker_sim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "nodra/client/gathering.hpp"
#include "nodra/state.hpp"
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"
#include "wire/uuid.hpp"
#include "worker_sim/fake_model.hpp"

namespace worker_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Results arrive as a tuple with the error code first, so a broken connection is an ordinary value
// to test and not an exception leaving a coroutine.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_message_bytes = 64u << 20;

HeaderList copy_fields(const http::fields& fields) {
  HeaderList out;
  for (const auto& f : fields)
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// A target that does not parse is kept whole as the path, with no query. Otherwise path and
// parameters are percent-decoded and '+' reads as a space: "/a%20b?k=x+y&f" gives path "/a b", k =
// "x y" and f = "". Repeated keys stay in order.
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

using Protocol = ostrelin_shared::ostrelin_protocol::OstrelinProtocol;
using ClientMsg = nodra::ClientMessage<Protocol>;
using ServerMsg = nodra::ServerMessage<Protocol>;
using ServerFrame = nodra::Frame<ServerMsg>;
using ostrelin_shared::ostrelin_protocol::SSE;
using ostrelin_shared::responses::WorkerReply;

// One entry of a Link's outbox. `data` is the payload of Text, Binary and Ping; `close_code` is
// read for Close alone. Drop closes the socket without a WebSocket close frame.
struct Outgoing {
  enum class Kind : std::uint8_t { Text, Binary, Close, Drop, Ping };
  Kind kind = Kind::Binary;
  std::string data;
  std::optional<std::uint16_t> close_code;
};

// One upgraded connection in worker mode, as the session logic sees it: an outbox drained by
// the connection's writer. Used on the io thread only.
struct Link {
  // Both timers are set to the end of time, so they do not fire by themselves: they serve as
  // events, and cancel() wakes whoever waits.
  Link(asio::io_context& ioc, std::uint64_t id_, nodra::ContentType ct)
      : id(id_),
        content_type(ct),
        signal(ioc, Clock::time_point::max()),
        idle(ioc, Clock::time_point::max()) {}

  void push(Outgoing o) {
    // After the link has ended no writer is left to send this. A numbered message is not lost by
    // it, since send_numbered() has already put it in the session's history.
    if (ended) return;
    outbox.push_back(std::move(o));
    if (!reading) signal.cancel();  // else the writer is woken once the reader's run ends
  }
  // Wakes the writer and a silent reader so that both can return. Reader, writer and drop handler
  // may each call it; repeating it does no harm.
  void end() {
    ended = true;
    signal.cancel();
    idle.cancel();
  }

  std::uint64_t id;
  nodra::ContentType content_type;
  std::deque<Outgoing> outbox;
  asio::steady_timer signal;  // cancelled when the outbox grows or the link ends
  asio::steady_timer idle;    // a silent link waits here until it ends
  bool ended = false;
  bool silent = false;
  // The reader is handing over what one socket read brought: what it answers waits to go out
  // in one write when it asks the socket for more.
  bool reading = false;
};

// The worker's side of one session; it outlives its connections. Used on the io thread only.
struct SimSession {
  std::string id;
  wire::Uuid uuid;
  nodra::State<ClientMsg> state;
  // Number of the next server message. It carries on across connections, so a resumed client sees
  // one continuous sequence.
  std::uint64_t next_seq = 1;
  // Set by the first client event and not cleared, so an event after a reconnect does not start
  // the job again.
  bool job_requested = false;
  // Weak, because the session outlives its connections: when lock() yields null, messages go to
  // the history and wait for a resume.
  std::weak_ptr<Link> link;
  std::vector<std::string> held;  // frames held back for a permutation
  // Round trips for resending: a frame resent after ping k is not resent again before the
  // pong of ping k + 1 (the client does the same).
  std::uint64_t pings_sent = 0;
  // Stays at or below pings_sent: the pong handler checks this before it counts.
  std::uint64_t pongs_done = 0;
};

std::optional<std::string> query_value(const HeaderList& query, std::string_view name) {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace

struct WorkerSim::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  // --- io thread only ---
  void open_listeners() {
    // Port 0 lets the system choose. The chosen port is written back, so opening again after
    // stop_listening() binds the same one and clients can reconnect to the old address.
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
    // Allows binding the same port again while connections of the closed listener still linger in
    // the TCP stack.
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
    // The copy holds its own references, so the loop does not depend on `live` staying unchanged
    // while connections are torn down.
    auto copy = live;
    for (auto& [id, conn] : copy) {
      if (conn->drop) conn->drop();
    }
  }

  // `acc` shares ownership, so the acceptor outlives the reset in close_listeners() until the
  // pending accept has completed.
  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc, bool tls) {
    for (;;) {
      auto [ec, socket] = co_await acc->async_accept(nothrow);
      // Tested before `ec`, because closing the acceptor ends the pending accept with an error,
      // which the next line would otherwise retry for ever.
      if (!acc->is_open()) co_return;
      if (ec) continue;
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(ioc, serve(std::move(socket), tls), asio::detached);
    }
  }

  // Owns the connection from accept to end. `conn->drop` must always refer to the object that
  // holds the socket at that moment, so it is replaced each time the stream is moved into another
  // object.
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
      // Closing the socket makes the pending operation complete with an error, and the coroutine
      // then unwinds by its normal error path.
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
    // The stream that `drop` captured by reference is gone by now, so the handler is cleared
    // before the entry leaves `live`.
    conn->drop = nullptr;
    live.erase(conn->id);
  }

  // Reads one HTTP request, decides on a refusal, waits out the stall and then answers or
  // upgrades. The first reason found wins: the scripted refusal, then a request that is no upgrade
  // (400), and in worker mode a wrong path (404) or an unknown session.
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
    // A client that leaves or sends broken HTTP gets no answer and leaves no handshake record.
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
      // Without refuse_times each handshake is refused. With refuse_times = 2 the count goes 0, 1,
      // 2, so two are refused and the third passes. Test and increment share one lock, as
      // set_handshake_faults() may reset the count from another thread.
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
    std::shared_ptr<SimSession> session;
    if (!refusal && options.mode == Mode::Worker) {
      // A client resumes by naming its session in the query. A match keeps the old session's state
      // and history; without the parameter a new session is made below.
      if (auto wanted = query_value(hs.query, "session_id")) {
        if (auto it = sessions.find(*wanted); it != sessions.end()) {
          session = it->second;
        } else {
          std::lock_guard lock(mu);
          refusal = script.unknown_session;
        }
      }
    }

    // The stall holds back refusals as well as upgrades.
    if (stall.count() > 0) {
      asio::steady_timer timer(ioc, stall);
      // A drop must cancel the timer too; closing the socket alone would leave the coroutine
      // asleep for the rest of the stall.
      conn->drop = [&stream, &timer] {
        error_code ignored;
        timer.cancel();
        beast::get_lowest_layer(stream).socket().close(ignored);
      };
      co_await timer.async_wait(nothrow);
      // The timer goes out of scope with this block, so the handler that refers to it has to be
      // replaced first.
      conn->drop = [&stream] {
        error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
      };
      // A drop during the stall shows only as a closed socket, since the wait's own result is not
      // looked at.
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
      // The connection serves one request: the answer announces the close, and the send side is
      // shut down after it so the client sees the end of the response.
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, nothrow);
      error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }

    websocket::stream<nodra::client::Gathering<Stream>> ws(std::move(stream));
    // The socket has moved into `ws`, and the old handler refers to the emptied `stream`.
    conn->drop = [&ws] {
      error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    };
    // Copied because `hs` is moved into the recording below, while the decorator and the choice of
    // content type still need the value.
    std::optional<std::string> offered = hs.subprotocol;
    ws.set_option(
        websocket::stream_base::decorator([answer, offered](websocket::response_type& res) {
          res.set(http::field::server, "worker_sim");
          // Offered sends the client's header text back as received, and Other names a protocol of
          // the sim's own. With other answers, or with nothing offered, the header is absent.
          if (answer == SubprotocolAnswer::Offered && offered) {
            res.set(http::field::sec_websocket_protocol, *offered);
          } else if (answer == SubprotocolAnswer::Other) {
            res.set(http::field::sec_websocket_protocol, "x-unexpected");
          }
        }));
    ws.read_message_max(max_message_bytes);
    // Each message is sent as a single WebSocket frame.
    ws.auto_fragment(false);
    const std::uint64_t id = conn->id;
    // The callback is installed before a session is attached, so it looks through this initially
    // empty pointer, which is filled in after the upgrade succeeds. The weak pointer leaves the
    // session's lifetime to its other owners.
    auto owner = std::make_shared<std::weak_ptr<SimSession>>();
    ws.control_callback([this, id, owner](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        // Pongs count only up to the pings sent, so an unsolicited pong cannot end a round trip
        // early.
        if (auto s = owner->lock(); s && s->pongs_done < s->pings_sent) ++s->pongs_done;
        return;
      }
      if (kind != websocket::frame_type::ping) return;
      if (!options.record) return;
      std::lock_guard lock(mu);
      if (record.pings.size() < Recording::kListLimit)
        record.pings.push_back(PingRecord{id, Clock::now(), std::string(payload)});
      cv.notify_all();
    });
    // Recorded before the answer goes out, so a client that sees 101 finds its record.
    hs.status = 101;
    // The list only grows, so the index still names this record if the upgrade fails and its
    // status must be changed.
    std::size_t index = remember(std::move(hs));
    {
      std::lock_guard lock(mu);
      ++record.open_connections;
    }
    // A new session exists before the client sees the answer, so a client that reconnects at
    // once finds it among the recorded sessions.
    const bool resumed = session != nullptr;
    // `resumed` is computed just before, because from here on a new session looks the same as a
    // found one.
    if (options.mode == Mode::Worker && !session) session = new_session();
    auto [aec] = co_await ws.async_accept(request, nothrow);
    if (aec) {
      std::lock_guard lock(mu);
      // The 101 and the open connection were recorded in advance; a failed upgrade takes both
      // back, leaving status 0.
      record.handshakes[index].status = 0;
      --record.open_connections;
      cv.notify_all();
      co_return;
    }
    if (options.mode == Mode::Echo) {
      co_await echo(ws);
    } else {
      *owner = session;
      session->pongs_done = session->pings_sent;  // the last connection's pings go unanswered
      // The encoding follows what the client offered, whatever subprotocol answer the script gave.
      // A missing or unrecognised offer means JSON.
      auto ct = nodra::content_type_from_text(offered.value_or(std::string()))
                    .value_or(nodra::ContentType::Json);
      auto link = std::make_shared<Link>(ioc, id, ct);
      // In worker mode the reader and writer may be waiting on the link's timers, which closing
      // the socket would not wake, so the link is ended as well.
      conn->drop = [&ws, link] {
        error_code ignored;
        link->end();
        beast::get_lowest_layer(ws).socket().close(ignored);
      };
      co_await run_worker(ws, link, session, resumed);
    }
    {
      std::lock_guard lock(mu);
      --record.open_connections;
      cv.notify_all();
    }
  }

  // Sends each message back in its own kind, text or binary. Text messages starting with "!drop",
  // "!ping " or "!close" are commands instead; other text with a leading "!" is echoed like the
  // rest.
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
          // "!close 4001 bye now" yields code 4001 and reason "bye now", since only the first
          // space after the code splits. A plain "!close", or a code that does not parse, leaves
          // code 0, which Beast sends as a close frame without a code.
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

  // --- worker mode (io thread) ---

  std::shared_ptr<SimSession> new_session() {
    auto session = std::make_shared<SimSession>();
    session->uuid = wire::uuid_v4();
    session->id = wire::to_string(session->uuid);
    // Keyed by the UUID's text, which a client passes as session_id to resume. Entries are not
    // erased, so a session can be resumed as long as the sim lives.
    sessions[session->id] = session;
    std::lock_guard lock(mu);
    record.sessions.push_back(session->id);
    cv.notify_all();
    return session;
  }

  // Uses up one shot of a counted fault: a counter of 2 makes two calls return true. It locks `mu`
  // itself, and the mutex is not recursive, so callers must not hold it.
  bool take(std::uint32_t TransportFaults::*counter) {
    std::lock_guard lock(mu);
    if (faults_t.*counter == 0) return false;
    --(faults_t.*counter);
    return true;
  }

  // Takes a one-shot "drop at request N" fault when it names `seq`.
  bool take_drop(std::optional<std::uint64_t> TransportFaults::*field, std::uint64_t seq) {
    std::lock_guard lock(mu);
    // An unset fault differs from each number, so it never matches.
    if (faults_t.*field != seq) return false;
    faults_t.*field = std::nullopt;
    return true;
  }

  const std::string& true_schema_text() {
    if (schema_text_cache.empty()) schema_text_cache = Protocol::schema_text();
    return schema_text_cache;
  }

  void send_frame_bytes(Link& link, std::string bytes) {
    link.push(Outgoing{Outgoing::Kind::Binary, std::move(bytes), std::nullopt});
  }

  // Numbers, encodes, stores and sends one server message; `make` builds it for a number.
  // With `send` false the message is numbered and stored only: it goes out when resent.
  template <class Make>
  void send_numbered(SimSession& session, Make make, bool send = true) {
    // A scripted jump is swapped out, so it applies once. With next_seq 3 and a jump of 5 the
    // message gets number 8 and the next one 9; numbers 3 to 7 are never used.
    std::uint64_t jump = 0;
    {
      std::lock_guard lock(mu);
      std::swap(jump, faults_t.jump_seq);
    }
    const std::uint64_t seq = session.next_seq + jump;
    session.next_seq = seq + 1;
    auto link = session.link.lock();
    // With no live link the message is encoded as Compact. The history keeps encoded bytes, so a
    // resend repeats these bytes and does not encode afresh.
    auto bytes = nodra::to_bytes(ServerFrame(make(seq)),
                                 link ? link->content_type : nodra::ContentType::Compact);
    if (!bytes) return;  // the message kinds here always encode
    std::string data = std::move(*bytes);
    // Added before the message enters the history, so a resend carries the same extra bytes. The
    // explicit length is needed because the first byte is a NUL.
    if (link && link->content_type == nodra::ContentType::Compact &&
        take(&TransportFaults::trailing_bytes)) {
      data += std::string("\x00\x7f\x01", 3);
    }
    (void)session.state.insert_in_history(seq, data);
    // The message is already stored, so a gap is a frame the client can get by a resend. The order
    // of the tests matters: a message that would not go out anyway does not use up a gap.
    if (!send || !link || take(&TransportFaults::gaps)) return;
    std::vector<std::size_t> order;
    {
      std::lock_guard lock(mu);
      order = faults_t.permutation;
    }
    // Frames are held until there are as many as the permutation has entries, then sent in its
    // order: {2, 0, 1} turns frames 1, 2, 3 into 3, 1, 2. The setting is cleared, so it works
    // once. Entries outside the range are skipped.
    if (!order.empty()) {
      session.held.push_back(std::move(data));
      if (session.held.size() < order.size()) return;
      {
        std::lock_guard lock(mu);
        faults_t.permutation.clear();
      }
      auto held = std::move(session.held);
      session.held.clear();
      for (std::size_t i : order) {
        if (i < held.size()) send_frame_bytes(*link, held[i]);
      }
      return;
    }
    const bool twice = take(&TransportFaults::duplicate_frames);
    if (twice) send_frame_bytes(*link, data);
    send_frame_bytes(*link, std::move(data));
  }

  void send_event(SimSession& session, SSE event) {
    send_numbered(session, [&](std::uint64_t seq) {
      return ServerMsg(ServerMsg::Event{{seq, std::move(event)}});
    });
  }

  // Acks have no number and do not enter the history. The faults change the Ack before it is
  // encoded and recorded, so the recording shows what the client was really told.
  void send_ack(Link& link, nodra::Ack ack) {
    {
      std::lock_guard lock(mu);
      if (faults_t.withhold_acks) return;
    }
    if (take(&TransportFaults::acks_beyond_received)) ack.rx_contig += 1000;
    // Lists a number as missing that the same Ack counts as received: rx_contig 7 puts 7 at the
    // front. Zero is left out because nothing has been received then.
    if (take(&TransportFaults::acks_listing_received) && ack.rx_contig > 0) {
      ack.missing.insert(ack.missing.begin(), ack.rx_contig);
    }
    auto bytes = nodra::to_bytes(ServerFrame(ack), link.content_type);
    if (!bytes) return;
    if (options.record) {
      std::lock_guard lock(mu);
      if (record.acks_sent.size() < Recording::kListLimit)
        record.acks_sent.push_back(recorded(ack));
      cv.notify_all();
    }
    send_frame_bytes(link, std::move(*bytes));
  }

  // Goes straight to the outbox, without a number or a place in the history, so a resumed session
  // does not repeat it. handle() calls it after an answer.
  void send_garbage(Link& link) {
    if (take(&TransportFaults::garbage_binary)) {
      link.push(
          Outgoing{Outgoing::Kind::Binary, std::string("\xff\xfe\xfd garbage", 12), std::nullopt});
    }
    if (take(&TransportFaults::garbage_text)) {
      link.push(Outgoing{Outgoing::Kind::Text, "not a frame", std::nullopt});
    }
  }

  void start_session_on(SimSession& session, Link& link, bool resumed) {
    // A copy, so the lock is released before send_event(), which locks `mu` again further down.
    SessionScript sc;
    {
      std::lock_guard lock(mu);
      sc = script;
    }
    if (sc.log_before_schema) send_event(session, SSE::log("before the schema"));
    // Pushed on each connection, resumed or new, as plain text without a number. On a resumed one
    // it precedes the resent frames.
    link.push(Outgoing{Outgoing::Kind::Text, sc.schema_text ? *sc.schema_text : true_schema_text(),
                       std::nullopt});
    if (resumed) {
      // What the client has not acknowledged may have been lost with the last connection.
      auto ids = session.state.history_ids();
      if (ids && !ids->empty()) resend(session, link, *ids);
    }
  }

  void resend(SimSession& session, Link& link, const std::vector<std::uint64_t>& ids) {
    // The frames are marked with the ping that mark_round() is about to send. With pings_sent 0
    // that is ping 1, and they are not due again until its pong raises pongs_done to 1.
    auto frames = session.state.get_from_history_for_resend(ids, session.pings_sent + 1);
    if (frames) send_again(session, link, std::move(*frames), ids);
  }

  // What an Ack lists as missing goes out again, once per round trip.
  void resend_listed(SimSession& session, Link& link, const nodra::Ack& ack) {
    auto marked = session.state.note_peer_ack(ack, session.pongs_done);
    // Nothing newly due means no frames and, just as important, no ping: otherwise repeated Acks
    // would start needless round trips.
    if (!marked || *marked == 0) return;
    std::vector<std::uint64_t> ids;
    auto frames = session.state.take_resends(SIZE_MAX, session.pings_sent + 1, &ids);
    if (frames) send_again(session, link, std::move(*frames), ids);
  }

  // Sends frames from the history again and records their numbers.
  void send_again(SimSession& session, Link& link, std::vector<std::string> frames,
                  const std::vector<std::uint64_t>& ids) {
    // Frames first, ping second: its pong then tells that the client has read past them, so a
    // number still listed as missing afterwards needs another resend.
    for (auto& f : frames) send_frame_bytes(link, std::move(f));
    mark_round(session, link);
    if (!options.record) return;
    std::lock_guard lock(mu);
    if (record.resent.size() < Recording::kListLimit)
      record.resent.insert(record.resent.end(), ids.begin(), ids.end());
    cv.notify_all();
  }

  // A ping after a resend: its pong ends the round trip.
  void mark_round(SimSession& session, Link& link) {
    ++session.pings_sent;
    link.push(Outgoing{Outgoing::Kind::Ping, "rt", std::nullopt});
  }

  // Sends the scripted opening of a job: log events first, then exactly one outcome, which is an
  // error, silence, a delayed session id or an immediate one. An error takes precedence over the
  // session id settings.
  void on_job_request(const std::shared_ptr<SimSession>& session) {
    if (session->job_requested) return;
    session->job_requested = true;
    SessionScript sc;
    {
      std::lock_guard lock(mu);
      sc = script;
    }
    for (std::uint32_t i = 1; i <= sc.log_events; ++i) {
      send_event(*session, SSE::log("acquiring resources " + std::to_string(i) + "/" +
                                    std::to_string(sc.log_events)));
    }
    if (sc.error) {
      send_event(*session, SSE::error(*sc.error));
    } else if (sc.never_send_session_id) {
    } else if (sc.session_id_delay.count() > 0) {
      asio::co_spawn(ioc, delayed_session_id(session, sc.session_id_delay), asio::detached);
    } else {
      send_event(*session, SSE::session_id(session->uuid));
    }
  }

  // Holds the session and not the link, so the event goes out on whichever connection is current
  // when the delay ends, or just into the history if there is none.
  asio::awaitable<void> delayed_session_id(std::shared_ptr<SimSession> session,
                                           std::chrono::milliseconds delay) {
    asio::steady_timer timer(ioc, delay);
    co_await timer.async_wait(nothrow);
    send_event(*session, SSE::session_id(session->uuid));
  }

  // Returns a copy so that the callback runs without `mu` held; it may take long or call back into
  // the sim. Without a custom responder the built-in model answers.
  Responder current_responder() {
    std::lock_guard lock(mu);
    if (responder) return responder;
    return [this](const ostrelin_shared::requests::Request& r, bool stream) {
      return model.answer(r, stream);
    };
  }

  // Copies at most kAckRecordLimit missing numbers, which bounds the size of a recorded Ack.
  static nodra::Ack recorded(const nodra::Ack& ack) {
    nodra::Ack r{ack.rx_contig, {}};
    const auto n = std::min(ack.missing.size(), Recording::kAckRecordLimit);
    r.missing.assign(ack.missing.begin(), ack.missing.begin() + static_cast<std::ptrdiff_t>(n));
    return r;
  }

  void record_request(const Link& link, const SimSession& session, std::uint64_t seq, bool stream,
                      const ostrelin_shared::requests::Request& body) {
    if (!options.record) return;
    RequestRecord r{link.id, session.id, seq, stream, {}};
    (void)wire::write_json(r.json, body);
    std::lock_guard lock(mu);
    record.requests.push_back(std::move(r));
    cv.notify_all();
  }

  // Handles one delivered client message; false once the link is to be dropped.
  bool handle(const std::shared_ptr<SimSession>& session, Link& link, ClientMsg& m) {
    if (auto* req = m.get_if<ClientMsg::Request>()) {
      const std::uint64_t seq = req->seq;
      record_request(link, *session, seq, false, req->body);
      auto replies = current_responder()(req->body, false);
      // An empty answer list means the request stays unanswered. Of several replies only the first
      // is sent, since this is not a stream.
      if (replies.empty()) return true;
      std::uint64_t req_id = seq;
      // Request 5 is answered under id 1000005.
      if (take(&TransportFaults::unknown_req_ids)) req_id = seq + 1'000'000;
      send_numbered(*session, [&](std::uint64_t n) {
        return ServerMsg(
            ServerMsg::Response{{n, nodra::Response<WorkerReply>{replies[0], req_id}}});
      });
      send_garbage(link);
      return true;
    }
    if (auto* req = m.get_if<ClientMsg::StreamRequest>()) {
      const std::uint64_t seq = req->seq;
      record_request(link, *session, seq, true, req->body);
      auto items = current_responder()(req->body, true);
      using Item = nodra::StreamItem<WorkerReply>;
      // Once set, send_numbered() still numbers and stores the items but does not send them. With
      // three items and the drop fault, item 1 goes out while items 2, 3 and the Finish wait in
      // the history for the resume.
      bool dropping = false;
      auto send_item = [&](Item item) {
        send_numbered(
            *session,
            [&](std::uint64_t n) {
              return ServerMsg(
                  ServerMsg::StreamResponse{{n, nodra::StreamResponse<WorkerReply>{item, seq}}});
            },
            !dropping);
      };
      for (std::size_t i = 0; i < items.size(); ++i) {
        send_item(Item(std::in_place_index<0>, items[i]));
        // The rest of the stream is produced all the same, kept for the resumed session.
        if (i == 0 && take_drop(&TransportFaults::drop_during_stream, seq)) dropping = true;
      }
      // No items means no Finish either, so the stream stays open without an answer.
      if (items.empty()) return true;
      send_item(Item(std::in_place_index<1>, nodra::Finish{}));
      if (dropping) {
        // Queued behind the first item, so that item reaches the socket before the connection
        // goes.
        link.push(Outgoing{Outgoing::Kind::Drop, {}, std::nullopt});
        return false;
      }
      if (take(&TransportFaults::items_after_finish)) {
        // Repeats the last item under a new number, so the sequence is intact and only the
        // stream's own order is broken.
        send_item(Item(std::in_place_index<0>, items.back()));
      }
      send_garbage(link);
      return true;
    }
    if (auto* ev = m.get_if<ClientMsg::Event>()) {
      std::string json;
      (void)wire::write_json(json, ev->body);
      {
        std::lock_guard lock(mu);
        record.events.push_back(std::move(json));
        cv.notify_all();
      }
      // The event's content is recorded but not examined: the first event of a session, whatever
      // it says, starts the job.
      on_job_request(session);
      return true;
    }
    // Closed
    TransportFaults tf;
    {
      std::lock_guard lock(mu);
      ++record.closed_received;
      tf = faults_t;
      cv.notify_all();
    }
    // A Closed gets one of three answers: none, a WebSocket close frame with the scripted code, or
    // by default a numbered Closed. After the first and last the connection is left open for the
    // client to close.
    if (tf.never_answer_closed) return true;
    if (tf.close_frame_on_closed) {
      link.push(Outgoing{Outgoing::Kind::Close, {}, *tf.close_frame_on_closed});
      return true;
    }
    send_numbered(*session, [](std::uint64_t n) { return ServerMsg(ServerMsg::Closed{{n, {}}}); });
    std::lock_guard lock(mu);
    ++record.closed_sent;
    cv.notify_all();
    return true;
  }

  // One client message off the wire; false once the link is to be dropped.
  bool on_message(const std::shared_ptr<SimSession>& session, Link& link, std::string data,
                  bool text) {
    // A frame that does not decode costs the client its connection; the session survives and can
    // be resumed.
    auto frame = nodra::decode_client_message<Protocol>(data, text, link.content_type);
    if (!frame) {
      std::lock_guard lock(mu);
      ++record.frame_errors;
      cv.notify_all();
      return false;
    }
    // Acks carry no sequence number, so they are handled before the ordering below and are not
    // acknowledged themselves.
    if (const nodra::Ack* ack = frame->ack()) {
      if (options.record) {
        std::lock_guard lock(mu);
        if (record.acks_received.size() < Recording::kListLimit)
          record.acks_received.push_back(recorded(*ack));
        cv.notify_all();
      }
      resend_listed(*session, link, *ack);
      return true;
    }
    ClientMsg m = std::move(*frame->data());
    const std::uint64_t seq = m.seq();
    if (options.record) {
      std::lock_guard lock(mu);
      // Counts arrivals before faults and duplicate checks, so a request that was resent once
      // shows 2.
      ++record.receipts[session->id][seq];
    }
    const bool is_request = m.get_if<ClientMsg::Request>() != nullptr ||
                            m.get_if<ClientMsg::StreamRequest>() != nullptr;
    // Must come before process_recv_msg(): the session state then knows nothing of the number, and
    // the resent request is treated as new.
    if (is_request && take_drop(&TransportFaults::drop_before_answering, seq)) {
      return false;  // as if it never arrived: the client sends it again
    }
    // Read before the message is moved away. The request is handled and its answer queued, but no
    // Ack goes out for this arrival, and the connection drops after the answer.
    const bool drop_after = is_request && take_drop(&TransportFaults::drop_after_answering, seq);
    auto got = session->state.process_recv_msg(seq, std::move(m));
    if (!got) return false;
    // Nothing to deliver and nothing to acknowledge is counted as a dropped duplicate.
    if (got->deliver.empty() && !got->ack) {
      std::lock_guard lock(mu);
      ++record.duplicates_dropped;
      cv.notify_all();
    }
    if (got->ack && !drop_after) send_ack(link, *got->ack);
    for (auto& delivered : got->deliver) {
      if (!handle(session, link, delivered)) return false;
    }
    if (drop_after) {
      link.push(Outgoing{Outgoing::Kind::Drop, {}, std::nullopt});
      return false;
    }
    return true;
  }

  template <class WS>
  asio::awaitable<void> worker_reader(WS& ws, std::shared_ptr<Link> link,
                                      std::shared_ptr<SimSession> session) {
    // A silent link reads nothing, so the client's messages stay unanswered until the writer or a
    // drop ends the link.
    if (link->silent) {
      co_await link->idle.async_wait(nothrow);
      co_return;
    }
    ws.next_layer().on_read_wait([link] {
      // Runs when the reader has used up its bytes and turns to the socket. The exchange wakes the
      // writer once per run, and not at all when no message was handled.
      if (!std::exchange(link->reading, false)) return;
      link->signal.cancel();  // the writer sends what the run queued
    });
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, nothrow);
      (void)n;
      if (ec || link->ended) break;
      // Set before the message is handled, so the answers it queues do not wake the writer one by
      // one.
      link->reading = true;
      if (!on_message(session, *link, beast::buffers_to_string(buffer.data()), ws.got_text())) {
        // Let what is queued go out first; the writer drops the connection after it.
        link->reading = false;
        link->push(Outgoing{Outgoing::Kind::Drop, {}, std::nullopt});
        // Waits until the writer has reached the Drop and ended the link. Calling end() at once
        // would make the writer leave its loop with the queue unsent.
        co_await link->idle.async_wait(nothrow);
        break;
      }
    }
    ws.next_layer().on_read_wait(nullptr);
    link->end();
  }

  // Frames are queued and go out in one socket write when the outbox is empty and the reader
  // has used up what the socket brought; pings and closes go through the WebSocket layer,
  // after what is queued.
  template <class WS>
  asio::awaitable<void> worker_writer(WS& ws, std::shared_ptr<Link> link) {
    auto& out = ws.next_layer();
    for (;;) {
      // Rechecks after each wake, since a cancelled timer only says that something changed.
      // Between this test and the start of the wait the io thread is not given up, so a push
      // cannot slip in unnoticed.
      while ((link->outbox.empty() || link->silent) && !link->ended) {
        // While the reader is still in its run, flushing waits, so the answers to several requests
        // share one write.
        if (!link->reading) out.send_queued();
        co_await link->signal.async_wait(nothrow);
      }
      if (link->ended) break;
      Outgoing item = std::move(link->outbox.front());
      link->outbox.pop_front();
      error_code ec;
      if (item.kind == Outgoing::Kind::Drop) {
        // What was queued before the drop goes out first.
        out.send_queued();
        // Resumes once the queued bytes have been flushed; closing the socket earlier would cut
        // them off.
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&out](auto handler) { out.after_flush(std::move(handler)); }, asio::use_awaitable);
        beast::get_lowest_layer(ws).socket().close(ec);
        break;
      }
      if (item.kind == Outgoing::Kind::Ping) {
        std::tie(ec) = co_await ws.async_ping(
            websocket::ping_data(item.data.data(), item.data.size()), nothrow);
        if (ec) break;
        continue;
      }
      if (item.kind == Outgoing::Kind::Close) {
        websocket::close_reason reason;
        if (item.close_code) reason.code = *item.close_code;
        std::tie(ec) = co_await ws.async_close(reason, nothrow);
        break;
      }
      if (out.queue_message(item.data, item.kind == Outgoing::Kind::Text, std::nullopt)) break;
    }
    // However the loop ended, the socket is closed so that a pending read fails, and the link is
    // ended so that a waiting reader wakes. Without both, run_worker() could wait for ever.
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    link->end();
  }

  template <class WS>
  asio::awaitable<void> run_worker(WS& ws, std::shared_ptr<Link> link,
                                   std::shared_ptr<SimSession> session, bool resumed) {
    using namespace asio::experimental::awaitable_operators;
    {
      std::lock_guard lock(mu);
      // Fixed for the life of the link: later changes of the fault affect new connections only.
      link->silent = faults_t.silent;
    }
    // A session has one current connection. When the client returns before the old one is gone,
    // the old link sends what it has queued and is dropped, and new messages go to the new link.
    if (auto old = session->link.lock(); old && old.get() != link.get()) {
      old->push(Outgoing{Outgoing::Kind::Drop, {}, std::nullopt});
    }
    session->link = link;
    // Frames held for a permutation on the old connection are given up here; they are in the
    // history, so the resend of a resumed session covers them.
    session->held.clear();
    // Runs before the reader and writer start, so the schema and resent frames are queued ahead of
    // answers to new requests.
    if (!link->silent) start_session_on(*session, *link, resumed);
    // Waits for both halves, because both refer to `ws`, which lives in the caller's frame. Each
    // ends the link as it returns, which brings the other to its end.
    co_await (worker_reader(ws, link, session) && worker_writer(ws, link));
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
    // Capturing by reference works because the caller blocks until `fn` has run; its exceptions
    // are rethrown there. Called on the io thread itself, it would wait for ever.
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
  std::map<std::string, std::shared_ptr<SimSession>> sessions;
  std::string schema_text_cache;
  FakeModel model;

  // fixed once listening
  std::uint16_t plain_port = 0, secure_port = 0;

  // Guards the members from here to next_connection. The condition variable tells wait_for() that
  // the recording has changed.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Recording record;
  HandshakeFaults faults;
  SessionScript script;
  TransportFaults faults_t;
  Responder responder;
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
  // Comes after the TLS context, whose presence decides whether the second listener opens, and
  // before the io thread exists. A port that cannot be bound therefore throws from the
  // constructor, and the real ports are known when it returns.
  impl_->open_listeners();
  impl_->thread = std::thread([impl = impl_.get()] {
    // Keeps run() going when nothing is pending, as after stop_listening(); otherwise the thread
    // would end and run_on_io() would hang.
    auto work = asio::make_work_guard(impl->ioc);
    impl->ioc.run();
  });
}

WorkerSim::~WorkerSim() {
  // Sockets are closed on the io thread, which owns them. Then the context is stopped, because the
  // work guard would keep run() and so the join waiting.
  impl_->run_on_io([impl = impl_.get()] {
    impl->close_listeners();
    impl->drop_all();
  });
  impl_->ioc.stop();
  impl_->thread.join();
  // Connection handles hold timers of the io_context: release them while it still exists.
  impl_->live.clear();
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
  // A new setting starts its refuse_times count from zero.
  impl_->refused = 0;
}

void WorkerSim::set_session_script(SessionScript script) {
  std::lock_guard lock(impl_->mu);
  // The script is read when a connection starts its session and again at the job request, so a
  // change affects those later moments and not events already queued.
  impl_->script = std::move(script);
}

void WorkerSim::set_transport_faults(TransportFaults faults) {
  std::lock_guard lock(impl_->mu);
  // Replaces the whole set: shots left over from the previous faults are gone.
  impl_->faults_t = std::move(faults);
}

void WorkerSim::set_responder(Responder responder) {
  std::lock_guard lock(impl_->mu);
  // An empty responder brings back the built-in model. A request being answered finishes with the
  // copy it took.
  impl_->responder = std::move(responder);
}

// Also drops the open connections. The sessions stay, so clients can resume them after
// start_listening().
void WorkerSim::stop_listening() {
  impl_->run_on_io([impl = impl_.get()] {
    impl->close_listeners();
    impl->drop_all();
  });
}

void WorkerSim::start_listening() {
  impl_->run_on_io([impl = impl_.get()] {
    // Does nothing while already listening, so repeated calls are harmless.
    if (!impl->plain) impl->open_listeners();
  });
}

void WorkerSim::drop_connections() {
  // Returns when the sockets are closed, but the coroutines may still be unwinding, so
  // open_connections can lag; use wait_for() to see it fall.
  impl_->run_on_io([impl = impl_.get()] { impl->drop_all(); });
}

Recording WorkerSim::snapshot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->record;
}

bool WorkerSim::wait_for(const std::function<bool(const Recording&)>& predicate,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The predicate runs with `mu` held, so it must not call snapshot() or the setters, which would
  // lock it again. It is tested at once and after each notification; at the timeout the result is
  // its final value.
  return impl_->cv.wait_for(lock, timeout, [&] { return predicate(impl_->record); });
}

}  // namespace worker_sim
