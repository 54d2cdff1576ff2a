// The waiting core shared by every runtime primitive: a list of suspended asynchronous waits,
// kept under the primitive's own mutex, each completed exactly once (woken, or aborted by its
// cancellation slot). Completions are always posted to the waiting handler's executor, never run
// inline on the waking thread. Thread-safe under the owner's mutex as documented per function.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace rt {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

class WaitRegistry;

// One suspended wait. `fire` hands the outcome to the handler's executor. Whoever takes the op
// out of its primitive's state owns it.
class WaitOp {
 public:
  virtual ~WaitOp() = default;
  void fire(error_code ec);

  WaitRegistry* registry = nullptr;  // where the op is listed for its context's shutdown
  std::uint64_t registry_key = 0;

 private:
  virtual void do_fire(error_code ec) = 0;
};

template <class Handler>
class WaitOpImpl final : public WaitOp {
 public:
  explicit WaitOpImpl(Handler h) : handler_(std::move(h)) {}
  const Handler& handler() const { return handler_; }

 private:
  void do_fire(error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }
  Handler handler_;
};

// The suspended waits of one execution context. A suspended task lives in its wait's handler,
// and the task usually keeps the primitive alive: when the context shuts down nothing else
// would ever destroy it (with the sockets and memory it holds), so the registry does.
class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;
  // Takes the op out of its primitive (null when it has already left).
  using Taker = std::function<std::unique_ptr<WaitOp>()>;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // False once the context is shutting down.
  bool add(std::uint64_t key, Taker taker) {
    std::lock_guard lock(mu_);
    if (shut_) return false;
    takers_.emplace(key, std::move(taker));
    return true;
  }
  void remove(std::uint64_t key) {
    std::lock_guard lock(mu_);
    takers_.erase(key);
  }
  static std::uint64_t next_key() {
    static std::atomic<std::uint64_t> k{0};
    return ++k;
  }

 private:
  void shutdown() override {
    std::map<std::uint64_t, Taker> all;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      all.swap(takers_);
    }
    std::vector<std::unique_ptr<WaitOp>> ops;
    for (auto& [key, take] : all) {
      if (auto op = take()) {
        op->registry = nullptr;
        ops.push_back(std::move(op));
      }
    }
    // Destroying the handlers destroys the suspended tasks, which may release other waits.
    ops.clear();
  }

  std::mutex mu_;
  bool shut_ = false;
  std::map<std::uint64_t, Taker> takers_;
};

inline void WaitOp::fire(error_code ec) {
  if (registry) registry->remove(registry_key);
  registry = nullptr;
  do_fire(ec);
}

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
        auto& registry = asio::use_service<WaitRegistry>(
            asio::query(asio::get_associated_executor(handler), asio::execution::context));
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
          const auto key = WaitRegistry::next_key();
          const bool listed = registry.add(key, [w = std::weak_ptr<State>(s), id] {
            std::unique_ptr<WaitOp> taken;
            if (auto sp = w.lock()) {
              std::lock_guard l(sp->mu);
              if (auto it = sp->ops.find(id); it != sp->ops.end()) {
                taken = std::move(it->second);
                sp->ops.erase(it);
              }
            }
            return taken;
          });
          if (listed) {
            op->registry = &registry;
            op->registry_key = key;
          }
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
