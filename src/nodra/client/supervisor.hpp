// Opening a transport client, and its connection supervisor: one task per client that
// connects, retries failed attempts after a pause, has unacknowledged frames sent again after
// every connection, runs the connection's read and write tasks, closes gracefully when the
// client is cancelled, and asks the caller's policy whether to reconnect when a task ends. When
// it ends it sets the client's `closed` latch and lets go of the client state. Logs with the
// target "nodra::client".
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "nodra/client/client_state.hpp"
#include "nodra/client/config.hpp"
#include "nodra/client/error.hpp"
#include "nodra/client/handle.hpp"
#include "nodra/client/tasks.hpp"
#include "nodra/client/websocket.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "wire/uri_text.hpp"

namespace nodra::client {

// The text logged for a failed connection attempt.
std::string format_connect_error(const Error& error);
// True for a handshake answered with an HTTP status from 400 to 499: the client gives up.
bool is_client_error(const Error& error);
// The connection attempt: WebSocket connect, then the late status check.
// The connection's strand is made on `executor`.
asio::awaitable<wire::Result<std::shared_ptr<WebSocket>, Error>> connect(
    HandshakeRequest request, asio::any_io_executor executor);

namespace detail {

// GCC 12 misreads the coroutine frame's sized delete as mismatched (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// A task's end as logged: Ok(Ok(())), Ok(Err(E)) or Err(D).
std::string joined_debug(const rt::Joined<Outcome>& j);

template <Protocol P>
asio::awaitable<void> supervise(Config config, std::shared_ptr<ClientState<P>> state,
                                rt::CancellationToken token, rt::Latch closed,
                                asio::any_io_executor tasks_executor) {
  using namespace asio::experimental::awaitable_operators;
  using L = shared_tracing::Level;
  OnReconnect on_reconnect = std::move(config.on_reconnect_fn);
  ShouldReconnect should_reconnect = std::move(config.should_reconnect_fn);
  OnStatus on_status = std::move(config.on_status_fn);
  config.on_reconnect_fn = nullptr;
  config.should_reconnect_fn = nullptr;
  config.on_status_fn = nullptr;
  const auto report = [&on_status](bool connected, std::optional<std::string> failure = {}) {
    if (on_status) on_status(ConnectionStatus{connected, std::move(failure)});
  };
  const ContentType content_type = config.content_type;
  const rt::Timing timing = config.timing;

  for (bool go_on = true; go_on;) {
    go_on = false;
    logf(L::info, "Client trying to connect to {}", wire::without_userinfo(config.uri));
    auto request = builder(config);
    auto conn = co_await connect(std::move(request), tasks_executor);
    if (!conn) {
      std::string failure = format_connect_error(conn.error());
      log(L::error, failure);
      report(false, std::move(failure));
      const auto* ws_error = conn.error().template get_if<error::WebSocketError>();
      // A request that can never be sent (bad URI or header) would fail the same way forever.
      if (is_client_error(conn.error()) ||
          (ws_error && ws_error->error.kind() == WsError::Kind::InvalidRequest))
        break;
      co_await rt::sleep_for(timing.retry);
      go_on = true;
      continue;
    }
    std::shared_ptr<WebSocket> ws = std::move(*conn);
    report(true);

    auto ids = state->state.history_ids();
    if (!ids) {
      log(L::error, "poison lock error");
      break;
    }
    if (!state->writer_tx.send(WriterMsg<P>{Resend{std::move(*ids)}})) {
      log(L::error, "unable to communicate with the writer task");
      break;
    }

    // Resend marks of the last connection are covered by the whole-history resend above, and
    // pings of the last connection will not be answered any more.
    state->state.clear_resends();
    state->rounds_done.store(state->rounds_sent.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
    const auto opened_at = std::chrono::steady_clock::now();

    RWCancellation rw;
    auto connection = Connection<P>::start(
        std::move(ws), state, rw, content_type,
        ConnectionTiming{config.ping_period(), timing.silence, timing.missing_check});

    auto first = co_await (token.cancelled() || connection->ended().wait());
    report(false);
    if (first.index() == 0) {
      log(L::info, "Closing connection because of cancellation");
      (void)state->writer_tx.send(WriterMsg<P>{Msg<P>{CloseMsg{}}});
      auto answered = co_await (state->server_closed.notified() || rt::sleep_for(timing.close));
      if (answered.index() == 1)
        log(L::warn, "did not receive graceful close message from the server");
      rw.cancel();
      co_await rw.write_done.wait();
      co_await rw.read_done.wait();
      log(L::info, "done canceling read and write task");
      break;
    }

    rw.cancel();
    const auto& end = connection->first_end();
    const bool read_first = end.side == Connection<P>::Side::Read;
    const rt::Joined<Outcome>* ended = &end.joined;
    if (read_first) {
      logf(L::info, "read task returned with value: {}. canceling write task",
           joined_debug(*ended));
      co_await rw.write_done.wait();
      log(L::info, "done canceling write task");
    } else {
      logf(L::info, "write task returned with value: {}. canceling read task",
           joined_debug(*ended));
      co_await rw.read_done.wait();
      log(L::info, "done canceling read task");
    }
    // Both tasks are over before anything of this connection is released or replaced.
    co_await rw.read_done.wait();
    co_await rw.write_done.wait();

    if (!ended->ok()) {
      log(L::error, "critical join error");
      break;
    }
    const Outcome& outcome = std::get<0>(ended->outcome);
    if (!should_reconnect || !should_reconnect(outcome)) {
      logf(L::info, "exiting client with reason `{}`", outcome.debug());
      break;
    }
    if (outcome.error)
      logf(L::warn, "client error: {}. will attempt reconnection", outcome.error->debug());
    if (!on_reconnect) break;
    log(L::info, "on reconnect policy found");
    if (auto st = on_reconnect(config); !st) {
      logf(L::error, "error while building new config for reconnection: {}", st.error());
      break;
    }
    // A server that takes connections and drops them at once must not get a storm of them.
    if (std::chrono::steady_clock::now() - opened_at < timing.retry)
      co_await rt::sleep_for(timing.retry);
    go_on = true;
  }
  report(false);
  // Every wait on `closed`, earlier or later, now completes.
  closed.set();
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace detail

template <Protocol P>
struct Client {
  // The handshake request of a configuration (see config.hpp).
  static HandshakeRequest builder(const Config& config) { return client::builder(config); }

  // Creates the client state, starts the supervisor on `executor` and returns at once, before
  // any connection exists, with the caller's handle and the event receiver. Cannot fail.
  static std::pair<ClientHandle<P>, rt::Receiver<MessageOrRaw<P>>> connect_with_sse(
      Config config, asio::any_io_executor executor) {
    auto [state, tx, events] = ClientState<P>::create(config.clock, config.timing.missing);
    rt::CancellationToken token;
    rt::Latch closed;
    std::string uri = config.uri;
    asio::co_spawn(
        asio::make_strand(executor),
        detail::supervise<P>(std::move(config), std::move(state), token, closed, executor),
        asio::detached);
    return {ClientHandle<P>(std::move(uri), std::move(tx), std::move(token), std::move(closed)),
            std::move(events)};
  }

  static std::pair<ClientHandle<P>, rt::Receiver<MessageOrRaw<P>>> connect_with_sse(
      Config config, rt::Runtime& runtime) {
    return connect_with_sse(std::move(config), asio::any_io_executor(runtime.executor()));
  }
};

}  // namespace nodra::client
