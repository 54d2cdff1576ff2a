#include "rt/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace rt {

namespace {
thread_local const void* t_current_runtime = nullptr;
}

struct Runtime::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Guard> work;
  std::vector<std::thread> threads;
  // Set by each thread as the last thing it does: the end of the process joins those.
  std::unique_ptr<std::atomic<bool>[]> left;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopping{false};
  std::once_flag stopped;

  void stop() {
    stopping.store(true);
    work.clear();
    for (auto& c : contexts) c->stop();
  }

  bool all_left() const {
    for (std::size_t i = 0; i < threads.size(); ++i)
      if (!left[i].load()) return false;
    return true;
  }
};

// Every runtime alive, for the end of the process. Never destroyed: a runtime may go after the
// static destructors.
struct Runtime::Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<Impl>> live;
  // Runtimes with a thread let go at the end of the process: their contexts must outlive it.
  std::vector<std::shared_ptr<Impl>> let_go;

  static Registry& get() {
    static auto* r = new Registry();
    return *r;
  }

  void add(const std::shared_ptr<Impl>& impl) {
    std::lock_guard lock(mu);
    std::erase_if(live, [](const std::weak_ptr<Impl>& w) { return w.expired(); });
    live.push_back(impl);
  }

  std::vector<std::shared_ptr<Impl>> take() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Impl>> out;
    for (auto& w : live)
      if (auto impl = w.lock()) out.push_back(std::move(impl));
    return out;
  }
};

Runtime::Runtime(std::size_t threads, std::string name, Scheduling scheduling)
    : impl_(std::make_shared<Impl>()) {
  if (threads == 0) threads = 1;
  if (name.size() > 15) name.resize(15);
  const bool per_thread = scheduling == Scheduling::per_thread;
  const std::size_t contexts = per_thread ? threads : 1;
  for (std::size_t i = 0; i < contexts; ++i) {
    // One thread a context: Asio may then skip waking other threads for what it queues.
    impl_->contexts.push_back(per_thread ? std::make_unique<asio::io_context>(1)
                                         : std::make_unique<asio::io_context>());
    impl_->work.emplace_back(impl_->contexts.back()->get_executor());
  }
  impl_->threads.reserve(threads);
  impl_->left = std::make_unique<std::atomic<bool>[]>(threads);
  // Each thread names itself, and the constructor returns only once all have: until then a
  // thread wears its creator's name, and a caller listing the process's threads would see it.
  // Shared with the threads: one may still be inside count_down() when the wait returns.
  auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      Impl* impl = impl_.get();
      asio::io_context* context = impl->contexts[i % contexts].get();
      impl_->threads.emplace_back([impl, context, name, named, i] {
        // Only the name before the count-down: the constructor waits for it, perhaps holding a
        // lock (the loader's, in a static initialiser) that a first thread-local access can take.
        pthread_setname_np(pthread_self(), name.c_str());
        named->count_down();
        t_current_runtime = impl;
        // A task that throws has already reported through its completion handler; anything
        // escaping run() is a broken invariant, so let it terminate.
        context->run();
        t_current_runtime = nullptr;
        impl->left[i].store(true);
      });
    }
  } catch (...) {
    // A thread could not be started: those that were are stopped and joined, not left
    // joinable (which would terminate).
    shutdown();
    throw;
  }
  named->wait();
  Registry::get().add(impl_);
}

Runtime::~Runtime() {
  shutdown();
}

asio::io_context::executor_type Runtime::executor() const {
  const auto& contexts = impl_->contexts;
  if (contexts.size() == 1) return contexts.front()->get_executor();
  const std::size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed) % contexts.size();
  return contexts[i]->get_executor();
}

bool Runtime::in_worker_thread() const {
  return impl_ && t_current_runtime == impl_.get();
}

bool Runtime::stopping_here() {
  const auto* impl = static_cast<const Impl*>(t_current_runtime);
  return impl && impl->stopping.load();
}

void Runtime::shutdown() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    impl_->stop();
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

void Runtime::stop_all(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  auto live = Registry::get().take();
  std::vector<std::shared_ptr<Impl>> mine;
  for (auto& impl : live) {
    if (t_current_runtime == impl.get()) continue;
    // Those shut down already are joined by whoever did it; they are only waited for.
    std::call_once(impl->stopped, [&] {
      impl->stop();
      mine.push_back(impl);
    });
  }
  for (auto& impl : live) {
    while (!impl->all_left() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& impl : mine) {
    bool kept = false;
    for (std::size_t i = 0; i < impl->threads.size(); ++i) {
      if (impl->left[i].load()) {
        impl->threads[i].join();
      } else {
        impl->threads[i].detach();
        kept = true;
      }
    }
    if (kept) {
      std::lock_guard lock(Registry::get().mu);
      Registry::get().let_go.push_back(impl);
    }
  }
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
