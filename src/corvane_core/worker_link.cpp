#include "corvane_core/worker_link.hpp"

namespace corvane_core {

CallResult<Response> flatten(ReplySlot& slot) {
  auto reply = slot.try_recv();
  if (!reply) return wire::unexpected(CallError::receive_closed());
  if (auto* text = reply->error()) return wire::unexpected(CallError::ostrelin(*text));
  return std::move(*reply->response());
}

CallStatus from_unit_result(const UnitResult& r) {
  if (const auto* e = r.error()) return wire::unexpected(CallError::worker(e->msg));
  return {};
}

namespace detail {

void push_and_then(WorkerLink& link, Request request, std::string request_debug,
                   std::function<void(CallResult<Response>, const std::string&)> then) {
  auto slot = link.push(std::move(request));
  if (!slot) return then(wire::unexpected(std::move(slot).error()), request_debug);
  // The slot stays alive inside its own callback until the reply (or the session's end)
  // fills it; a caller that stopped waiting simply never sees the value.
  auto held = std::make_shared<ReplySlot>(std::move(*slot));
  held->on_complete([held, then = std::move(then), debug = std::move(request_debug)]() mutable {
    auto r = flatten(*held);
    then(std::move(r), debug);
  });
}

}  // namespace detail

}  // namespace corvane_core
