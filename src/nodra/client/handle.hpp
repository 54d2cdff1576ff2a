// The caller's side of one transport client: queue a request, a stream request or an event
// (each returns at once; nothing here waits for the network), close the client, and wait for
// its end. Queueing works whenever the client state exists, connected or not, and hands the
// value back once the state is gone. Every operation may run on any thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "nodra/client/client_state.hpp"
#include "rt/cancellation.hpp"
#include "rt/notify.hpp"
#include "wire/result.hpp"

namespace nodra::client {

// A value that could not be queued because the client has ended; its text is "channel closed".
template <class T>
struct SendError {
  T value;
  static std::string text() { return "channel closed"; }
};

template <Protocol P>
class ClientHandle {
 public:
  using Req = typename P::ReqType;
  using Resp = typename P::RespType;
  using StreamReq = typename P::StreamReqType;
  using StreamItem = typename P::StreamItemType;
  using Event = typename P::ClientEventType;

  ClientHandle(std::string uri, ClientTx<P> tx, rt::CancellationToken token, rt::Latch closed)
      : uri_(std::move(uri)),
        tx_(std::make_unique<Tx>(std::move(tx))),
        token_(token),
        closed_(std::move(closed)),
        drop_guard_(std::move(token)) {}
  ClientHandle(ClientHandle&&) noexcept = default;
  ClientHandle& operator=(ClientHandle&&) noexcept = default;
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;

  const std::string& uri() const { return uri_; }

  // Queues a request; its reply arrives on the receiver, whenever the server answers. The
  // caller may keep the body too: the write task encodes it from there, on its own thread.
  wire::Result<rt::OneshotReceiver<Resp>, SendError<std::shared_ptr<const Req>>> request(
      std::shared_ptr<const Req> body) const {
    auto [reply_tx, reply_rx] = rt::oneshot<Resp>();
    WriterMsg<P> m{Msg<P>{Ask<P>{std::move(body), std::move(reply_tx)}}};
    if (queue(m)) return std::move(reply_rx);
    auto& ask = std::get<Ask<P>>(std::get<Msg<P>>(m.value).value);
    return wire::unexpected(SendError<std::shared_ptr<const Req>>{std::move(ask.body)});
  }
  // The same for a body the caller gives up.
  wire::Result<rt::OneshotReceiver<Resp>, SendError<Req>> request(Req body) const {
    auto owned = std::make_shared<Req>(std::move(body));
    auto queued = request(std::shared_ptr<const Req>(owned));
    if (queued) return std::move(*queued);
    return wire::unexpected(SendError<Req>{std::move(*owned)});
  }

  // Queues a stream request; the receiver yields each item and ends after the stream's finish
  // (or when the client ends).
  wire::Result<rt::Receiver<StreamItem>, SendError<StreamReq>> stream_request(
      StreamReq body) const {
    auto [items_tx, items_rx] = rt::unbounded_channel<StreamItem>();
    WriterMsg<P> m{Msg<P>{AskStream<P>{std::move(body), std::move(items_tx)}}};
    if (queue(m)) return std::move(items_rx);
    auto body_back = Msg<P>::body_from_ask_stream(std::move(std::get<Msg<P>>(m.value)));
    return wire::unexpected(SendError<StreamReq>{std::move(*body_back)});
  }

  // Queues a client event.
  wire::Status<SendError<Event>> notify(Event event) const {
    WriterMsg<P> m{Msg<P>{EventMsg<P>{std::move(event)}}};
    if (queue(m)) return {};
    auto& ev = std::get<EventMsg<P>>(std::get<Msg<P>>(m.value).value);
    return wire::unexpected(SendError<Event>{std::move(ev.event)});
  }

  // Cancels the client (the supervisor then closes gracefully) and lets go of the writer
  // sender; later queueing fails. The handle can still wait for the end.
  void close() {
    if (auto t = drop_guard_.disarm()) t->cancel();
    token_.cancel();
    std::optional<ClientTx<P>> gone;
    std::lock_guard lock(tx_->mu);
    gone.swap(tx_->tx);
  }

  // The client's cancellation token (cancelling it starts the graceful close).
  const rt::CancellationToken& token() const { return token_; }

  // Completes once the supervisor has ended; every wait after that completes at once.
  boost::asio::awaitable<void> closed() const { return rt::Latch(closed_).wait(); }
  // The same, blocking the calling thread (never a runtime worker) up to a deadline.
  bool wait_closed_for(std::chrono::steady_clock::duration d) const {
    return rt::Latch(closed_).wait_for(d);
  }
  bool is_closed() const { return closed_.is_set(); }

 private:
  // The writer sender; `close` lets go of it while other threads may be queueing.
  struct Tx {
    explicit Tx(ClientTx<P> t) : tx(std::move(t)) {}
    std::mutex mu;
    std::optional<ClientTx<P>> tx;
  };

  // Queues `m`; on failure `m` is left as it was.
  bool queue(WriterMsg<P>& m) const {
    std::lock_guard lock(tx_->mu);
    return tx_->tx && tx_->tx->send(std::move(m));
  }

  std::string uri_;
  std::unique_ptr<Tx> tx_;
  rt::CancellationToken token_;
  rt::Latch closed_;
  rt::DropGuard drop_guard_;
};

}  // namespace nodra::client
