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

// A command a typed call has queued: the request, shared with the write task (which encodes
// it on the connection's thread), and how to name it if the reply is of another kind. The name
// (the record's debug text) is rendered only then: for a long token list it is as long as the
// request, and the call is queued on the caller's thread, an event loop. Kept until the reply
// arrives or the call is dropped.
class SentCommand {
 public:
  template <class Record>
  static SentCommand of(Record record) {
    return SentCommand(
        std::make_shared<const requests::Request>(requests::into_request(std::move(record))),
        &render<Record>);
  }

  const std::shared_ptr<const requests::Request>& request() const { return request_; }
  // The debug text of the record the request was made from.
  std::string debug_text() const { return render_(*request_); }

 private:
  using Render = std::string (*)(const requests::Request&);
  SentCommand(std::shared_ptr<const requests::Request> request, Render render)
      : request_(std::move(request)), render_(render) {}

  template <class Record>
  static std::string render(const requests::Request& request) {
    return wire::debug_text(requests::payload_of<Record>(request));
  }

  std::shared_ptr<const requests::Request> request_;
  Render render_;
};

// The payload of a reply of kind K; another kind is a ClientError naming the command (its
// record's debug text) and the reply. Errors pass through.
template <std::size_t K>
wire::Result<ReplyPayload<K>, Error> expect_reply(const SentCommand& command,
                                                  wire::Result<responses::Response, Error> reply) {
  static_assert(detail::is_typed_reply_kind<K>, "not a typed reply kind");
  if (!reply) return wire::unexpected(std::move(reply).error());
  if (auto* payload = std::get_if<K>(&reply->value)) return std::move(*payload);
  return wire::unexpected(
      Error::client_error(responses::wrong_response_kind_message(command.debug_text(), *reply)));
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
    wire::Result<ReplySlot, Error> slot, SentCommand command) {
  if (!slot) co_return wire::unexpected(std::move(slot).error());
  co_return expect_reply<K>(command, co_await flatten(std::move(*slot)));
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
  // The same for a request the caller keeps too; the write task encodes it from there.
  wire::Result<ReplySlot, Error> push(std::shared_ptr<const requests::Request> request) const;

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
    auto command = SentCommand::of(std::move(record));
    auto slot = push(command.request());
    return detail::typed_reply<K>(std::move(slot), std::move(command));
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
