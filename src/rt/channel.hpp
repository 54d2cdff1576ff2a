// Unbounded multi-producer, single-consumer channel. Producers never wait: `send` queues the
// value, or hands it back untouched when the receiver is gone. The receiver awaits the next
// value from Asio, polls it, or waits for it with a deadline from any thread; it sees the end
// once every sender is gone and the queue is empty. Senders and the receiver may be used from
// any thread; one receiver object is not used by two threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/wait.hpp"

namespace rt {

template <class T>
class Sender;
template <class T>
class Receiver;

// Something to wake when a channel gets a value or closes, without an asynchronous wait: armed
// once on the receiver, used up by the first send (or close) after arming. `wake` runs on the
// sending thread and must only hand the work on (post it), never block.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

namespace detail {

// First in, first out over two vectors that trade places: once the queue has grown to its
// peak, a value queued and taken allocates nothing (a deque of items this large allocates a
// node for each). Taking destroys the slot's value at once.
template <class T>
class Fifo {
 public:
  bool empty() const { return next_ == out_.size() && in_.empty(); }

  void push_back(T&& value) { in_.emplace_back(std::move(value)); }

  std::optional<T> pop() {
    if (next_ == out_.size()) {
      if (in_.empty()) return std::nullopt;
      out_.clear();
      next_ = 0;
      out_.swap(in_);
      // Storage left by a burst far above today's level is given back.
      if (in_.capacity() > kKeep && in_.capacity() / 8 > out_.size())
        std::vector<std::optional<T>>().swap(in_);
    }
    std::optional<T>& slot = out_[next_++];
    std::optional<T> v(std::move(*slot));
    slot.reset();
    return v;
  }

  void swap(Fifo& o) noexcept {
    out_.swap(o.out_);
    in_.swap(o.in_);
    std::swap(next_, o.next_);
  }

 private:
  static constexpr std::size_t kKeep = 1024;
  std::vector<std::optional<T>> out_;  // taken from, from `next_` on
  std::vector<std::optional<T>> in_;   // queued to, after all of `out_`
  std::size_t next_ = 0;
};

inline void wake(std::weak_ptr<Waker>& w) {
  if (auto p = std::exchange(w, {}).lock()) p->wake();
}

template <class T>
struct ChannelState : WaitState {
  Fifo<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::weak_ptr<Waker> waker;

  bool closed() const { return senders == 0; }
};

}  // namespace detail

// How a blocking wait ended.
enum class WaitStatus : unsigned char { ready, closed, timed_out };

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value. When the receiver is gone the value is left as it was and false returned.
  bool send(T&& value) const {
    if (!s_) return false;
    std::unique_ptr<detail::WaitOp> waiter;
    std::weak_ptr<Waker> waker;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
      waiter = s_->take_one();
      waker.swap(s_->waker);
    }
    s_->cv.notify_all();
    if (waiter) waiter->fire({});
    detail::wake(waker);
    return true;
  }

  // True once the receiver is gone: nothing sent can be received any more.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

  // Lets go of this sender now (the last one closes the channel).
  void reset() { release(); }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_ptr<detail::WaitOp> waiter;
    std::weak_ptr<Waker> waker;
    {
      std::lock_guard lock(s->mu);
      if (--s->senders == 0) {
        waiter = s->take_one();
        waker.swap(s->waker);
      }
    }
    s->cv.notify_all();
    if (waiter) waiter->fire({});
    detail::wake(waker);
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, or nothing once every sender is gone and the queue is drained. Do not race
  // it against other waits (`a || b`): a value taken by a receive that then loses the race is
  // dropped with its result. Race `ready()` instead and take the value with `try_recv`.
  asio::awaitable<std::optional<T>> recv() { return recv_impl(s_); }

  // Completes once a value is queued or every sender is gone; takes nothing, so it may lose a
  // race without losing a value.
  asio::awaitable<void> ready() { return ready_impl(s_); }

  // Arms `waker` for the next value or the end; wakes it at once when one is already there.
  // Replaces a waker armed earlier that has not been used.
  void arm(std::weak_ptr<Waker> waker) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->queue.empty() && !s_->closed()) {
        s_->waker = std::move(waker);
        return;
      }
    }
    detail::wake(waker);
  }
  void disarm() {
    std::weak_ptr<Waker> gone;
    std::lock_guard lock(s_->mu);
    gone.swap(s_->waker);
  }

  // The next value if one is queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    return pop_locked(*s_);
  }

  // Blocks the calling thread (never a runtime worker) until a value, the end, or the deadline.
  WaitStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(s_->mu);
    const bool woke =
        s_->cv.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->closed(); });
    if (!woke) return WaitStatus::timed_out;
    out = pop_locked(*s_);
    return out ? WaitStatus::ready : WaitStatus::closed;
  }
  WaitStatus recv_for(std::chrono::steady_clock::duration d, std::optional<T>& out) {
    return recv_until(std::chrono::steady_clock::now() + d, out);
  }

  // True when every sender is gone (values may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(s_->mu);
    return s_->closed();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  static std::optional<T> pop_locked(detail::ChannelState<T>& s) { return s.queue.pop(); }

  static asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<detail::ChannelState<T>> s) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (auto v = pop_locked(*s)) co_return v;
        if (s->closed()) co_return std::nullopt;
      }
      co_await ready_impl(s);
    }
  }

  static asio::awaitable<void> ready_impl(std::shared_ptr<detail::ChannelState<T>> s) {
    co_await detail::async_wait(
        s, [raw = s.get()] { return !raw->queue.empty() || raw->closed(); }, asio::use_awaitable);
  }

  void release() {
    if (!s_) return;
    detail::Fifo<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
    }
    s_.reset();
    // Queued values are destroyed here, outside the lock: they may own other channels.
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace rt
