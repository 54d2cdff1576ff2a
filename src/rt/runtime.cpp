#include "rt/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace rt {

namespace {
thread_local const void* t_current_runtime = nullptr;
// The lent runtime this thread is running now, if any.
thread_local const void* t_lending = nullptr;
// Bumped in a forked child: a runtime made under an older one belongs to the parent.
std::atomic<unsigned> g_generation{0};
}  // namespace

struct Runtime::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  // Who joins (or lets go) the threads: one party only, so no party waits for another's join.
  enum class Claim : unsigned char { none, shutdown, reaper, stop_all };

  const unsigned generation = g_generation.load();
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Guard> work;
  std::vector<std::thread> threads;
  // Set by each thread as the last thing it does: stop_all joins those, a second shutdown
  // waits for all.
  std::unique_ptr<std::atomic<bool>[]> left;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::atomic<Claim> claim{Claim::none};
  // Left to the process: never destroyed (no reaper could be started to join its threads).
  std::atomic<bool> abandoned{false};

  // Lent runtimes: who runs the context now, and the threads waiting to, oldest first, each
  // woken on its own when its work is done or its turn comes.
  struct Waiting {
    const std::function<bool()>* done;
    std::condition_variable cv;
    bool turn = false;
  };
  bool lent = false;
  std::mutex lend_mu;
  std::atomic<bool> running{false};
  std::vector<Waiting*> waiting;

  // Under lend_mu, by the thread running the context: the oldest waiter runs it next, or
  // nobody does.
  void leave() {
    if (waiting.empty()) {
      running.store(false);
      return;
    }
    waiting.front()->turn = true;
    waiting.front()->cv.notify_one();
  }

  // Whether the calling thread may run this lent context: not inherited, and not running it
  // already.
  bool lendable() const { return lent && !inherited() && t_lending != this; }

  // The calling thread runs the context while this lives (`running` taken already). Handed on
  // however that ends, a handler's exception included (else every other thread would wait for
  // it for good), and the thread's mark restored for a lend of another runtime made from a
  // handler of this one.
  struct Running {
    Impl& impl;
    const void* outer = std::exchange(t_lending, &impl);
    ~Running() {
      t_lending = outer;
      std::lock_guard lock(impl.lend_mu);
      impl.leave();
    }
  };

  bool inherited() const noexcept { return generation != g_generation.load(); }

  void stop() {
    if (stopped.exchange(true)) return;
    work.clear();
    for (auto& c : contexts) c->stop();
    if (lent) {
      std::lock_guard lock(lend_mu);
      for (auto* w : waiting) w->cv.notify_one();
    }
  }

  // True if `who` now owns the join; otherwise `holder` names who does.
  bool take(Claim who, Claim& holder) {
    holder = Claim::none;
    return claim.compare_exchange_strong(holder, who);
  }

  bool all_left() const {
    if (lent) return !running.load();
    for (std::size_t i = 0; i < threads.size(); ++i)
      if (!left[i].load()) return false;
    return true;
  }

  void wait_all_left() const {
    for (std::size_t i = 0; i < threads.size(); ++i) left[i].wait(false);
  }

  // The deleter of every owner's shared_ptr.
  static void release(Impl* impl) noexcept;
};

// Every runtime alive, for the end of the process. Never destroyed: a runtime may go after the
// static destructors.
struct Runtime::Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<Impl>> live;
  // Set by stop_all: from then on no runtime is destroyed and no reaper is started.
  bool ending = false;
  // Impls being destroyed, which stop_all waits for.
  std::size_t destroying = 0;

  static inline std::atomic<Registry*> instance{nullptr};
  static const bool fork_handled;

  // No function-local static: a fork while another thread was inside its initialisation would
  // leave the child waiting for that thread forever.
  static Registry& get() {
    Registry* current = instance.load();
    if (current) return *current;
    auto* made = new Registry();
    if (instance.compare_exchange_strong(current, made)) return *made;
    delete made;
    return *current;
  }

  // Only the forking thread lives on in the child: the parent's state, perhaps locked or half
  // updated by a thread that is not here, is dropped unread and undestroyed, and every runtime
  // made so far becomes inherited. No allocation: the child may be on its way to exec.
  static void forked_child() noexcept {
    if (auto* current = instance.load()) new (current) Registry();
    g_generation.fetch_add(1);
  }

  bool ended() {
    std::lock_guard lock(mu);
    return ending;
  }

  void add(const std::shared_ptr<Impl>& impl) {
    std::lock_guard lock(mu);
    std::erase_if(live, [](const std::weak_ptr<Impl>& w) { return w.expired(); });
    live.push_back(impl);
  }
};

// Installed while the library loads, so that it is in place before runtimes are made.
const bool Runtime::Registry::fork_handled =
    pthread_atfork(nullptr, nullptr, &Runtime::Registry::forked_child) == 0;

void Runtime::Impl::release(Impl* impl) noexcept {
  // An inherited one's contexts may be locked by a thread of the parent: never touched.
  if (impl->inherited() || impl->abandoned.load()) return;
  auto& registry = Registry::get();
  {
    std::lock_guard lock(registry.mu);
    // Past stop_all, tasks are left where they stand: their frames hold transfers, handles and
    // log records whose destructors would race the exit handlers.
    if (registry.ending) return;
    ++registry.destroying;
  }
  delete impl;
  std::lock_guard lock(registry.mu);
  --registry.destroying;
}

Runtime::Runtime(std::size_t threads, std::string name, Scheduling scheduling)
    : impl_(new Impl(), &Impl::release) {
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
        // The Impl outlives this: whoever destroys it has joined this thread first.
        impl->left[i].store(true);
        impl->left[i].notify_all();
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

Runtime::Runtime(Lent) : impl_(new Impl(), &Impl::release) {
  impl_->lent = true;
  impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
  impl_->work.emplace_back(impl_->contexts.back()->get_executor());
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

// A forked child's thread may still carry an inherited runtime here: the generation tells.
bool Runtime::in_worker_thread() const {
  return impl_ && t_current_runtime == impl_.get() && !impl_->inherited();
}

bool Runtime::inherited() const noexcept {
  return impl_ && impl_->inherited();
}

bool Runtime::stopping_here() {
  const auto* impl = static_cast<const Impl*>(t_current_runtime);
  return impl && !impl->inherited() && impl->stopped.load();
}

void Runtime::shutdown() {
  if (!impl_ || impl_->inherited()) return;
  if (impl_->lent) {
    // No thread to join: a thread running the context leaves after its handler, holding the
    // Impl until then.
    impl_->stop();
    return;
  }
  Impl::Claim holder;
  if (in_worker_thread()) {
    impl_->stop();
    // This thread cannot join itself: a reaper joins every thread, this one included once it
    // has left run(), and then lets the Impl go.
    auto& registry = Registry::get();
    std::lock_guard lock(registry.mu);
    // Ending: stop_all owns the runtime, or it was made after and is left to the process.
    if (registry.ending || !impl_->take(Impl::Claim::reaper, holder)) return;
    try {
      std::thread([impl = impl_] {
        for (auto& t : impl->threads) t.join();
      }).detach();
    } catch (...) {
      impl_->abandoned.store(true);
    }
    return;
  }
  // Claimed before stopping: once the threads are seen stopping, who joins them is settled.
  const bool mine = impl_->take(Impl::Claim::shutdown, holder);
  impl_->stop();
  if (mine) {
    for (auto& t : impl_->threads) t.join();
  } else if (holder == Impl::Claim::shutdown && !Registry::get().ended()) {
    // Another caller is joining: returning earlier than it would lets a handler outlive this.
    // Not once the process is ending, which a busy handler must not stall.
    impl_->wait_all_left();
  }
  // A reaper's threads are about to leave; stop_all's are joined or let go by it.
}

bool Runtime::lend(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) {
  // Held while running: a handler may let the Runtime go.
  const std::shared_ptr<Impl> impl = impl_;
  if (!impl || !impl->lendable()) return false;
  {
    std::unique_lock lock(impl->lend_mu);
    if (impl->running.load()) {
      Impl::Waiting me{&done, {}, false};
      impl->waiting.push_back(&me);
      while (!me.turn && !impl->stopped.load() && !done())
        if (me.cv.wait_until(lock, until) == std::cv_status::timeout) break;
      std::erase(impl->waiting, &me);
      if (!me.turn) return !impl->stopped.load();
      // The context is this thread's now; a turn not taken goes on to the next.
      if (impl->stopped.load() || done() || std::chrono::steady_clock::now() >= until) {
        impl->leave();
        return !impl->stopped.load();
      }
    } else {
      if (impl->stopped.load()) return false;
      if (done()) return true;
      impl->running.store(true);
    }
  }
  const Impl::Running running{*impl};
  auto& context = *impl->contexts.front();
  while (!done() && context.run_one_until(until) != 0) {
  }
  return !impl->stopped.load();
}

void Runtime::poll() {
  const std::shared_ptr<Impl> impl = impl_;
  if (!impl || !impl->lendable()) return;
  {
    std::lock_guard lock(impl->lend_mu);
    if (impl->running.load() || impl->stopped.load()) return;
    impl->running.store(true);
  }
  const Impl::Running running{*impl};
  impl->contexts.front()->poll();
}

void Runtime::Waker::operator()() const {
  const auto impl = impl_.lock();
  if (!impl) return;
  std::lock_guard lock(impl->lend_mu);
  for (auto* w : impl->waiting)
    if ((*w->done)()) w->cv.notify_one();
}

Runtime::Waker Runtime::waker() const {
  Waker w;
  w.impl_ = impl_;
  return w;
}

void Runtime::stop_all(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  auto& registry = Registry::get();
  // Held to the end: none of them is destroyed, even after this returns.
  std::vector<std::shared_ptr<Impl>> live;
  {
    std::lock_guard lock(registry.mu);
    registry.ending = true;
    for (auto& w : registry.live)
      if (auto impl = w.lock()) live.push_back(std::move(impl));
  }
  std::vector<Impl*> waited, mine;
  for (auto& impl : live) {
    if (t_current_runtime == impl.get()) continue;
    impl->stop();
    waited.push_back(impl.get());
    Impl::Claim holder;
    // Joined by a shutdown or a reaper already: only waited for, never joined here.
    if (impl->take(Impl::Claim::stop_all, holder)) mine.push_back(impl.get());
  }
  for (;;) {
    bool done = true;
    for (const auto* impl : waited) done = done && impl->all_left();
    if (done) {
      std::lock_guard lock(registry.mu);
      done = registry.destroying == 0;
    }
    if (done || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto* impl : mine) {
    for (std::size_t i = 0; i < impl->threads.size(); ++i) {
      if (impl->left[i].load()) {
        impl->threads[i].join();
      } else {
        impl->threads[i].detach();  // its runtime is never destroyed: the process is ending
      }
    }
  }
}

unsigned fork_generation() noexcept {
  return g_generation.load();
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
