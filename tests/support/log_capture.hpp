// Captures log events from any thread: install with shared_tracing::testing::ScopedSubscriber.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shared_tracing/event.hpp"

namespace test_support {

struct LoggedEvent {
  shared_tracing::Level level;
  std::string target;
  std::string message;
  std::size_t fields = 0;  // how many structured fields came with it
};

class LogCapture : public shared_tracing::Subscriber {
 public:
  bool enabled(shared_tracing::Level, std::string_view) const override { return true; }
  void on_event(const shared_tracing::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back({e.level, std::string(e.target), std::string(e.message), e.fields.size()});
  }
  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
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

 private:
  mutable std::mutex mu_;
  std::vector<LoggedEvent> events_;
};

}  // namespace test_support
