/*
 * Moves a per-thread context into and out of request headers. Two pieces of state meet here: the
 * calling thread's context, swapped by ContextGuard, and one process-wide propagator behind
 * g_mutex. inject_current() joins them by handing the thread's context to the installed
 * propagator, which writes to the carrier. A composite runs its members in order over the same
 * carrier.
 */
#include "shared_tracing/propagation.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>

namespace shared_tracing::propagation {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Every thread starts with a default context; a new thread inherits nothing from its creator.
thread_local Context t_current;

// Never destroyed: a thread may still send a request while the static destructors run.
std::mutex g_mutex;
// A thread that held it at a fork is absent in the child, which would wait for it forever at
// its first request; the slot is written only when the propagator is set, before any fork.
[[maybe_unused]] const int g_propagator_fork_reset =
    pthread_atfork(nullptr, nullptr, [] { new (&g_mutex) std::mutex(); });
// Does no locking itself: callers hold g_mutex while they use the reference.
std::shared_ptr<const TextMapPropagator>& propagator_slot() {
  static auto* slot = new std::shared_ptr<const TextMapPropagator>();
  return *slot;
}

}  // namespace

void Baggage::insert(std::string name, std::string value, std::string metadata) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const BaggageEntry& e) { return e.name == name; });
  // Names stay unique, compared with case. A replaced entry keeps its place but loses its old
  // metadata, even when the new one is empty.
  if (it != entries_.end()) {
    it->value = std::move(value);
    it->metadata = std::move(metadata);
    return;
  }
  entries_.push_back({std::move(name), std::move(value), std::move(metadata)});
}

const BaggageEntry* Baggage::find(std::string_view name) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const BaggageEntry& e) { return e.name == name; });
  return it == entries_.end() ? nullptr : &*it;
}

// The reference shows whatever the thread's context is at the time of reading, so copy it to keep
// it beyond a guard or to use it on another thread.
const Context& Context::current() {
  return t_current;
}

ContextGuard::ContextGuard(Context context)
    : previous_(std::exchange(t_current, std::move(context))) {}

// Guards must end in reverse order and on the thread that made them: ending an outer one first
// would let the inner one bring the outer context back.
ContextGuard::~ContextGuard() {
  t_current = std::move(previous_);
}

void HeaderMap::set(std::string_view key, std::string value) {
  for (auto& [k, v] : entries_) {
    // Header names match regardless of ASCII case, and the first spelling is kept when a value is
    // replaced.
    if (iequals(k, key)) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

std::optional<std::string_view> HeaderMap::get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (iequals(k, key)) return std::string_view(v);
  }
  return std::nullopt;
}

CompositePropagator::CompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> members)
    : members_(std::move(members)) {}

void CompositePropagator::inject(const Context& context, Injector& carrier) const {
  for (const auto& m : members_) m->inject(context, carrier);
}

Context CompositePropagator::extract(const Extractor& carrier, const Context& base) const {
  Context context = base;
  // Each result is the base for the next member, so earlier findings are carried on; without
  // members the base comes back unchanged.
  for (const auto& m : members_) context = m->extract(carrier, context);
  return context;
}

std::vector<std::string_view> CompositePropagator::fields() const {
  std::vector<std::string_view> out;
  for (const auto& m : members_) {
    auto f = m->fields();
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::shared_ptr<const CompositePropagator> propagator_for(std::string_view otel_propagators) {
  std::vector<std::shared_ptr<const TextMapPropagator>> members;
  // A substring search: separators and order in the text do not matter, and unknown names are
  // ignored. If neither name occurs, the composite is empty and injects nothing.
  if (otel_propagators.find("tracecontext") != std::string_view::npos) {
    members.push_back(std::make_shared<TraceContextPropagator>());
  }
  if (otel_propagators.find("baggage") != std::string_view::npos) {
    members.push_back(std::make_shared<BaggagePropagator>());
  }
  return std::make_shared<CompositePropagator>(std::move(members));
}

void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator) {
  std::lock_guard lock(g_mutex);
  propagator_slot() = std::move(propagator);
}

std::shared_ptr<const TextMapPropagator> text_map_propagator() {
  // Stands in while nothing is set, so the result is never null and inject_current() can call it
  // unchecked.
  static const auto* empty =
      new std::shared_ptr<const TextMapPropagator>(std::make_shared<const CompositePropagator>(
          std::vector<std::shared_ptr<const TextMapPropagator>>{}));
  std::lock_guard lock(g_mutex);
  const auto& set = propagator_slot();
  // The copy is made under the lock and keeps the propagator alive for the caller even if another
  // thread replaces it meanwhile.
  return set ? set : *empty;
}

void inject_current(Injector& carrier) {
  text_map_propagator()->inject(Context::current(), carrier);
}

}  // namespace shared_tracing::propagation
