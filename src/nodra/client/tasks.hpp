// The two tasks of one connection. The read task receives every message, watches the server's
// liveness, decodes frames, acknowledges and orders numbered messages and hands replies, stream
// items and events to the waiting callers. The write task is the connection's only writer: it
// pings, numbers, records and sends what callers queued, registers reply slots, sends
// acknowledgements and resends from the history. Each ends with an outcome, signals its end on
// the connection's RWCancellation and stops when the connection's token is cancelled. Both run
// on runtime threads, each on its own strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "nodra/client/client_state.hpp"
#include "nodra/client/error.hpp"
#include "nodra/client/websocket.hpp"
#include "nodra/frames.hpp"
#include "rt/cancellation.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "shared_tracing/event.hpp"

namespace nodra::client {

inline constexpr std::string_view kTarget = "nodra::client";
// The read task's abnormal end when a sequence number has stayed missing too long.
inline constexpr std::string_view kSanityFailure =
    "Something is going really wrong, unable to retrieve some mising msg";

namespace detail {
inline void log(shared_tracing::Level level, std::string_view message) {
  shared_tracing::event(level, kTarget, message);
}
template <class... A>
void logf(shared_tracing::Level level, fmt::format_string<A...> f, A&&... args) {
  if (!shared_tracing::enabled(level, kTarget)) return;
  shared_tracing::event(level, kTarget, fmt::format(f, std::forward<A>(args)...));
}
// The debug form of a ping or pong payload: the bytes as a list of numbers.
std::string payload_debug(std::string_view payload);
}  // namespace detail

// The stop-and-signal set of one connection: its own token, and one end signal per task.
struct RWCancellation {
  rt::CancellationToken token;
  rt::Latch read_done;
  rt::Latch write_done;

  void cancel() { token.cancel(); }
  void notify_read_done() { read_done.set(); }
  void notify_write_done() { write_done.set(); }
};

// Sends one Ping with the payload "ping".
inline asio::awaitable<WsStatus> ping(WebSocket& ws) {
  return ws.ping("ping");
}

namespace detail {

template <Protocol P>
struct ReadLoop {
  std::shared_ptr<WebSocket> ws;
  std::shared_ptr<ClientState<P>> state;
  rt::CancellationToken token;
  ContentType content_type;
  std::chrono::steady_clock::duration silence;
  bool sanity_failed = false;

  using Server = ServerMessage<P>;
  using L = shared_tracing::Level;

  // Hands one message to its caller. Returns the number of a reply nobody waits for (the
  // batch goes on; the task ends after it), or ends the batch on the server's Closed.
  struct Delivery {
    std::optional<std::uint64_t> unknown_id;
    bool closed = false;
  };

  Delivery deliver(Server m) {
    auto& rh = state->response_handler;
    Delivery d;
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, typename Server::Response>) {
            const auto id = v.body.req_id;
            std::optional<rt::OneshotSender<typename P::RespType>> slot;
            {
              std::lock_guard lock(rh.replies_mu);
              if (auto it = rh.replies.find(id); it != rh.replies.end()) {
                slot.emplace(std::move(it->second));
                rh.replies.erase(it);
              }
            }
            if (!slot) {
              d.unknown_id = id;
            } else if (!slot->send(std::move(v.body.resp))) {
              logf(L::trace,
                   "Unable to send back response to the caller for id={}. Channel dropped", id);
            }
          } else if constexpr (std::is_same_v<V, typename Server::StreamResponse>) {
            const auto id = v.body.req_id;
            if (v.body.item.is_finish()) {
              std::optional<rt::Sender<typename P::StreamItemType>> gone;
              {
                std::unique_lock lock(rh.streams_mu);
                if (auto it = rh.streams.find(id); it != rh.streams.end()) {
                  gone.emplace(std::move(it->second));
                  rh.streams.erase(it);
                }
              }
              if (!gone) d.unknown_id = id;
              // Dropping the sender ends the caller's stream.
            } else {
              std::shared_lock lock(rh.streams_mu);
              auto it = rh.streams.find(id);
              if (it == rh.streams.end()) {
                d.unknown_id = id;
              } else {
                auto& item = std::get<0>(v.body.item.value);
                if (!it->second.send(std::move(item)))
                  logf(L::trace,
                       "Unable to send back response to the caller for id={}. Channel dropped", id);
              }
            }
          } else if constexpr (std::is_same_v<V, typename Server::Event>) {
            (void)state->event_tx.send(MessageOrRaw<P>{std::move(v.body)});
          } else if constexpr (std::is_same_v<V, typename Server::Raw>) {
            (void)state->event_tx.send(MessageOrRaw<P>{std::move(v.text)});
          } else {
            state->server_closed.notify_one();
            d.closed = true;
          }
        },
        m.value);
    return d;
  }

  // One decoded frame; nothing to say to go on, else the task's outcome.
  std::optional<Outcome> on_frame(Frame<Server> frame, bool was_text) {
    if (const Ack* ack = frame.ack()) {
      auto resend = state->state.process_peer_ack(*ack);
      if (!resend) return Outcome{Error(resend.error())};
      if (!resend->empty() && !state->writer_tx.send(WriterMsg<P>{Resend{std::move(*resend)}}))
        return Outcome{Error(error::WriterReceiverClosed{})};
      return std::nullopt;
    }
    Server& m = *frame.data();
    if (m.index() == 3) {  // Raw: never ordered nor acknowledged
      deliver(std::move(m));
      return std::nullopt;
    }
    const std::uint64_t seq = *m.seq();
    auto received = state->state.process_recv_msg(seq, std::move(m));
    if (!received) {
      return std::visit(
          [&](const auto& e) -> std::optional<Outcome> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, LockError>) {
              return Outcome{Error(e)};
            } else {
              using K = SerializationDeserializationError::Kind;
              const auto kind =
                  was_text || content_type == ContentType::Json ? K::JsonError : K::CompactError;
              return Outcome{Error(SerializationDeserializationError{kind, e.text()})};
            }
          },
          received.error().error);
    }
    if (received->ack && !state->writer_tx.send(WriterMsg<P>{std::move(*received->ack)}))
      return Outcome{Error(error::WriterReceiverClosed{})};
    std::optional<std::uint64_t> unknown;
    for (auto& msg : received->deliver) {
      auto d = deliver(std::move(msg));
      if (d.unknown_id && !unknown) unknown = d.unknown_id;
      if (d.closed) {
        if (unknown) break;
        return Outcome::ok();
      }
    }
    // Every other message of the batch was delivered: their callers must not wait forever.
    if (unknown) return Outcome{Error(error::CriticalMissingResponseReceiver{*unknown})};
    return std::nullopt;
  }

  asio::awaitable<Outcome> run() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      const auto deadline = rt::deadline_after(silence);
      // Losing this race ends the task either way, so a message read meanwhile is not missed:
      // it was never acknowledged and the server sends it again.
      auto r = co_await (rt::with_deadline(ws->read(), deadline) || token.cancelled());
      if (r.index() == 1) {
        log(L::info, "read task gt cancelled");
        co_return Outcome::ok();
      }
      auto& got = std::get<0>(r);
      if (!got) co_return Outcome{Error(error::HeartbeatLoss{})};
      if (!*got) {
        if (got->error().kind() == WsError::Kind::Cancelled && token.is_cancelled()) {
          log(L::info, "read task gt cancelled");
          co_return Outcome::ok();
        }
        co_return Outcome{Error(error::WebSocketError{std::move(got->error())})};
      }
      WsMessage& msg = **got;
      switch (msg.kind) {
        case WsMessage::Kind::Ended:
          log(L::info, "stream ended");
          co_return Outcome::ok();
        case WsMessage::Kind::Ping:
        case WsMessage::Kind::Pong: {
          auto ok = state->state.sanity_check();
          if (!ok) co_return Outcome{Error(ok.error())};
          if (!*ok) {
            sanity_failed = true;
            co_return Outcome::ok();
          }
          logf(L::trace, "{} received with value {}",
               msg.kind == WsMessage::Kind::Ping ? "ping" : "pong", payload_debug(msg.data));
          break;
        }
        case WsMessage::Kind::Close:
          if (msg.close_code) {
            logf(L::info, "close received with code {} and reason `{}`. Dropping connection",
                 *msg.close_code, msg.data);
          } else {
            log(L::info, "somehow sent close message without CloseFrame. Dropping connection");
          }
          co_return Outcome::ok();
        case WsMessage::Kind::Text:
        case WsMessage::Kind::Binary: {
          const bool is_text = msg.kind == WsMessage::Kind::Text;
          auto frame = decode_server_message<P>(msg.data, is_text, content_type);
          if (!frame) co_return Outcome{Error(std::move(frame.error()))};
          if (auto end = on_frame(std::move(*frame), is_text)) co_return std::move(*end);
          break;
        }
      }
    }
  }
};

}  // namespace detail

// The read task. Ends abnormally (throws) after signalling when the delivery state's sanity
// check fails.
template <Protocol P>
asio::awaitable<Outcome> read(std::shared_ptr<WebSocket> ws, std::shared_ptr<ClientState<P>> state,
                              rt::CancellationToken token, RWCancellation rw,
                              ContentType content_type,
                              std::chrono::steady_clock::duration silence) {
  detail::ReadLoop<P> loop{std::move(ws), std::move(state), std::move(token), content_type,
                           silence};
  Outcome out = co_await loop.run();
  const bool sanity_failed = loop.sanity_failed;
  loop.ws.reset();
  loop.state.reset();
  rw.notify_read_done();
  if (sanity_failed) throw std::runtime_error(std::string(kSanityFailure));
  co_return out;
}

namespace detail {

template <Protocol P>
struct WriteLoop {
  std::shared_ptr<WebSocket> ws;
  std::shared_ptr<ClientState<P>> state;
  rt::CancellationToken token;
  rt::Interval timer;
  ContentType content_type;

  using Client = ClientMessage<P>;
  using L = shared_tracing::Level;

  asio::awaitable<std::optional<Outcome>> send_bytes(std::string bytes) {
    auto st = co_await ws->write_binary(std::move(bytes));
    if (!st) co_return Outcome{Error(error::WebSocketError{std::move(st.error())})};
    co_return std::nullopt;
  }

  // Numbers, records and sends one message; the outcome when the task must end.
  asio::awaitable<std::optional<Outcome>> on_msg(Msg<P> m) {
    const std::uint64_t n = state->seq.fetch_add(1, std::memory_order_relaxed);
    auto& rh = state->response_handler;
    std::optional<Client> message;
    bool double_registration = false;
    bool is_close = false;
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Ask<P>>) {
            std::optional<rt::OneshotSender<typename P::RespType>> earlier;
            {
              std::lock_guard lock(rh.replies_mu);
              auto [it, inserted] = rh.replies.try_emplace(n, std::move(v.reply));
              if (!inserted) {
                earlier.emplace(std::move(it->second));
                it->second = std::move(v.reply);
                double_registration = true;
              }
            }
            message.emplace(typename Client::Request{{n, std::move(v.body)}});
          } else if constexpr (std::is_same_v<V, AskStream<P>>) {
            std::optional<rt::Sender<typename P::StreamItemType>> earlier;
            {
              std::unique_lock lock(rh.streams_mu);
              auto [it, inserted] = rh.streams.try_emplace(n, std::move(v.items));
              if (!inserted) {
                earlier.emplace(std::move(it->second));
                it->second = std::move(v.items);
                double_registration = true;
              }
            }
            message.emplace(typename Client::StreamRequest{{n, std::move(v.body)}});
          } else if constexpr (std::is_same_v<V, EventMsg<P>>) {
            message.emplace(typename Client::Event{{n, std::move(v.event)}});
          } else {
            log(L::info, "sending final close message");
            message.emplace(typename Client::Closed{{n, {}}});
            is_close = true;
          }
        },
        m.value);
    if (double_registration) co_return Outcome{Error(error::CriticalDoubleRegistrationError{n})};
    auto bytes = to_bytes(Frame<Client>(std::move(*message)), content_type);
    if (!bytes) co_return Outcome{Error(std::move(bytes.error()))};
    if (auto st = state->state.insert_in_history(n, *bytes); !st)
      co_return Outcome{Error(st.error())};
    if (auto end = co_await send_bytes(std::move(*bytes))) co_return end;
    if (is_close) co_return Outcome::ok();
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Outcome>> on_item(WriterMsg<P> item) {
    if (auto* m = std::get_if<Msg<P>>(&item.value)) co_return co_await on_msg(std::move(*m));
    if (auto* ack = std::get_if<Ack>(&item.value)) {
      auto bytes = to_bytes(Frame<Client>(std::move(*ack)), content_type);
      if (!bytes) co_return Outcome{Error(std::move(bytes.error()))};
      co_return co_await send_bytes(std::move(*bytes));
    }
    auto& resend = std::get<Resend>(item.value);
    auto frames = state->state.get_from_history(resend.seqs);
    if (!frames) co_return Outcome{Error(frames.error())};
    for (auto& f : *frames)
      if (auto end = co_await send_bytes(std::move(f))) co_return end;
    co_return std::nullopt;
  }

  asio::awaitable<Outcome> run() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      // Only waits that take nothing are raced; the winner takes its tick or item afterwards.
      auto r = co_await (timer.due() || token.cancelled() || state->writer_rx.ready());
      if (r.index() == 0) {
        timer.consume();
        if (auto st = co_await ping(*ws); !st) {
          logf(L::error,
               "Unable to send ping (server might have dropped). Dropping the connection. "
               "Error: {}",
               st.error().debug());
          co_return Outcome::ok();
        }
      } else if (r.index() == 1) {
        log(L::info, "write task got cancelled");
        co_return Outcome::ok();
      } else {
        auto item = state->writer_rx.try_recv();
        if (!item) co_return Outcome::ok();  // every sender gone
        if (auto end = co_await on_item(std::move(*item))) co_return std::move(*end);
      }
    }
  }
};

}  // namespace detail

// The write task. Holds the writer channel's receiver for its whole life.
template <Protocol P>
asio::awaitable<Outcome> write(std::shared_ptr<WebSocket> ws, std::shared_ptr<ClientState<P>> state,
                               rt::CancellationToken token, RWCancellation rw, rt::Interval timer,
                               ContentType content_type) {
  // The previous write task released the hold before it signalled its end, and a new one is
  // started only after that signal.
  if (!state->try_hold_writer()) throw std::logic_error("writer channel held by another task");
  detail::WriteLoop<P> loop{std::move(ws), state, std::move(token), timer, content_type};
  Outcome out = co_await loop.run();
  loop.ws.reset();
  loop.state.reset();
  state->release_writer();
  state.reset();
  rw.notify_write_done();
  co_return out;
}

}  // namespace nodra::client
