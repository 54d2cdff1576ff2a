// The two tasks of one connection. The read task receives every message, watches the server's
// liveness, decodes frames, acknowledges and orders numbered messages and hands replies, stream
// items and events to the waiting callers. The write task is the connection's only writer: it
// pings, numbers, records and sends what callers queued, registers reply slots, sends
// acknowledgements and resends from the history. Each ends with an outcome and signals its end
// on the connection's RWCancellation.
//
// Scheduling: the socket, both tasks, the ping schedule and the connection's timers all run on
// the socket's strand, so nothing here crosses executors and no operation is raced. The write
// task sleeps on one long-lived timer (due at the next ping) that wakers cancel; the connection
// is stopped by dropping its socket, through the one cancellation of its token. Acks are a flag
// (the Ack is built from the receive order when it is written) and resends are marks in the
// history, so nothing the server sends grows the writer queue. The write task only queues
// frames, and hands them to the socket in one write when it is about to wait; it waits only
// for a ping, or when the bytes not yet written pass a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "nodra/client/client_state.hpp"
#include "nodra/client/error.hpp"
#include "nodra/client/websocket.hpp"
#include "nodra/frames.hpp"
#include "rt/cancellation.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/wake_batch.hpp"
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

// Memory for the handlers that wake a connection from other threads: a few blocks used over
// and over, so a wake-up allocates nothing; more at once than there are blocks use the heap.
class WakeMemory {
 public:
  void* allocate(std::size_t n) {
    if (n <= kBlockSize) {
      for (auto& b : blocks_) {
        bool expected = false;
        if (b.used.compare_exchange_strong(expected, true, std::memory_order_acquire))
          return b.bytes;
      }
    }
    return ::operator new(n);
  }
  void deallocate(void* p) {
    for (auto& b : blocks_) {
      if (p == b.bytes) {
        b.used.store(false, std::memory_order_release);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kBlockSize = 256;
  struct Block {
    alignas(std::max_align_t) unsigned char bytes[kBlockSize];
    std::atomic<bool> used{false};
  };
  Block blocks_[4];
};

// The allocator of those handlers; it keeps the memory alive as long as a handler needs it.
template <class T>
struct WakeAllocator {
  using value_type = T;
  explicit WakeAllocator(std::shared_ptr<WakeMemory> m) : memory(std::move(m)) {}
  template <class U>
  WakeAllocator(const WakeAllocator<U>& o) noexcept : memory(o.memory) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { memory->deallocate(p); }
  template <class U>
  bool operator==(const WakeAllocator<U>& o) const noexcept {
    return memory == o.memory;
  }
  std::shared_ptr<WakeMemory> memory;
};

// Sends one Ping with the payload "ping".
inline asio::awaitable<WsStatus> ping(WebSocket& ws) {
  return ws.ping_direct("ping");
}

// Periods of one connection.
struct ConnectionTiming {
  std::chrono::steady_clock::duration ping;     // between pings; the first goes out at once
  std::chrono::steady_clock::duration silence;  // no message at all for this long: HeartbeatLoss
  std::chrono::steady_clock::duration check;    // between checks of the missing numbers' age
};

// One established connection and its two tasks. `start` begins both on the socket's strand;
// `ended` is set as soon as either task ends on its own (`first_end` then tells which and how).
// Cancelling the RWCancellation's token stops what is still running; each task then signals its
// end on `read_done` / `write_done`.
template <Protocol P>
class Connection final : public rt::Waker, public std::enable_shared_from_this<Connection<P>> {
 public:
  enum class Side : std::uint8_t { Read, Write };
  struct End {
    Side side = Side::Read;
    rt::Joined<Outcome> joined;
  };

  Connection(std::shared_ptr<WebSocket> ws, std::shared_ptr<ClientState<P>> state,
             RWCancellation rw, ContentType content_type, ConnectionTiming timing)
      : ws_(std::move(ws)),
        strand_(ws_->strand()),
        state_(std::move(state)),
        rw_(std::move(rw)),
        content_type_(content_type),
        timing_(timing),
        wake_timer_(strand_),
        ping_timer_(strand_),
        silence_timer_(strand_),
        check_timer_(strand_) {}

  static std::shared_ptr<Connection> start(std::shared_ptr<WebSocket> ws,
                                           std::shared_ptr<ClientState<P>> state, RWCancellation rw,
                                           ContentType content_type, ConnectionTiming timing) {
    auto c = std::make_shared<Connection>(std::move(ws), std::move(state), std::move(rw),
                                          content_type, timing);
    asio::post(c->strand_, [c] { c->begin(); });
    return c;
  }

  rt::Latch& ended() { return ended_; }
  // Which task ended first and how; valid once `ended` is set.
  const End& first_end() const { return *first_end_; }

  // A value arrived on the writer channel (any thread).
  void wake() override {
    asio::post(strand_, asio::bind_allocator(WakeAllocator<void>(wake_memory_),
                                             [self = this->shared_from_this()] { self->kick(); }));
  }

 private:
  using Server = ServerMessage<P>;
  using Client = OutgoingClientMessage<P>;
  using L = shared_tracing::Level;
  using clock = std::chrono::steady_clock;

  static constexpr std::size_t kResendBatch = 64;
  // Frames queued for the socket before the write task lets other work on the strand run.
  static constexpr std::size_t kBurst = 128;
  // Bytes waiting for the socket beyond which the task waits for them to be written.
  static constexpr std::size_t kBacklog = 256u << 10;
  static constexpr std::size_t kKeepBuffer = 1u << 20;

  void begin() {
    auto self = this->shared_from_this();
    last_rx_ = clock::now();
    ws_->set_control_handler(
        [this](WsMessage::Kind kind, std::string_view payload) { on_control(kind, payload); });
    ws_->set_read_wait_handler([this] { read_used_up(); });
    rw_.token.on_cancel([weak = this->weak_from_this()] {
      if (auto c = weak.lock()) asio::post(c->strand_, [c] { c->stop(); });
    });
    asio::co_spawn(strand_, read_task(self), [self](std::exception_ptr e) {
      if (e) self->end_read(rt::Joined<Outcome>{rt::JoinError{rt::detail::describe_exception(e)}});
      self->ws_->set_control_handler(nullptr);
      self->ws_->set_read_wait_handler(nullptr);
      self->wake_batch_.release();
      self->rw_.notify_read_done();
    });
    asio::co_spawn(strand_, write_task(self), [self](std::exception_ptr e) {
      if (e) self->end_write(rt::JoinError{rt::detail::describe_exception(e)});
      self->state_->writer_rx.disarm();
      if (self->holds_writer_) self->state_->release_writer();
      self->rw_.notify_write_done();
    });
    arm_silence();
    arm_check();
  }

  // The connection's one stop: the socket goes, every pending operation and timer completes.
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    ws_->drop_direct();
    wake_timer_.cancel();
    ping_timer_.cancel();
    silence_timer_.cancel();
    check_timer_.cancel();
  }

  void record(Side side, rt::Joined<Outcome> joined) {
    if (first_end_) return;
    first_end_.emplace(End{side, std::move(joined)});
    ended_.set();
  }
  void end_read(rt::Joined<Outcome> j) {
    if (read_over_) return;
    read_over_ = true;
    silence_timer_.cancel();
    check_timer_.cancel();
    if (!stopping_) record(Side::Read, std::move(j));
  }
  void end_read(Outcome o) { end_read(rt::Joined<Outcome>{std::move(o)}); }
  void end_write(rt::Joined<Outcome> j) {
    if (write_over_) return;
    write_over_ = true;
    if (!stopping_) record(Side::Write, std::move(j));
  }
  void end_write(Outcome o) { end_write(rt::Joined<Outcome>{std::move(o)}); }
  void end_write(rt::JoinError e) { end_write(rt::Joined<Outcome>{std::move(e)}); }

  // Wakes the write task if it sleeps.
  void kick() {
    if (writer_sleeping_) wake_timer_.cancel();
  }

  // The reader has handed over everything the last socket read brought: the callers it
  // completed are woken once for the whole run, and one Ack answers every message in it.
  void read_used_up() {
    wake_batch_.release();
    if (std::exchange(ack_owed_, false)) kick();
  }

  // --- liveness ----------------------------------------------------------------------------

  void arm_silence() {
    if (stopping_ || read_over_) return;
    const auto deadline = last_rx_ >= clock::time_point::max() - timing_.silence
                              ? clock::time_point::max()
                              : last_rx_ + timing_.silence;
    silence_timer_.expires_at(deadline);
    silence_timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code&) {
      if (self->stopping_ || self->read_over_) return;
      if (clock::now() - self->last_rx_ >= self->timing_.silence) {
        self->end_read(Outcome{Error(error::HeartbeatLoss{})});
        return;
      }
      self->arm_silence();
    });
  }

  void arm_check() {
    if (stopping_ || read_over_) return;
    check_timer_.expires_after(timing_.check);
    check_timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code&) {
      if (self->stopping_ || self->read_over_) return;
      if (self->check_missing()) self->arm_check();
    });
  }

  // The missing numbers' age; false when the read task has ended over it.
  bool check_missing() {
    auto ok = state_->state.sanity_check();
    if (!ok) {
      end_read(Outcome{Error(ok.error())});
      return false;
    }
    if (!*ok) {
      end_read(rt::Joined<Outcome>{rt::JoinError{std::string(kSanityFailure)}});
      return false;
    }
    return true;
  }

  void on_control(WsMessage::Kind kind, std::string_view payload) {
    if (stopping_ || read_over_) return;
    last_rx_ = clock::now();
    if (kind == WsMessage::Kind::Pong) {
      // A pong answers the oldest ping without one: that ping's round trip is done.
      const auto sent = state_->rounds_sent.load(std::memory_order_relaxed);
      if (state_->rounds_done.load(std::memory_order_relaxed) < sent)
        state_->rounds_done.fetch_add(1, std::memory_order_relaxed);
    }
    if (!check_missing()) return;
    detail::logf(L::trace, "{} received with value {}",
                 kind == WsMessage::Kind::Ping ? "ping" : "pong", detail::payload_debug(payload));
  }

  // --- read task ---------------------------------------------------------------------------

  // Hands one message to its caller. Returns the number of a reply nobody waits for (the
  // batch goes on; the task ends after it), or ends the batch on the server's Closed.
  struct Delivery {
    std::optional<std::uint64_t> unknown_id;
    bool closed = false;
  };

  Delivery deliver(Server m) {
    auto& rh = state_->response_handler;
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
              detail::logf(L::trace,
                           "Unable to send back response to the caller for id={}. Channel dropped",
                           id);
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
                  detail::logf(
                      L::trace,
                      "Unable to send back response to the caller for id={}. Channel dropped", id);
              }
            }
          } else if constexpr (std::is_same_v<V, typename Server::Event>) {
            (void)state_->event_tx.send(MessageOrRaw<P>{std::move(v.body)});
          } else if constexpr (std::is_same_v<V, typename Server::Raw>) {
            (void)state_->event_tx.send(MessageOrRaw<P>{std::move(v.text)});
          } else {
            state_->server_closed.notify_one();
            d.closed = true;
          }
        },
        m.value);
    return d;
  }

  // One decoded frame; nothing to go on, else the read task's outcome.
  std::optional<Outcome> on_frame(Frame<Server> frame, bool was_text) {
    if (const Ack* ack = frame.ack()) {
      auto marked =
          state_->state.note_peer_ack(*ack, state_->rounds_done.load(std::memory_order_relaxed));
      if (!marked) return Outcome{Error(marked.error())};
      if (*marked) kick();
      return std::nullopt;
    }
    Server& m = *frame.data();
    if (m.index() == 3) {  // Raw: never ordered nor acknowledged
      deliver(std::move(m));
      return std::nullopt;
    }
    const std::uint64_t seq = *m.seq();
    delivering_.clear();
    auto ack_due = state_->state.order_recv_msg(seq, std::move(m), delivering_);
    if (!ack_due) {
      return std::visit(
          [&](const auto& e) -> std::optional<Outcome> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, LockError>) {
              return Outcome{Error(e)};
            } else {
              using K = SerializationDeserializationError::Kind;
              const auto kind =
                  was_text || content_type_ == ContentType::Json ? K::JsonError : K::CompactError;
              return Outcome{Error(SerializationDeserializationError{kind, e.text()})};
            }
          },
          ack_due.error().error);
    }
    if (*ack_due) {
      // One Ack at most waits; it carries the receive order of the moment it is written, and
      // the write task is woken for it once the reader has used up what the socket brought.
      state_->ack_due.store(true, std::memory_order_relaxed);
      ack_owed_ = true;
    }
    std::optional<std::uint64_t> unknown;
    for (auto& msg : delivering_) {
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

  asio::awaitable<void> read_task(std::shared_ptr<Connection> /*keeps this alive*/) {
    for (;;) {
      auto got = co_await ws_->read_direct(rx_);
      if (stopping_ || read_over_) break;
      last_rx_ = clock::now();
      if (!got) {
        end_read(Outcome{Error(error::WebSocketError{std::move(got.error())})});
        break;
      }
      const WsMessage& msg = *got;
      if (msg.kind == WsMessage::Kind::Close) {
        if (msg.close_code) {
          detail::logf(L::info, "close received with code {} and reason `{}`. Dropping connection",
                       *msg.close_code, msg.data);
        } else {
          detail::log(L::info,
                      "somehow sent close message without CloseFrame. Dropping connection");
        }
        end_read(Outcome::ok());
        break;
      }
      if (msg.kind == WsMessage::Kind::Ended) {
        detail::log(L::info, "stream ended");
        end_read(Outcome::ok());
        break;
      }
      const bool is_text = msg.kind == WsMessage::Kind::Text;
      const std::string_view data(static_cast<const char*>(rx_.data().data()), rx_.size());
      auto frame = decode_server_message<P>(data, is_text, content_type_);
      const std::size_t size = rx_.size();
      rx_.consume(size);
      if (size > kKeepBuffer) rx_.shrink_to_fit();
      if (!frame) {
        end_read(Outcome{Error(std::move(frame.error()))});
        break;
      }
      std::optional<Outcome> end;
      {
        rt::WakeBatch::Scope batch(wake_batch_);
        end = on_frame(std::move(*frame), is_text);
      }
      if (end) {
        end_read(std::move(*end));
        break;
      }
    }
    if (stopping_ && !read_over_) detail::log(L::info, "read task gt cancelled");
    read_over_ = true;
  }

  // --- write task --------------------------------------------------------------------------

  // Queues one frame for the socket; false when the task must end (its outcome recorded).
  bool send_bytes(std::string_view bytes) {
    auto st = ws_->send_direct(bytes, false);
    if (!st) {
      end_write(Outcome{Error(error::WebSocketError{std::move(st.error())})});
      return false;
    }
    return true;
  }

  // The round trip after which a frame resent now may be asked for again: the next ping's.
  std::uint64_t resend_mark() const {
    return state_->rounds_sent.load(std::memory_order_relaxed) + 1;
  }

  // Numbers, records and sends one message; false when the task ends.
  bool on_msg(Msg<P> m) {
    const std::uint64_t n = state_->seq.fetch_add(1, std::memory_order_relaxed);
    auto& rh = state_->response_handler;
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
            detail::log(L::info, "sending final close message");
            message.emplace(typename Client::Closed{{n, {}}});
            is_close = true;
          }
        },
        m.value);
    if (double_registration) {
      end_write(Outcome{Error(error::CriticalDoubleRegistrationError{n})});
      return false;
    }
    auto bytes = to_bytes(Frame<Client>(std::move(*message)), content_type_);
    if (!bytes) {
      end_write(Outcome{Error(std::move(bytes.error()))});
      return false;
    }
    if (auto st = state_->state.insert_in_history(n, *bytes); !st) {
      end_write(Outcome{Error(st.error())});
      return false;
    }
    if (!send_bytes(*bytes)) return false;
    if (is_close) {
      end_write(Outcome::ok());
      return false;
    }
    return true;
  }

  bool send_frames(wire::Result<std::vector<std::string>, LockError> frames) {
    if (!frames) {
      end_write(Outcome{Error(frames.error())});
      return false;
    }
    for (const auto& f : *frames)
      if (!send_bytes(f)) return false;
    return true;
  }

  bool send_ack(Ack ack) {
    auto bytes = to_bytes(Frame<Client>(std::move(ack)), content_type_);
    if (!bytes) {
      end_write(Outcome{Error(std::move(bytes.error()))});
      return false;
    }
    return send_bytes(*bytes);
  }

  bool on_item(WriterMsg<P> item) {
    if (auto* m = std::get_if<Msg<P>>(&item.value)) return on_msg(std::move(*m));
    if (auto* ack = std::get_if<Ack>(&item.value)) return send_ack(std::move(*ack));
    auto& resend = std::get<Resend>(item.value);
    return send_frames(state_->state.get_from_history_for_resend(resend.seqs, resend_mark()));
  }

  enum class Step : std::uint8_t { Idle, More, Ping, End };

  // One step of work, in priority order; a ping due is left to the caller to send.
  Step step(clock::time_point& next_ping) {
    if (clock::now() >= next_ping) {
      // Missed ticks come at once, one after another, until the schedule has caught up.
      next_ping = next_ping >= clock::time_point::max() - timing_.ping ? clock::time_point::max()
                                                                       : next_ping + timing_.ping;
      state_->rounds_sent.fetch_add(1, std::memory_order_relaxed);
      return Step::Ping;
    }
    auto more = [](bool go_on) { return go_on ? Step::More : Step::End; };
    if (state_->ack_due.exchange(false, std::memory_order_relaxed)) {
      auto ack = state_->state.current_ack();
      if (!ack) {
        end_write(Outcome{Error(ack.error())});
        return Step::End;
      }
      return more(send_ack(std::move(*ack)));
    }
    if (state_->state.resends_pending())
      return more(send_frames(state_->state.take_resends(kResendBatch, resend_mark())));
    auto item = state_->writer_rx.try_recv();
    if (!item && state_->writer_rx.senders_gone()) {
      item = state_->writer_rx.try_recv();
      if (!item) {
        end_write(Outcome::ok());  // every sender gone
        return Step::End;
      }
    }
    if (item) return more(on_item(std::move(*item)));
    return Step::Idle;
  }

  asio::awaitable<void> write_task(std::shared_ptr<Connection> /*keeps this alive*/) {
    // The previous write task released the hold before it signalled its end, and a new one is
    // started only after that signal.
    if (!state_->try_hold_writer()) {
      end_write(rt::JoinError{"writer channel held by another task"});
      co_return;
    }
    holds_writer_ = true;
    clock::time_point next_ping = clock::now();
    std::size_t burst = 0;
    for (;;) {
      if (stopping_) break;
      const Step s = step(next_ping);
      // What the steps queued goes out in one socket write when the task is about to wait
      // (the ping's frame joins it).
      if (s != Step::More) ws_->flush_direct();
      if (s == Step::End) break;
      if (s == Step::Ping) {
        auto st = co_await ping(*ws_);
        if (stopping_) break;
        if (!st) {
          detail::logf(L::error,
                       "Unable to send ping (server might have dropped). Dropping the connection. "
                       "Error: {}",
                       st.error().debug());
          end_write(Outcome::ok());
          break;
        }
        burst = 0;
        arm_ping(next_ping);
        continue;
      }
      if (s == Step::More) {
        // Frames are only queued here. A peer that reads slowly holds the task back, so what
        // waits for the socket stays bounded; now and then the read task runs.
        if (ws_->backlog_direct() >= kBacklog) {
          burst = 0;
          ws_->flush_direct();
          co_await ws_->drain_direct();
        } else if (++burst >= kBurst) {
          burst = 0;
          ws_->flush_direct();
          co_await asio::post(strand_, asio::use_awaitable);
        }
        continue;
      }
      // Idle: sleep until the next ping, a queued item, an Ack or resend to send, or the stop.
      // The ping timer wakes it for the ping; this timer never expires, so sleeping touches no
      // system timer.
      state_->writer_rx.arm(this->weak_from_this());
      wake_timer_.expires_at(clock::time_point::max());
      writer_sleeping_ = true;
      (void)co_await wake_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      writer_sleeping_ = false;
    }
    if (stopping_ && !write_over_) detail::log(L::info, "write task got cancelled");
    write_over_ = true;
    ping_timer_.cancel();
  }

  // The ping schedule's one timer, re-armed after each ping: it wakes the write task when the
  // next one is due.
  void arm_ping(clock::time_point at) {
    if (stopping_ || write_over_) return;
    ping_timer_.expires_at(at);
    ping_timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->kick();
    });
  }

  std::shared_ptr<WebSocket> ws_;
  WebSocket::Strand strand_;
  std::shared_ptr<WakeMemory> wake_memory_ = std::make_shared<WakeMemory>();
  std::shared_ptr<ClientState<P>> state_;
  RWCancellation rw_;
  ContentType content_type_;
  ConnectionTiming timing_;
  asio::steady_timer wake_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer silence_timer_;
  asio::steady_timer check_timer_;
  boost::beast::flat_buffer rx_;
  rt::WakeBatch wake_batch_;        // wake-ups of the callers completed since the last socket read
  bool ack_owed_ = false;           // an Ack is due and the write task not yet woken for it
  std::vector<Server> delivering_;  // the messages one frame releases; its storage is kept
  clock::time_point last_rx_{};
  bool stopping_ = false;
  bool read_over_ = false;
  bool write_over_ = false;
  bool writer_sleeping_ = false;
  bool holds_writer_ = false;
  std::optional<End> first_end_;
  rt::Latch ended_;
};

}  // namespace nodra::client
