#include "corvane_client/blocking.hpp"

#include <atomic>

#include <boost/asio/post.hpp>

#include "rt/runtime.hpp"

namespace corvane_client::blocking {

namespace {

struct Pool {
  rt::Runtime runtime{2, "corvane-blocking"};
  std::shared_ptr<coro::Waker> waker = coro::Waker::create("corvane-bwaker");
};

// Never joined nor destroyed: it may still be busy when the process exits. A forked child gets
// a pool of its own, the parent's threads being absent there.
Pool& pool() {
  static std::atomic<Pool*> current{nullptr};
  Pool* p = current.load(std::memory_order_acquire);
  while (p == nullptr || p->runtime.inherited()) {
    auto* fresh = new Pool();
    if (current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread's won; `p` now holds it
  }
  return *p;
}

}  // namespace

void post(std::function<void()> work) {
  boost::asio::post(pool().runtime.executor(), std::move(work));
}

const std::shared_ptr<coro::Waker>& waker() {
  return pool().waker;
}

}  // namespace corvane_client::blocking
