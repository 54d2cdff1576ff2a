#include "corvane_client/blocking.hpp"

#include <boost/asio/post.hpp>

#include "rt/runtime.hpp"

namespace corvane_client::blocking {

namespace {

struct Pool {
  rt::Runtime runtime{2, "corvane-blocking"};
  std::shared_ptr<coro::Waker> waker = coro::Waker::create("corvane-bwaker");
};

Pool& pool() {
  static Pool* p = new Pool();  // never joined: it may still be busy when the process exits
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
