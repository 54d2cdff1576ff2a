// Wake-ups held back while one thread hands over a run of results, so that whoever waits for
// them is woken once for the run rather than once per result. A batch is opened around each
// hand-over with a `WakeBatch::Scope` on the thread doing it; a wake-up that finds a batch
// open on its thread is held in that batch, and the batch's owner releases every held wake-up
// when the run ends (a connection: when its reader has used up what one socket read brought).
// A batch is used by one thread at a time (its owner's executor); `Scope` is per thread.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace rt {

// Something that can be woken from any thread without waiting.
class Wakeable {
 public:
  virtual void wake_now() noexcept = 0;

 protected:
  ~Wakeable() = default;
};

class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { release(); }

  // The batch open on this thread, or null: then wake at once.
  static WakeBatch* current() noexcept { return current_; }

  // Keeps `w` until `release`.
  void hold(std::shared_ptr<Wakeable> w) { held_.push_back(std::move(w)); }

  // Wakes everything held, in the order held.
  void release() noexcept {
    if (held_.empty()) return;
    // Everything held stays alive until all are woken; the list keeps its storage for the next run.
    for (auto& w : held_) w->wake_now();
    held_.clear();
  }

  // Opens `batch` on this thread for the scope's life.
  class Scope {
   public:
    explicit Scope(WakeBatch& batch) noexcept : previous_(std::exchange(current_, &batch)) {}
    ~Scope() { current_ = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WakeBatch* previous_;
  };

 private:
  std::vector<std::shared_ptr<Wakeable>> held_;
  inline static thread_local WakeBatch* current_ = nullptr;
};

}  // namespace rt
