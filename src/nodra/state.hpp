// The delivery state of one session: the send history (numbered frames kept as sent until the
// peer acknowledges them) and the receive order (next expected number, reorder buffer, missing
// numbers with the time they were last marked). The two halves have their own locks and no
// operation takes both, so receiving never waits for the history. Used by the client with
// M = ServerMessage and by the local worker service with M = ClientMessage. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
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

// The missing numbers with the moment each was last marked, kept as disjoint ranges that share
// one stamp: a gap of a million numbers costs one entry, not a million.
class MissingSet {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  bool empty() const { return ranges_.empty(); }
  // How many numbers are missing.
  std::uint64_t size() const { return count_; }
  bool contains(std::uint64_t n) const { return find(n) != ranges_.end(); }
  // The stamp of a missing number; throws std::out_of_range for one that is not (tests only).
  time_point at(std::uint64_t n) const {
    auto it = find(n);
    if (it == ranges_.end()) throw std::out_of_range("not missing");
    return it->second.stamp;
  }

  // Marks first..last (inclusive, first <= last) missing with the stamp `at`.
  void mark(std::uint64_t first, std::uint64_t last, time_point at) {
    erase(first, last);
    ranges_.emplace(first, Range{last, at});
    count_ += last - first + 1;
  }

  // Removes first..last (inclusive) from the set.
  void erase(std::uint64_t first, std::uint64_t last) {
    if (first > last || ranges_.empty()) return;
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first <= last) {
      const std::uint64_t a = it->first, b = it->second.last;
      const time_point stamp = it->second.stamp;
      if (b < first) {
        ++it;
        continue;
      }
      it = ranges_.erase(it);
      count_ -= b - a + 1;
      if (a < first) {
        ranges_.emplace(a, Range{first - 1, stamp});
        count_ += first - a;
      }
      if (b > last) {
        it = ranges_.emplace(last + 1, Range{b, stamp}).first;
        count_ += b - last;
        break;
      }
    }
  }

  // Every missing number, ascending.
  template <class F>
  void for_each_number(F&& f) const {
    for (const auto& [a, r] : ranges_)
      for (std::uint64_t n = a;; ++n) {
        f(n);
        if (n == r.last) break;
      }
  }

  // The oldest stamp, if any number is missing.
  std::optional<time_point> oldest() const {
    std::optional<time_point> out;
    for (const auto& [a, r] : ranges_)
      if (!out || r.stamp < *out) out = r.stamp;
    return out;
  }

 private:
  struct Range {
    std::uint64_t last;
    time_point stamp;
  };
  std::map<std::uint64_t, Range>::const_iterator find(std::uint64_t n) const {
    auto it = ranges_.upper_bound(n);
    if (it == ranges_.begin()) return ranges_.end();
    --it;
    return n <= it->second.last ? it : ranges_.end();
  }

  std::map<std::uint64_t, Range> ranges_;  // first number -> last number and stamp
  std::uint64_t count_ = 0;
};

// Marks first..last missing, stamped with the clock's present time (one reading for the range);
// a number already present is re-stamped; nothing when first > last.
inline void insert_missing_range(MissingSet& missing, std::uint64_t first, std::uint64_t last,
                                 const rt::Clock& clock) {
  if (first > last) return;
  missing.mark(first, last, clock.now());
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
    history_.insert_or_assign(seq, Sent{std::move(bytes)});
    return {};
  }

  wire::Result<std::vector<std::uint64_t>, LockError> history_ids() {
    detail::PoisonGuard g(send_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    std::vector<std::uint64_t> ids;
    ids.reserve(history_.size());
    for (const auto& [seq, sent] : history_) ids.push_back(seq);
    return ids;
  }

  // Copies of the stored frames of the listed numbers still held, in list order.
  wire::Result<std::vector<std::string>, LockError> get_from_history(
      std::span<const std::uint64_t> seqs) {
    detail::PoisonGuard g(send_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    std::vector<std::string> out;
    for (std::uint64_t s : seqs)
      if (auto it = history_.find(s); it != history_.end()) out.push_back(it->second.bytes);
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
        log_not_found(n);
      }
    }
    return resend;
  }

  // The peer's Ack as a resender that sends each frame again at most once per round trip:
  // drops what the peer has received in order and marks each listed number still held for
  // resending, unless it is already marked or its last resend has not yet made a round trip
  // (`rounds_done` below the mark it was sent with: the listing may predate the resend).
  // Returns how many numbers were newly marked; `take_resends` hands them out.
  wire::Result<std::size_t, LockError> note_peer_ack(const Ack& ack, std::uint64_t rounds_done) {
    detail::PoisonGuard g(send_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    history_.erase(history_.begin(), history_.upper_bound(ack.rx_contig));
    std::size_t marked = 0;
    for (std::uint64_t n : ack.missing) {
      auto it = history_.find(n);
      if (it == history_.end()) {
        log_not_found(n);
        continue;
      }
      Sent& sent = it->second;
      if (sent.pending || rounds_done < sent.resent_mark) continue;
      sent.pending = true;
      pending_.push_back(n);
      ++marked;
    }
    return marked;
  }

  // Up to `max` frames marked by `note_peer_ack` and still held, in marking order, each stamped
  // with `mark` (the round trip after which it may be asked for again).
  wire::Result<std::vector<std::string>, LockError> take_resends(
      std::size_t max, std::uint64_t mark, std::vector<std::uint64_t>* ids = nullptr) {
    detail::PoisonGuard g(send_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    std::vector<std::string> out;
    while (!pending_.empty() && out.size() < max) {
      const std::uint64_t n = pending_.front();
      pending_.pop_front();
      auto it = history_.find(n);
      if (it == history_.end() || !it->second.pending) continue;
      it->second.pending = false;
      it->second.resent_mark = mark;
      out.push_back(it->second.bytes);
      if (ids) ids->push_back(n);
    }
    return out;
  }

  // Forgets every resend mark (a new connection resends the whole history instead).
  void clear_resends() {
    detail::PoisonGuard g(send_mu_);
    for (std::uint64_t n : pending_)
      if (auto it = history_.find(n); it != history_.end()) it->second.pending = false;
    pending_.clear();
  }

  // Whether frames marked for resending may be waiting.
  bool resends_pending() {
    detail::PoisonGuard g(send_mu_);
    return !pending_.empty();
  }

  // `get_from_history` for the resend after a reconnection: every returned frame is stamped
  // with `mark` and loses an earlier resend mark, so it goes out once on the new connection.
  wire::Result<std::vector<std::string>, LockError> get_from_history_for_resend(
      std::span<const std::uint64_t> seqs, std::uint64_t mark) {
    detail::PoisonGuard g(send_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    std::vector<std::string> out;
    out.reserve(seqs.size());
    for (std::uint64_t s : seqs) {
      auto it = history_.find(s);
      if (it == history_.end()) continue;
      it->second.pending = false;
      it->second.resent_mark = mark;
      out.push_back(it->second.bytes);
    }
    return out;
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
    auto ack_due = order_locked(seq, std::move(message), out.deliver);
    if (!ack_due) return wire::unexpected(std::move(ack_due).error());
    if (*ack_due) out.ack = ack_locked();
    return out;
  }

  // `process_recv_msg` without building the Ack: appends what to deliver now to `deliver` (a
  // reader's own vector, kept between messages) and tells whether an Ack is due (its content
  // is read when it is written, `current_ack`).
  wire::Result<bool, RecvError> order_recv_msg(std::uint64_t seq, M message,
                                               std::vector<M>& deliver) {
    detail::PoisonGuard g(recv_mu_);
    if (!g.usable()) return wire::unexpected(RecvError{LockError{}});
    return order_locked(seq, std::move(message), deliver);
  }

  // The Ack of the receive order as it stands now.
  wire::Result<Ack, LockError> current_ack() {
    detail::PoisonGuard g(recv_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    return ack_locked();
  }

  // False when a number has stayed missing longer than the limit since it was last marked.
  wire::Result<bool, LockError> sanity_check() {
    detail::PoisonGuard g(recv_mu_);
    if (!g.usable()) return wire::unexpected(LockError{});
    const auto oldest = missing_.oldest();
    return !oldest || clock_->now() - *oldest <= missing_limit_;
  }

  // Test access to the receive order.
  std::uint64_t expected_for_test() {
    detail::PoisonGuard g(recv_mu_);
    return expected_;
  }

 private:
  struct Sent {
    std::string bytes;
    std::uint64_t resent_mark = 0;  // see note_peer_ack
    bool pending = false;           // marked for resending, in `pending_`
  };

  static void log_not_found(std::uint64_t n) {
    if (!shared_tracing::enabled(shared_tracing::Level::trace, "nodra")) return;
    shared_tracing::event(shared_tracing::Level::trace, "nodra",
                          fmt::format("missing {} not found in history", n));
  }

  wire::Result<bool, RecvError> order_locked(std::uint64_t seq, M message,
                                             std::vector<M>& deliver) {
    if (seq < expected_) return false;
    if (seq == expected_) {
      deliver.push_back(std::move(message));
      std::uint64_t e = seq + 1;
      for (auto it = buffer_.find(e); it != buffer_.end(); it = buffer_.find(++e))
        deliver.push_back(std::move(buffer_.extract(it).mapped()));
      missing_.erase(seq, e - 1);
      expected_ = e;
    } else if (!buffer_.count(seq)) {
      if (seq - expected_ > max_gap_) return wire::unexpected(RecvError{GapError{seq, expected_}});
      buffer_.emplace(seq, std::move(message));
      insert_missing_range(missing_, expected_, seq - 1, *clock_);
    }
    return true;
  }

  Ack ack_locked() const {
    Ack ack{expected_ - 1, {}};
    ack.missing.reserve(missing_.size());
    missing_.for_each_number([&](std::uint64_t n) { ack.missing.push_back(n); });
    return ack;
  }

  std::shared_ptr<const rt::Clock> clock_;
  std::chrono::steady_clock::duration missing_limit_;
  std::uint64_t max_gap_;

  detail::PoisonMutex send_mu_;
  std::map<std::uint64_t, Sent> history_;
  std::deque<std::uint64_t> pending_;

  detail::PoisonMutex recv_mu_;
  std::uint64_t expected_ = 1;
  std::map<std::uint64_t, M> buffer_;
  MissingSet missing_;
};

}  // namespace nodra
