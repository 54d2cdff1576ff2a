// Connects a runtime one-shot reply slot to a coroutine's completer: the reply is handed over
// on whichever thread sends it (the transport's read task, typically) without touching Python,
// and an awaiting side that goes away drops the receiver, so a late reply is discarded.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "corvane_client/coro.hpp"
#include "rt/oneshot.hpp"

namespace corvane_client::coro {

// `map(T&&)` returns the completion value U (or throws nothing; report failures by returning
// an error-carrying U). When the sender goes without a value, `closed` is the error.
template <class T, class U, class Map>
void complete_from(rt::OneshotReceiver<T> rx, CompleterOf<U> c, Map map, RecipeError closed) {
  struct Holder {
    std::mutex mu;
    std::optional<rt::OneshotReceiver<T>> rx;
  };
  auto holder = std::make_shared<Holder>();
  holder->rx.emplace(std::move(rx));
  c.on_drop([holder] {
    std::optional<rt::OneshotReceiver<T>> gone;
    std::lock_guard lock(holder->mu);
    gone = std::move(holder->rx);
    holder->rx.reset();
  });
  // Runs on the sending thread, or here at once when the reply is already in. The pending
  // callback keeps `holder` alive; completion or a drop (which releases the receiver and its
  // callback) ends that cycle. Drops happen on the loop thread, which is this thread now.
  holder->rx->on_complete([holder, c, map = std::move(map), closed = std::move(closed)]() mutable {
    std::optional<T> value;
    {
      std::lock_guard lock(holder->mu);
      if (!holder->rx) return;
      value = holder->rx->try_recv();
    }
    if (value)
      c.set_value(map(std::move(*value)));
    else
      c.set_error(std::move(closed));
  });
}

}  // namespace corvane_client::coro
