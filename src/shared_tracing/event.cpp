#include "shared_tracing/event.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace shared_tracing {
namespace {

// Readers take a copy of the pointer under a mutex: installation is rare, emission frequent but
// short, and the copy keeps the subscriber alive while it writes. Never destroyed: a thread may
// still log while the process's static destructors run.
std::mutex g_mutex;
// A thread that held it at a fork is absent in the child, which would wait for it forever at
// its first line; the slot is written only while a subscriber is installed, before any fork.
[[maybe_unused]] const int g_subscriber_fork_reset =
    pthread_atfork(nullptr, nullptr, [] { new (&g_mutex) std::mutex(); });
std::atomic<bool> g_any{false};
std::shared_ptr<Subscriber>& subscriber_slot() {
  static auto* slot = new std::shared_ptr<Subscriber>();
  return *slot;
}

std::shared_ptr<Subscriber> current() {
  if (!g_any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_mutex);
  return subscriber_slot();
}

std::shared_ptr<Subscriber> exchange(std::shared_ptr<Subscriber> next) {
  std::lock_guard lock(g_mutex);
  auto& slot = subscriber_slot();
  auto previous = std::move(slot);
  slot = std::move(next);
  g_any.store(slot != nullptr, std::memory_order_release);
  return previous;
}

thread_local std::vector<const SpanData*> t_spans;

}  // namespace

bool set_global_default(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_mutex);
  auto& slot = subscriber_slot();
  if (slot) return false;
  slot = std::move(subscriber);
  g_any.store(slot != nullptr, std::memory_order_release);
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

std::span<const SpanData* const> current_spans() noexcept {
  return {t_spans.data(), t_spans.size()};
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields)
    : data_{level, target, name, {}} {
  auto s = current();
  if (!s) return;
  try {
    data_.fields.assign(fields.begin(), fields.end());
    if (!s->span_enabled(data_)) return;
    t_spans.push_back(&data_);
    entered_ = true;
  } catch (...) {
    // Out of memory: the span is simply not recorded.
  }
}

Span::~Span() {
  if (!entered_) return;
  // Strict nesting keeps this the last entry; the search only guards against misuse.
  if (auto it = std::find(t_spans.rbegin(), t_spans.rend(), &data_); it != t_spans.rend()) {
    t_spans.erase(std::next(it).base());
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
