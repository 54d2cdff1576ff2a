// The waiting core shared by every runtime primitive: a list of suspended asynchronous waits,
// kept under the primitive's own mutex, each completed exactly once (woken, or aborted by its
// cancellation slot). Completions are always posted to the waiting handler's executor, never run
// inline on the waking thread. Thread-safe under the owner's mutex as documented per function.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace rt {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

// One suspended wait. `fire` hands the outcome to the handler's executor.
class WaitOp {
 public:
  virtual ~WaitOp() = default;
  virtual void fire(error_code ec) = 0;
};

template <class Handler>
class WaitOpImpl final : public WaitOp {
 public:
  explicit WaitOpImpl(Handler h) : handler_(std::move(h)) {}
  void fire(error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
};

// The waiting parties of one primitive. All members are guarded by `mu`.
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;  // blocking waiters (threads outside the runtime)
  std::map<std::uint64_t, std::unique_ptr<WaitOp>> ops;
  std::uint64_t next_id = 0;

  // Takes every suspended wait out; fire them after unlocking.
  std::map<std::uint64_t, std::unique_ptr<WaitOp>> take_all() { return std::exchange(ops, {}); }
  // Takes the oldest suspended wait out, or null.
  std::unique_ptr<WaitOp> take_one() {
    if (ops.empty()) return nullptr;
    auto it = ops.begin();
    auto op = std::move(it->second);
    ops.erase(it);
    return op;
  }
};

inline void fire_all(std::map<std::uint64_t, std::unique_ptr<WaitOp>> ops) {
  for (auto& [id, op] : ops) op->fire({});
}

// Suspends until woken or cancelled. `ready()` is evaluated under the state's mutex: when it
// holds, the wait completes at once (posted) and nothing is registered. `State` derives from
// WaitState and is kept alive by the shared pointer for as long as the wait is suspended.
// Completion signature: void(error_code), operation_aborted when cancelled.
template <class State, class Ready, class Token>
auto async_wait(std::shared_ptr<State> state, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, std::shared_ptr<State> s, Ready is_ready) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_unique<WaitOpImpl<H>>(std::move(handler));
        std::uint64_t id;
        {
          std::unique_lock lock(s->mu);
          if (is_ready()) {
            lock.unlock();
            op->fire({});
            return;
          }
          id = s->next_id++;
          s->ops.emplace(id, std::move(op));
        }
        // A stale handler (the wait was already woken) finds nothing to remove and does nothing.
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<State>(s), id](asio::cancellation_type) {
            auto sp = w.lock();
            if (!sp) return;
            std::unique_ptr<WaitOp> mine;
            {
              std::lock_guard lock(sp->mu);
              auto it = sp->ops.find(id);
              if (it == sp->ops.end()) return;
              mine = std::move(it->second);
              sp->ops.erase(it);
            }
            mine->fire(asio::error::operation_aborted);
          });
        }
      },
      token, std::move(state), std::move(ready));
}

}  // namespace detail
}  // namespace rt
