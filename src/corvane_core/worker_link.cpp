#include "corvane_core/worker_link.hpp"

#include <optional>

namespace corvane_core {

namespace {

// The reply slot of one step, shared by its completion callback and the caller's drop hook;
// whichever takes it first decides whether the reply is read.
struct Pending {
  std::mutex mu;
  std::shared_ptr<ReplySlot> slot;

  std::shared_ptr<ReplySlot> take() {
    std::lock_guard lock(mu);
    return std::exchange(slot, nullptr);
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
  std::shared_ptr<ReplySlot> slot;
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
      slot = std::make_shared<ReplySlot>(std::move(*queued));
      pending->slot = slot;
      previous = std::exchange(drop_, [pending] { pending->take(); });
    }
  }
  previous = nullptr;
  // Reported outside the lock: `then` may send the next step.
  if (refused) return then(wire::unexpected(std::move(*refused)));
  // The slot's callback keeps `pending` (and so the slot) alive until the reply or the
  // session's end fills it, or until the caller's drop hook releases the slot, callback and
  // all. It runs on the filling thread, or here at once when the reply is already in.
  slot->on_complete([pending, then = std::move(then)]() mutable {
    auto mine = pending->take();
    if (!mine) return;  // the caller has left
    then(ostrelin_shared::client::flatten_reply(mine->try_recv()));
  });
}

}  // namespace corvane_core
