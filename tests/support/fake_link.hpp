// An in-process worker session for the model tests: every request is answered on the
// runtime's threads by a handler, as the transport's read task would; requests are recorded.
#pragma once

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corvane_core/client_and_rt.hpp"
#include "ostrelin_shared/requests/request.hpp"

namespace corvane_core::testing {

class FakeLink : public WorkerLink {
 public:
  // The replies to one request: one for a plain request, the items for a stream; none
  // leaves the slot open until the session ends.
  using Handler = std::function<std::vector<WorkerReply>(const Request&)>;

  FakeLink(std::shared_ptr<rt::Runtime> runtime, Handler handler)
      : rt_(std::move(runtime)), handler_(std::move(handler)) {}

  std::string uri() const override { return "ws://fake/api/v1/recipe"; }
  wire::Uuid session_id() const override { return {}; }

  CallResult<ReplySlot> push(Request request) override {
    if (!record(request))
      return wire::unexpected(
          CallError(call_error::WebSocketDisconnectionError{std::move(request)}));
    auto [tx, rx] = rt::oneshot<WorkerReply>();
    auto sender = std::make_shared<rt::OneshotSender<WorkerReply>>(std::move(tx));
    boost::asio::post(rt_->executor(), [this, sender, request = std::move(request)] {
      auto replies = handler_(request);
      if (!replies.empty()) {
        sender->send(std::move(replies.front()));
      } else {
        park([sender] {});
      }
    });
    return std::move(rx);
  }

  CallResult<ReplyStream> push_stream(Request request) override {
    if (!record(request))
      return wire::unexpected(
          CallError(call_error::WebSocketDisconnectionError{std::move(request)}));
    auto [tx, rx] = rt::unbounded_channel<WorkerReply>();
    auto sender = std::make_shared<rt::Sender<WorkerReply>>(std::move(tx));
    boost::asio::post(rt_->executor(), [this, sender, request = std::move(request)] {
      for (auto& r : handler_(request)) sender->send(std::move(r));
      if (hold_streams_) park([sender] {});
    });
    return std::move(rx);
  }

  bool connected() const override { return connected_; }
  // As the transport between a lost connection and the next.
  void set_connected(bool on) { connected_ = on; }

  void close() override {
    std::vector<std::function<void()>> parked;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      parked.swap(parked_);
    }
  }

  // Streams stay open after their items until the session closes.
  void hold_streams(bool on) { hold_streams_ = on; }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The recorded requests as their JSON texts, for tests that compare or read them as text.
  std::vector<std::string> request_texts() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      std::string text;
      (void)ostrelin_shared::requests::serialize_json(r, text);
      out.push_back(std::move(text));
    }
    return out;
  }

  // Waits (bounded) until `n` requests are left unanswered.
  bool wait_for_parked(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return parked_.size() >= n; });
  }

  // Waits (bounded) until `n` requests have been recorded.
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }

 private:
  bool record(const Request& r) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    requests_.push_back(r);
    cv_.notify_all();
    return true;
  }
  // Keeps an unanswered slot's sender until the session closes.
  void park(std::function<void()> keep) {
    std::lock_guard lock(mu_);
    parked_.push_back(std::move(keep));
    cv_.notify_all();
  }

  std::shared_ptr<rt::Runtime> rt_;
  Handler handler_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<std::function<void()>> parked_;
  bool closed_ = false;
  std::atomic<bool> hold_streams_{false};
  std::atomic<bool> connected_{true};
};

}  // namespace corvane_core::testing
