// The delivery state of one session: the send history (numbered frames kept as sent until the
// peer acknowledges them) and the receive order (next expected number, reorder buffer, missing
// numbers with the time they were last marked). The two halves have their own locks and no
// operation takes both, so receiving never waits for the history. Used by the client with
// M = ServerMessage and by the local worker service with M = ClientMessage. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nodra/frames.hpp"
#include "rt/timing.hpp"
#include "shared_tracing/event.hpp"
#include "wire/result.hpp"

namespace nodra {

// The state's lock is unusable (an operation failed half-way while holding it).
struct LockError {
  static constexpr std::string_view kText = "critical poison mutex error";
  std::string text() const { return std::string(kText); }
  friend bool operator==(const LockError&, const LockError&) = default;
};

// A numbered message further ahead of the expected one than the state will buffer for.
struct GapError {
  std::uint64_t seq = 0;
  std::uint64_t expected = 0;
  std::string text() const {
    return fmt::format("sequence number {} is too far ahead of the expected {}", seq, expected);
  }
  friend bool operator==(const GapError&, const GapError&) = default;
};

using MissingSet = std::map<std::uint64_t, std::chrono::steady_clock::time_point>;

// Marks first..last missing, each stamped with the clock read anew; nothing when first > last.
inline void insert_missing_range(MissingSet& missing, std::uint64_t first, std::uint64_t last,
                                 const rt::Clock& clock) {
  for (std::uint64_t n = first; n <= last && first <= last; ++n) {
    missing.insert_or_assign(n, clock.now());
    if (n == UINT64_MAX) break;
  }
}

template <class M>
struct Received {
  std::vector<M> deliver;
  std::optional<Ack> ack;
};

namespace detail {

// A mutex that becomes unusable when an exception leaves a critical section, so a half-done
// change is never seen. Lock with PoisonGuard.
class PoisonMutex {
 public:
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class PoisonGuard;
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonMutex& m)
      : m_(m), lock_(m.mu_), uncaught_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > uncaught_) m_.poisoned_.store(true, std::memory_order_release);
  }
  bool usable() const { return !m_.poisoned(); }

 private:
  PoisonMutex& m_;
  std::lock_guard<std::mutex> lock_;
  int uncaught_;
};

}  // namespace detail

template <class M>
class State {
 public:
  // The default bound on the gap before an out-of-order message.
  static constexpr std::uint64_t kMaxGap = 1'048'576;

  explicit State(std::shared_ptr<const rt::Clock> clock = rt::steady_clock(),
                 std::chrono::steady_clock::duration missing_limit = std::chrono::seconds(120),
                 std::uint64_t max_gap = kMaxGap)
      : clock_(std::move(clock)), missing_limit_(missing_limit), max_gap_(max_gap) {}

  // --- send half ---------------------------------------------------------------------------

  wire::Status<LockError> insert_in_history(std::uint64_t seq, std::string bytes) {
    detail::PoisonGuard g(send_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    history_.insert_or_assign(seq, std::move(bytes));
    return {};
  }

  wire::Result<std::vector<std::uint64_t>, LockError> history_ids() {
    detail::PoisonGuard g(send_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    std::vector<std::uint64_t> ids;
    ids.reserve(history_.size());
    for (const auto& [seq, bytes] : history_) ids.push_back(seq);
    return ids;
  }

  // Copies of the stored frames of the listed numbers still held, in list order.
  wire::Result<std::vector<std::string>, LockError> get_from_history(
      std::span<const std::uint64_t> seqs) {
    detail::PoisonGuard g(send_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    std::vector<std::string> out;
    for (std::uint64_t s : seqs)
      if (auto it = history_.find(s); it != history_.end()) out.push_back(it->second);
    return out;
  }

  // Drops what the peer has received in order; returns the listed missing numbers still held.
  wire::Result<std::vector<std::uint64_t>, LockError> process_peer_ack(const Ack& ack) {
    detail::PoisonGuard g(send_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    history_.erase(history_.begin(), history_.upper_bound(ack.rx_contig));
    std::vector<std::uint64_t> resend;
    for (std::uint64_t n : ack.missing) {
      if (history_.count(n)) {
        resend.push_back(n);
      } else {
        shared_tracing::event(shared_tracing::Level::trace, "nodra",
                              fmt::format("missing {} not found in history", n));
      }
    }
    return resend;
  }

  // --- receive half ------------------------------------------------------------------------

  struct RecvError {
    std::variant<LockError, GapError> error;
  };

  // Orders one numbered message: what to deliver now (ascending) and the Ack to send, if any.
  wire::Result<Received<M>, RecvError> process_recv_msg(std::uint64_t seq, M message) {
    detail::PoisonGuard g(recv_mu_);
    if (!g.usable()) return wire::unexpected(RecvError{LockError{}});
    Received<M> out;
    if (seq < expected_) return out;
    if (seq == expected_) {
      out.deliver.push_back(std::move(message));
      std::uint64_t e = seq + 1;
      for (auto it = buffer_.find(e); it != buffer_.end(); it = buffer_.find(++e))
        out.deliver.push_back(std::move(buffer_.extract(it).mapped()));
      missing_.erase(missing_.lower_bound(seq), missing_.lower_bound(e));
      expected_ = e;
    } else if (!buffer_.count(seq)) {
      if (seq - expected_ > max_gap_) return wire::unexpected(RecvError{GapError{seq, expected_}});
      buffer_.emplace(seq, std::move(message));
      insert_missing_range(missing_, expected_, seq - 1, *clock_);
    }
    Ack ack{expected_ - 1, {}};
    ack.missing.reserve(missing_.size());
    for (const auto& [n, at] : missing_) ack.missing.push_back(n);
    out.ack = std::move(ack);
    return out;
  }

  // False when a number has stayed missing longer than the limit since it was last marked.
  wire::Result<bool, LockError> sanity_check() {
    detail::PoisonGuard g(recv_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    const auto now = clock_->now();
    for (const auto& [n, at] : missing_)
      if (now - at > missing_limit_) return false;
    return true;
  }

  // Test access to the receive order.
  std::uint64_t expected_for_test() {
    detail::PoisonGuard g(recv_mu_);
    return expected_;
  }

 private:
  std::shared_ptr<const rt::Clock> clock_;
  std::chrono::steady_clock::duration missing_limit_;
  std::uint64_t max_gap_;

  detail::PoisonMutex send_mu_;
  std::map<std::uint64_t, std::string> history_;

  detail::PoisonMutex recv_mu_;
  std::uint64_t expected_ = 1;
  std::map<std::uint64_t, M> buffer_;
  MissingSet missing_;
};

}  // namespace nodra
