// An io_context on threads of its own, and block_on to run one awaitable to completion from the
// test's thread. An operation that does not complete within the deadline fails the test and
// aborts the process, since the operation still refers to the test's state.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace test_support {

class IoRuntime {
 public:
  explicit IoRuntime(std::size_t threads = 1,
                     std::chrono::steady_clock::duration deadline = std::chrono::seconds(10))
      : deadline_(deadline) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;
  ~IoRuntime() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T block_on(boost::asio::awaitable<T> aw) {
    // Through optional: use_future needs a default-constructible result.
    auto wrapped = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(op);
    };
    auto fut = boost::asio::co_spawn(ioc_, wrapped(std::move(aw)), boost::asio::use_future);
    if (fut.wait_for(deadline_) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not complete";
      std::abort();
    }
    return std::move(*fut.get());
  }

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(ioc_)};
  std::chrono::steady_clock::duration deadline_;
  std::vector<std::thread> threads_;
};

}  // namespace test_support
