// What one transport client's caller and connection tasks share: the writer channel (any
// number of producers, one write task at a time holding the receiver), the event channel, the
// tables of waiting replies and streams, the delivery state with its sequence counter, and the
// server's close notification. Releasing the last reference fails every waiting caller and
// closes both channels. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "nodra/frames.hpp"
#include "nodra/protocol.hpp"
#include "nodra/state.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/timing.hpp"

namespace nodra::client {

// A request and its reply slot. The body is shared: the caller may keep it too, and the write
// task encodes it from there and lets go of it once sent.
template <Protocol P>
struct Ask {
  std::shared_ptr<const typename P::ReqType> body;
  rt::OneshotSender<typename P::RespType> reply;
};

template <Protocol P>
struct AskStream {
  typename P::StreamReqType body;
  rt::Sender<typename P::StreamItemType> items;
};

template <Protocol P>
struct EventMsg {
  typename P::ClientEventType event;
};

struct CloseMsg {};

// An outgoing message for the write task: number it, record it, send it.
template <Protocol P>
struct Msg {
  std::variant<Ask<P>, AskStream<P>, EventMsg<P>, CloseMsg> value;

  // The body of an AskStream (its item sender released), nothing for any other kind.
  static std::optional<typename P::StreamReqType> body_from_ask_stream(Msg m) {
    if (auto* a = std::get_if<AskStream<P>>(&m.value)) {
      auto body = std::move(a->body);
      a->items.reset();
      return body;
    }
    return std::nullopt;
  }
};

struct Resend {
  std::vector<std::uint64_t> seqs;
};

// An item of the writer channel.
template <Protocol P>
struct WriterMsg {
  std::variant<Msg<P>, Ack, Resend> value;
};

// An item of the event channel: a server event, or the text of a Raw message.
template <Protocol P>
struct MessageOrRaw {
  std::variant<typename P::ServerEventType, std::string> value;
  bool is_raw() const { return value.index() == 1; }
  const std::string* raw() const { return std::get_if<std::string>(&value); }
  const typename P::ServerEventType* message() const {
    return std::get_if<typename P::ServerEventType>(&value);
  }
};

// The waiting callers: one-shot reply senders and stream item senders by request number.
template <Protocol P>
struct ResponseHandler {
  std::mutex replies_mu;
  std::map<std::uint64_t, rt::OneshotSender<typename P::RespType>> replies;
  std::shared_mutex streams_mu;
  std::map<std::uint64_t, rt::Sender<typename P::StreamItemType>> streams;
};

template <Protocol P>
using ClientTx = rt::Sender<WriterMsg<P>>;

template <Protocol P>
struct ClientState {
  ClientState(rt::Sender<WriterMsg<P>> wtx, rt::Receiver<WriterMsg<P>> wrx,
              rt::Sender<MessageOrRaw<P>> etx, std::shared_ptr<const rt::Clock> clock,
              std::chrono::steady_clock::duration missing_limit)
      : writer_tx(std::move(wtx)),
        writer_rx(std::move(wrx)),
        event_tx(std::move(etx)),
        state(std::move(clock), missing_limit) {}

  // A new state, a writer sender for the handle and the event receiver for the caller.
  static std::tuple<std::shared_ptr<ClientState>, ClientTx<P>, rt::Receiver<MessageOrRaw<P>>>
  create(std::shared_ptr<const rt::Clock> clock = rt::steady_clock(),
         std::chrono::steady_clock::duration missing_limit = std::chrono::seconds(120)) {
    auto [wtx, wrx] = rt::unbounded_channel<WriterMsg<P>>();
    auto [etx, erx] = rt::unbounded_channel<MessageOrRaw<P>>();
    ClientTx<P> handle_tx = wtx;
    auto s = std::make_shared<ClientState>(std::move(wtx), std::move(wrx), std::move(etx),
                                           std::move(clock), missing_limit);
    return {std::move(s), std::move(handle_tx), std::move(erx)};
  }

  // The write task's exclusive hold on `writer_rx`, taken without waiting.
  bool try_hold_writer() { return !writer_held.exchange(true, std::memory_order_acquire); }
  void release_writer() { writer_held.store(false, std::memory_order_release); }

  rt::Sender<WriterMsg<P>> writer_tx;
  rt::Receiver<WriterMsg<P>> writer_rx;
  std::atomic<bool> writer_held{false};
  rt::Sender<MessageOrRaw<P>> event_tx;
  ResponseHandler<P> response_handler;
  State<ServerMessage<P>> state;
  std::atomic<std::uint64_t> seq{1};
  rt::Notify server_closed;
  // An Ack is due: set by the read task, taken by the write task, which builds it then. Kept
  // over a reconnection like a queued Ack.
  std::atomic<bool> ack_due{false};
  // Pings sent and round trips completed (pongs), over the client's life: a frame resent after
  // ping k is not resent again before the pong of ping k + 1 (see State::note_peer_ack).
  std::atomic<std::uint64_t> rounds_sent{0};
  std::atomic<std::uint64_t> rounds_done{0};
};

}  // namespace nodra::client
