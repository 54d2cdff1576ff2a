// The worker session: `get_client_with_auth` opens it (address, headers, job request, protocol
// check, wait for resources) and returns the `Client` through which every worker call goes:
// plain (`push` + `flatten`), typed (`better_push`), streamed (`push_spawn`), and `close`.
// Calls may be made from any thread, concurrently; the waits run on the session's runtime or
// wherever the caller awaits them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "nodra/client/config.hpp"
#include "nodra/client/handle.hpp"
#include "ostrelin_shared/client/error.hpp"
#include "ostrelin_shared/client/opening.hpp"
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "ostrelin_shared/responses/response.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/timing.hpp"
#include "wire/codec.hpp"
#include "wire/result.hpp"
#include "wire/types.hpp"

namespace ostrelin_shared::client {

class Client;

// Opens a session. Must run on the runtime that carries the connection. Waits without limit
// for the service's resources; the caller stops it by dropping the task.
asio::awaitable<wire::Result<Client, BuildClientError>> get_client_with_auth(
    SessionSettings settings, rt::Timing timing = {});

// The reply in a slot: the Response, OstrelinError for the worker's error text, or
// WebSocketReceiveError when the session ended first.
asio::awaitable<wire::Result<responses::Response, Error>> flatten(ReplySlot slot);

// What `flatten` makes of a slot's outcome (nothing: closed without a value); for callers that
// take the outcome themselves (`ReplySlot::on_complete` + `try_recv`).
wire::Result<responses::Response, Error> flatten_reply(std::optional<responses::WorkerReply> reply);

namespace detail {
template <std::size_t K>
inline constexpr bool is_typed_reply_kind =
    K == responses::Response::kIntArray || K == responses::Response::kFloatArray ||
    K == responses::Response::kCreateResponse || K == responses::Response::kStringResponse ||
    K == responses::Response::kResult || K == responses::Response::kTokenCreateResponse ||
    K == responses::Response::kTokenizedTurns || K == responses::Response::kSerializedThread ||
    K == responses::Response::kModelInfoResponse || K == responses::Response::kSaveResponse ||
    K == responses::Response::kTurns;
}  // namespace detail

// The payload of reply kind K (a `Response::Kind`).
template <std::size_t K>
using ReplyPayload = std::variant_alternative_t<K, responses::Response::variant_type>;

// The payload of a reply of kind K; another kind is a ClientError naming the request (its debug
// text, rendered before sending) and the reply. Errors pass through.
template <std::size_t K>
wire::Result<ReplyPayload<K>, Error> expect_reply(std::string_view request_debug,
                                                  wire::Result<responses::Response, Error> reply) {
  static_assert(detail::is_typed_reply_kind<K>, "not a typed reply kind");
  if (!reply) return wire::unexpected(std::move(reply).error());
  if (auto* payload = std::get_if<K>(&reply->value)) return std::move(*payload);
  return wire::unexpected(
      Error::client_error(responses::wrong_response_kind_message(request_debug, *reply)));
}

namespace detail {
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 pairs Asio's coroutine-frame allocation with the wrong delete once this ramp is
// inlined into a caller (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <std::size_t K>
asio::awaitable<wire::Result<ReplyPayload<K>, Error>> typed_reply(
    wire::Result<ReplySlot, Error> slot, std::string request_debug) {
  if (!slot) co_return wire::unexpected(std::move(slot).error());
  co_return expect_reply<K>(request_debug, co_await flatten(std::move(*slot)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}  // namespace detail

class Client {
 public:
  // `cell` (the opening's) tells whether a connection is open; without it one is assumed.
  Client(wire::Uuid session_id, SessionHandle handle, rt::Timing timing = {},
         std::shared_ptr<const SessionIdCell> cell = nullptr)
      : session_id_(session_id),
        handle_(std::move(handle)),
        timing_(timing),
        cell_(std::move(cell)) {}
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  const wire::Uuid& session_id() const { return session_id_; }
  const SessionHandle& handle() const { return handle_; }

  // Queues a request; never waits.
  wire::Result<ReplySlot, Error> push(requests::Request request) const;

  // Queues a spawn as a stream request: progress items, then its result.
  wire::Result<ReplyStream, Error> push_spawn(requests::Spawn spawn) const;
  // Queues any request as a stream request (a spawn, a load).
  wire::Result<ReplyStream, Error> push_stream(requests::Request request) const;

  // Sends a command and returns the payload of the reply kind K it expects; any other reply
  // kind is a ClientError naming the request and the reply. The request is queued by this
  // call; the returned awaitable waits for the reply.
  template <std::size_t K, class R>
  asio::awaitable<wire::Result<ReplyPayload<K>, Error>> better_push(R record) const {
    static_assert(detail::is_typed_reply_kind<K>, "not a typed reply kind");
    // Rendered before sending: the record is moved into the request.
    std::string request_debug = wire::debug_text(record);
    return detail::typed_reply<K>(push(requests::into_request(std::move(record))),
                                  std::move(request_debug));
  }

  // Whether requests can reach the service now: the session is neither closing nor ended, and
  // a connection is open (not between a lost one and the next).
  bool connected() const {
    return !closing_.is_set() && !handle_.is_closed() && (!cell_ || cell_->connected());
  }

  // Starts the graceful close and waits for the session's end, at most the close limit (32 s);
  // past it, warns and returns. Later calls fail with WebSocketDisconnectionError.
  asio::awaitable<void> close() const;
  // The same, blocking the calling thread, which must not be one of the session runtime's.
  void close_blocking() const;

 private:
  wire::Uuid session_id_;
  SessionHandle handle_;
  rt::Timing timing_;
  std::shared_ptr<const SessionIdCell> cell_;
  // Set when a close begins: from then on calls fail at once instead of queueing behind the
  // final Closed message, where nothing would send them.
  rt::Latch closing_;
};

}  // namespace ostrelin_shared::client
