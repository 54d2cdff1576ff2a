#include "corvane_core/worker_link.hpp"

#include <optional>

namespace corvane_core {

CallError session_of_another_process() {
  return CallError::client_error(
      "the session was opened in another process (before a fork): open a new one in this "
      "process");
}

namespace {

// One step's reply slot and what its reply goes to, shared by the slot's completion callback and
// the caller's drop hook (both hold only this, so the three are one allocation); whichever
// takes the slot first decides whether the reply is read.
struct Pending {
  std::mutex mu;
  std::optional<ReplySlot> slot;
  std::function<void(CallResult<Response>)> then;

  // The slot and the reply's destination, once.
  bool take(std::optional<ReplySlot>& out) {
    std::lock_guard lock(mu);
    if (!slot) return false;
    out = std::move(slot);
    slot.reset();
    return true;
  }

  // The reply is in: it goes to `then` unless the caller has left.
  void deliver() {
    std::optional<ReplySlot> mine;
    if (!take(mine)) return;
    auto done = std::move(then);
    done(ostrelin_shared::client::flatten_reply(mine->try_recv()));
  }
};

}  // namespace

void Caller::leave() {
  std::function<void()> drop;
  {
    std::lock_guard lock(mu_);
    if (gone_) return;
    gone_ = true;
    drop = std::exchange(drop_, nullptr);
  }
  if (drop) drop();
}

bool Caller::gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

bool Caller::on_leave(std::function<void()> drop) {
  {
    std::lock_guard lock(mu_);
    if (!gone_) {
      drop_ = std::move(drop);
      return true;
    }
  }
  if (drop) drop();
  return false;
}

void Caller::send(WorkerLink& link, SharedRequest request,
                  std::function<void(CallResult<Response>)> then) {
  auto pending = std::make_shared<Pending>();
  std::optional<CallError> refused;
  std::function<void()> previous;
  {
    // Queued under the lock: a caller that leaves meanwhile either finds this slot to drop or
    // keeps the request from being queued at all.
    std::lock_guard lock(mu_);
    if (gone_) return;
    auto queued = link.push(std::move(request));
    if (!queued) {
      refused = std::move(queued).error();
      previous = std::exchange(drop_, nullptr);
    } else {
      pending->slot.emplace(std::move(*queued));
      pending->then = std::move(then);
      previous = std::exchange(drop_, [pending] {
        std::optional<ReplySlot> gone;
        pending->take(gone);
      });
    }
  }
  previous = nullptr;
  // Reported outside the lock: `then` may send the next step.
  if (refused) return then(wire::unexpected(std::move(*refused)));
  // The slot's callback keeps `pending` alive until the reply or the session's end fills it,
  // or until the caller's drop hook releases the slot, callback and all. It runs on the
  // filling thread, or here when the reply is already in. Registered under the slot's lock, as
  // the drop hook may take the slot meanwhile.
  bool now = false;
  {
    std::lock_guard lock(pending->mu);
    if (!pending->slot) return;  // the caller has left
    std::function<void()> callback = [pending] { pending->deliver(); };
    now = !pending->slot->on_later_completion(callback);
  }
  if (now) pending->deliver();
}

}  // namespace corvane_core
