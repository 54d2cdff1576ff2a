#include "shared_tracing/event.hpp"

#include <atomic>
#include <mutex>

namespace shared_tracing {
namespace {

// Readers take a copy of the pointer under a mutex: installation is rare, emission frequent but
// short, and the copy keeps the subscriber alive while it writes.
std::mutex g_mutex;
std::shared_ptr<Subscriber> g_subscriber;
std::atomic<bool> g_any{false};

std::shared_ptr<Subscriber> current() {
  if (!g_any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_mutex);
  return g_subscriber;
}

std::shared_ptr<Subscriber> exchange(std::shared_ptr<Subscriber> next) {
  std::lock_guard lock(g_mutex);
  auto previous = std::move(g_subscriber);
  g_subscriber = std::move(next);
  g_any.store(g_subscriber != nullptr, std::memory_order_release);
  return previous;
}

}  // namespace

bool set_global_default(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_mutex);
  if (g_subscriber) return false;
  g_subscriber = std::move(subscriber);
  g_any.store(g_subscriber != nullptr, std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  auto s = current();
  return s && s->enabled(level, target);
}

void emit(const Event& event) {
  if (auto s = current()) {
    try {
      s->on_event(event);
    } catch (...) {
      // A failing sink loses the line; logging never takes its caller down.
    }
  }
}

namespace testing {

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber)
    : previous_(exchange(std::move(subscriber))) {}

ScopedSubscriber::~ScopedSubscriber() {
  exchange(std::move(previous_));
}

}  // namespace testing
}  // namespace shared_tracing
