// Captures log events from any thread: install with shared_tracing::testing::ScopedSubscriber,
// or hold a ScopedLogCapture, which installs one for its lifetime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared_tracing/event.hpp"

namespace test_support {

struct LoggedEvent {
  shared_tracing::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;  // each value as text
};

class LogCapture : public shared_tracing::Subscriber {
 public:
  using Match = std::function<bool(const std::string&)>;

  LogCapture() = default;
  // Records the events of `target` only.
  explicit LogCapture(std::string target) : only_(std::move(target)) {}

  bool enabled(shared_tracing::Level, std::string_view target) const override {
    return !only_ || target == *only_;
  }
  void on_event(const shared_tracing::Event& e) override {
    if (!enabled(e.level, e.target)) return;
    LoggedEvent logged{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) logged.fields[std::string(f.name)] = text_of(f.value);
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(logged));
    }
    cv_.notify_all();
  }
  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events logged under `target`, in order.
  std::vector<LoggedEvent> events_of(std::string_view target) const {
    std::vector<LoggedEvent> out;
    for (auto& e : events())
      if (e.target == target) out.push_back(std::move(e));
    return out;
  }
  // The messages logged at `level` under `target`, in order.
  std::vector<std::string> messages(shared_tracing::Level level, std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.level == level && e.target == target) out.push_back(e.message);
    return out;
  }
  // Every event as "<target> <message>", in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.target + " " + e.message);
    return out;
  }

  // How many events at `level` have a message that satisfies `match`.
  std::size_t count(shared_tracing::Level level, const Match& match) const {
    std::lock_guard lock(mu_);
    return count_locked(level, match);
  }
  std::size_t count_text(shared_tracing::Level level, const std::string& text) const {
    return count(level, [&](const std::string& s) { return s == text; });
  }
  // Waits until `n` events at `level` have a message that satisfies `match`.
  bool wait(shared_tracing::Level level, const Match& match, std::size_t n = 1,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_locked(level, match) >= n; });
  }
  bool wait_text(shared_tracing::Level level, const std::string& text, std::size_t n = 1) const {
    return wait(
        level, [&](const std::string& s) { return s == text; }, n);
  }
  // Every event as "<level> <target> <message>", a line each: for failure messages.
  std::string dump() const {
    std::string out;
    for (const auto& e : events())
      out += std::to_string(static_cast<int>(e.level)) + " " + e.target + " " + e.message + "\n";
    return out;
  }

 private:
  static std::string text_of(const shared_tracing::FieldValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, shared_tracing::Text> ||
                        std::is_same_v<T, shared_tracing::Display>)
            return x.value;
          else if constexpr (std::is_same_v<T, bool>)
            return x ? "true" : "false";
          else
            return std::to_string(x);
        },
        v);
  }
  std::size_t count_locked(shared_tracing::Level level, const Match& match) const {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.level == level && match(e.message)) ++n;
    return n;
  }

  std::optional<std::string> only_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LoggedEvent> events_;
};

// A LogCapture installed as the subscriber while this lives; `->` reaches the capture.
class ScopedLogCapture {
 public:
  ScopedLogCapture() = default;
  explicit ScopedLogCapture(std::string target)
      : capture_(std::make_shared<LogCapture>(std::move(target))) {}
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  LogCapture* operator->() const { return capture_.get(); }
  LogCapture& operator*() const { return *capture_; }

 private:
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
  shared_tracing::testing::ScopedSubscriber scope_{capture_};
};

}  // namespace test_support
