/*
 * Opens a worker session and carries calls over it until it is closed. Opening runs in a fixed
 * order: build the configuration, connect, queue the job request, consume the schema text, then
 * consume events until one brings the session id. The shared cell links the opening, the
 * reconnection hooks and the finished Client. After that, the push variants turn a request into a
 * slot or stream, flatten turns a slot's outcome into a response or an Error, and both close paths
 * set the latch that makes later pushes fail.
 */
#include "ostrelin_shared/client/client.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "nodra/client/supervisor.hpp"
#include "nodra/protocol.hpp"
#include "nodra/schema_hash.hpp"
#include "rt/select.hpp"
#include "shared_tracing/event.hpp"
#include "wire/uuid.hpp"

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong delete (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrelin_shared::client {

using shared_tracing::Level;

namespace {

// A session that ended before it was named: say why, when a connection attempt failed.
BuildClientError with_cause(BuildClientError error, const SessionIdCell& cell) {
  // Replaces just a ConnectionClosed with an empty cause; a protocol mismatch or critical error
  // keeps its own text.
  if (const auto* closed = error.get_if<build_error::ConnectionClosed>();
      closed && closed->cause.empty())
    return build_error::ConnectionClosed{cell.last_failure()};
  return error;
}

}  // namespace

asio::awaitable<wire::Result<Client, BuildClientError>> get_client_with_auth(
    SessionSettings settings, rt::Timing timing) {
  auto cell = std::make_shared<SessionIdCell>();
  auto config = session_config(settings, cell, timing);
  if (!config) co_return wire::unexpected(std::move(config).error());

  auto executor = co_await asio::this_coro::executor;
  auto [handle, events] =
      nodra::client::Client<Protocol>::connect_with_sse(std::move(*config), executor);
  // A notification, so no reply slot comes back: the answer arrives as events, read below.
  ostrelin_protocol::CSE job(ostrelin_protocol::JobRequest{wire::usize{settings.num_gpus}});
  if (!handle.notify(std::move(job)))
    co_return wire::unexpected(with_cause(build_error::ConnectionClosed{}, *cell));

  const auto client_hash = nodra::schema_hash<Protocol>();
  // Must run before wait_for_resources, which skips schema texts: in the other order the hashes
  // would never be compared.
  if (auto failed = co_await check_protocol(events, client_hash))
    co_return wire::unexpected(with_cause(std::move(*failed), *cell));

  auto id = co_await wait_for_resources(events, *cell);
  if (!id) {
    // The service cannot serve the session: close it now rather than leave it to the drop.
    if (id.error().get_if<build_error::CriticalError>()) handle.close();
    co_return wire::unexpected(with_cause(std::move(id).error(), *cell));
  }
  // The Client takes over this reference to the cell so that connected() can read it; the hooks in
  // the configuration hold their own.
  co_return Client(*id, std::move(handle), timing, std::move(cell));
}

wire::Result<responses::Response, Error> flatten_reply(
    std::optional<responses::WorkerReply> reply) {
  if (!reply) return wire::unexpected(Error(call_error::WebSocketReceiveError{}));
  if (auto* response = reply->response()) return std::move(*response);
  // A reply without a response must hold an error text, since error() is dereferenced untested.
  return wire::unexpected(Error(call_error::OstrelinError{std::move(*reply->error())}));
}

asio::awaitable<wire::Result<responses::Response, Error>> flatten(ReplySlot slot) {
  co_return flatten_reply(co_await slot.recv());
}

wire::Result<ReplySlot, Error> Client::push(requests::Request request) const {
  return push(std::make_shared<const requests::Request>(std::move(request)));
}

wire::Result<ReplySlot, Error> Client::push(
    std::shared_ptr<const requests::Request> request) const {
  if (closing_.is_set())
    return wire::unexpected(Error(call_error::WebSocketDisconnectionError{std::move(request)}));
  auto slot = handle_.request(std::move(request));
  if (!slot) {
    // The session can end between the latch test and the queueing, so a refusal here gives the
    // same error and hands the request back too.
    return wire::unexpected(
        Error(call_error::WebSocketDisconnectionError{std::move(slot.error().value)}));
  }
  return std::move(*slot);
}

wire::Result<ReplyStream, Error> Client::push_spawn(requests::Spawn spawn) const {
  return push_stream(requests::Request(std::move(spawn)));
}

wire::Result<ReplyStream, Error> Client::push_stream(requests::Request request) const {
  auto unsent = [](requests::Request r) {
    return wire::unexpected(Error(call_error::WebSocketDisconnectionError{
        std::make_shared<const requests::Request>(std::move(r))}));
  };
  if (closing_.is_set()) return unsent(std::move(request));
  auto stream = handle_.stream_request(std::move(request));
  if (!stream) return unsent(std::move(stream.error().value));
  return std::move(*stream);
}

void Client::close_blocking() const {
  // The method is const, so the latch is set through a copy, which must share its state with
  // closing_. It is set before the cancel: in the other order, a push between the two could still
  // be queued.
  rt::Latch(closing_).set();
  rt::CancellationToken token = handle_.token();
  token.cancel();
  if (!handle_.wait_closed_for(timing_.close))
    shared_tracing::event(Level::warn, kLogTarget, kCloseWarning);
}

asio::awaitable<void> Client::close() const {
  rt::Latch(closing_).set();
  rt::CancellationToken token = handle_.token();
  token.cancel();
  // The handle is a parameter rather than a capture because a coroutine frame does not keep a
  // lambda's captures. It refers to a member, so the Client must outlive the wait. The returned
  // true lets the caller tell a finished wait from an expired one.
  auto wait_closed = [](const SessionHandle& h) -> asio::awaitable<bool> {
    co_await h.closed();
    co_return true;
  };
  auto done = co_await rt::with_deadline(wait_closed(handle_), rt::deadline_after(timing_.close));
  if (!done) shared_tracing::event(Level::warn, kLogTarget, kCloseWarning);
}

}  // namespace ostrelin_shared::client
