// The worker-call layer of the model code. `WorkerLink` is what a model needs of a worker
// session (queue a request, queue a streamed request, close); the session client implements it
// over the transport and tests use an in-process fake. `Caller` stands for whoever awaits one
// model operation: every request of the operation goes out through it, so once the caller has
// left no later request is sent and the reply slot in flight is dropped (a request already
// queued stays sent). `call<K>` is the one typed call. Every member may be used on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ostrelin_shared/client/client.hpp"
#include "ostrelin_shared/client/error.hpp"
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

// The failure of one worker call (the session client's own error type).
using CallError = ostrelin_shared::client::Error;
namespace call_error = ostrelin_shared::client::call_error;
template <class T>
using CallResult = wire::Result<T, CallError>;
using CallStatus = wire::Status<CallError>;

// A forked child's call on a session opened before the fork: its threads are absent there, so
// the request could never go out, nor its reply or stream come in.
CallError session_of_another_process();
template <std::size_t K>
using ReplyPayload = ostrelin_shared::client::ReplyPayload<K>;

using ReplySlot = rt::OneshotReceiver<WorkerReply>;
// A queued request may be kept by its caller too (to name it in an error): shared, not copied.
using SharedRequest = std::shared_ptr<const Request>;
using ReplyStream = rt::Receiver<WorkerReply>;

class WorkerLink {
 public:
  virtual ~WorkerLink() = default;

  // The full address the session connected to, query included (may hold credentials: never
  // show it as it is).
  virtual std::string uri() const = 0;
  virtual wire::Uuid session_id() const = 0;

  // Queues one request; never waits. Fails with WebSocketDisconnectionError once the session
  // has ended or is closing.
  virtual CallResult<ReplySlot> push(SharedRequest request) = 0;
  // Queues a streamed request (spawn, load); the receiver ends after the stream's last item.
  virtual CallResult<ReplyStream> push_stream(Request request) = 0;
  // Whether a request queued now can reach the worker: the session is open and connected.
  virtual bool connected() const { return true; }
  // Cancels the session and waits for it to end, at most the close limit; never fails.
  virtual void close() = 0;
};

template <class T>
using Done = std::function<void(CallResult<T>)>;
using DoneVoid = std::function<void(CallStatus)>;

class Caller {
 public:
  static std::shared_ptr<Caller> make() { return std::make_shared<Caller>(); }

  // The awaiting side has gone. Idempotent. Drops the wait in flight, which may release the
  // last reference to a model: call it where a blocking release is acceptable.
  void leave();
  bool gone() const;

  // Queues `request` unless the caller has gone, and hands the reply's outcome to `then` on the
  // thread that fills the slot (here at once when the request cannot be queued). `then` never
  // runs once the caller has left before the reply.
  void send(WorkerLink& link, SharedRequest request,
            std::function<void(CallResult<Response>)> then);

  // For waits other than a reply slot: `drop` runs when the caller leaves (at once if it has
  // already); it replaces the previous step's. Returns false when the caller has gone.
  bool on_leave(std::function<void()> drop);
  // Runs `f` unless the caller has gone, with leaving held off meanwhile, so what `f` takes
  // (a stream item) is never taken for a caller that has left. `f` must not use this caller.
  template <class F>
  bool unless_gone(F&& f) {
    std::lock_guard lock(mu_);
    if (gone_) return false;
    std::forward<F>(f)();
    return true;
  }

 private:
  mutable std::mutex mu_;
  bool gone_ = false;
  std::function<void()> drop_;
};

// Sends a command record and hands the payload of the reply kind K to `then`, or the failure:
// a closed session, a lost slot, the worker's error text, or a reply of another kind ("did not
// receive the expected response type ...").
template <std::size_t K, class Record>
void call(Caller& caller, WorkerLink& link, Record record, Done<ReplyPayload<K>> then) {
  auto command = ostrelin_shared::client::SentCommand::of(std::move(record));
  auto request = command.request();
  caller.send(link, std::move(request),
              [command = std::move(command), then = std::move(then)](CallResult<Response> r) {
                then(ostrelin_shared::client::expect_reply<K>(command, std::move(r)));
              });
}

// A command whose reply is a unit result; a worker error becomes WorkerError.
template <class Record>
void call_unit(Caller& caller, WorkerLink& link, Record record, DoneVoid then) {
  call<Response::kResult>(caller, link, std::move(record),
                          [then = std::move(then)](CallResult<UnitResult> r) {
                            if (!r) return then(wire::unexpected(std::move(r).error()));
                            then(ostrelin_shared::client::from_unit_result(std::move(*r)));
                          });
}

}  // namespace corvane_core
