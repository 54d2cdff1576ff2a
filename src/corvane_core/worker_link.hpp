// What the model code needs of a worker session: queue a request with a reply slot, queue a
// streamed request, close. The session client implements it over the transport; tests use an
// in-process fake. Every member but `close` may be called on any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "corvane_core/call_error.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "ostrelin_shared/responses/response.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "wire/codec.hpp"
#include "wire/types.hpp"

namespace corvane_core {

using ostrelin_shared::requests::Request;
using ostrelin_shared::responses::Response;
using ostrelin_shared::responses::UnitResult;
using ostrelin_shared::responses::WorkerReply;

using ReplySlot = rt::OneshotReceiver<WorkerReply>;
using ReplyStream = rt::Receiver<WorkerReply>;

class WorkerLink {
 public:
  virtual ~WorkerLink() = default;

  // The full address the session connected to, query included.
  virtual std::string uri() const = 0;
  virtual wire::Uuid session_id() const = 0;

  // Queues one request; never waits. Fails with WebSocketDisconnectionError once the session
  // has ended.
  virtual CallResult<ReplySlot> push(Request request) = 0;
  // Queues a streamed request (spawn, load); the receiver ends after the stream's last item.
  virtual CallResult<ReplyStream> push_stream(Request request) = 0;
  // Cancels the session and waits for it to end, at most the close limit; never fails.
  virtual void close() = 0;
};

template <class T>
using Done = std::function<void(CallResult<T>)>;
using DoneVoid = std::function<void(CallStatus)>;

// The outcome of a filled (or closed) reply slot.
CallResult<Response> flatten(ReplySlot& slot);

// A unit reply as success or WorkerError.
CallStatus from_unit_result(const UnitResult& r);

namespace detail {
void push_and_then(WorkerLink& link, Request request, std::string request_debug,
                   std::function<void(CallResult<Response>, const std::string&)> then);
}

// Sends a command record and hands the payload of the reply kind `P` to `done`, or the
// failure: a closed session, a lost slot, the worker's error text, or a reply of another kind
// ("did not receive the expected response type ..."). `done` runs on this thread when the
// request cannot be queued, else on the thread that fills the slot; it must not block.
template <class P, class Record>
void better_push(WorkerLink& link, Record record, Done<P> done) {
  std::string debug = wire::debug_text(record);
  detail::push_and_then(
      link, ostrelin_shared::requests::into_request(std::move(record)), std::move(debug),
      [done = std::move(done)](CallResult<Response> r, const std::string& request_debug) {
        if (!r) return done(wire::unexpected(std::move(r).error()));
        auto typed = ostrelin_shared::responses::try_into<P>(std::move(*r));
        if (!typed) {
          return done(wire::unexpected(
              CallError::client(ostrelin_shared::responses::wrong_response_kind_message(
                  request_debug, typed.error()))));
        }
        done(std::move(*typed));
      });
}

// A command whose reply is a unit result.
template <class Record>
void unit_push(WorkerLink& link, Record record, DoneVoid done) {
  better_push<UnitResult>(link, std::move(record),
                          [done = std::move(done)](CallResult<UnitResult> r) {
                            if (!r) return done(wire::unexpected(std::move(r).error()));
                            done(from_unit_result(*r));
                          });
}

}  // namespace corvane_core
