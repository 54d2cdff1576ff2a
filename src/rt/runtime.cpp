#include "rt/runtime.hpp"

#include <pthread.h>

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace rt {

namespace {
thread_local const void* t_current_runtime = nullptr;
}

struct Runtime::Impl {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::once_flag stopped;

  Impl() : work(std::in_place, context.get_executor()) {}
};

Runtime::Runtime(std::size_t threads, std::string name) : impl_(std::make_shared<Impl>()) {
  if (threads == 0) threads = 1;
  if (name.size() > 15) name.resize(15);
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    Impl* impl = impl_.get();
    impl_->threads.emplace_back([impl, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      t_current_runtime = impl;
      // A task that throws has already reported through its completion handler; anything
      // escaping run() is a broken invariant, so let it terminate.
      impl->context.run();
      t_current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

asio::io_context::executor_type Runtime::executor() const {
  return impl_->context.get_executor();
}

asio::io_context& Runtime::context() {
  return impl_->context;
}

bool Runtime::in_worker_thread() const {
  return impl_ && t_current_runtime == impl_.get();
}

void Runtime::shutdown() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    impl_->work.reset();
    impl_->context.stop();
    if (in_worker_thread()) {
      // This thread cannot join itself: a reaper joins every thread, this one included once it
      // has left run(), and only then destroys the context.
      std::thread([impl = impl_] {
        for (auto& t : impl->threads) t.join();
      }).detach();
      return;
    }
    for (auto& t : impl_->threads) t.join();
  });
}

namespace detail {

std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail
}  // namespace rt
