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
      : rt_(std::move(runtime)), st_(std::make_shared<State>(std::move(handler))) {}

  std::string uri() const override { return "ws://fake/api/v1/recipe"; }
  wire::Uuid session_id() const override { return {}; }

  CallResult<ReplySlot> push(SharedRequest request) override {
    if (!st_->record(*request))
      return wire::unexpected(
          CallError(call_error::WebSocketDisconnectionError{std::move(request)}));
    auto [tx, rx] = rt::oneshot<WorkerReply>();
    auto sender = std::make_shared<rt::OneshotSender<WorkerReply>>(std::move(tx));
    boost::asio::post(rt_->executor(), [st = st_, sender, request = std::move(request)] {
      auto replies = st->handler(*request);
      if (!replies.empty()) {
        sender->send(std::move(replies.front()));
      } else {
        st->park([sender] {});
      }
    });
    return std::move(rx);
  }

  CallResult<ReplyStream> push_stream(Request request) override {
    if (!st_->record(request))
      return wire::unexpected(CallError(call_error::WebSocketDisconnectionError{
          std::make_shared<const Request>(std::move(request))}));
    auto [tx, rx] = rt::unbounded_channel<WorkerReply>();
    auto sender = std::make_shared<rt::Sender<WorkerReply>>(std::move(tx));
    boost::asio::post(rt_->executor(), [st = st_, sender, request = std::move(request)] {
      for (auto& r : st->handler(request)) sender->send(std::move(r));
      if (st->hold_streams) st->park([sender] {});
    });
    return std::move(rx);
  }

  bool connected() const override { return st_->connected; }
  // As the transport between a lost connection and the next.
  void set_connected(bool on) { st_->connected = on; }

  void close() override {
    std::vector<std::function<void()>> parked;
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
      parked.swap(st_->parked);
    }
  }

  // Streams stay open after their items until the session closes.
  void hold_streams(bool on) { st_->hold_streams = on; }

  std::vector<Request> requests() const {
    std::lock_guard lock(st_->mu);
    return st_->requests;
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
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return st_->parked.size() >= n; });
  }

  // Waits (bounded) until `n` requests have been recorded.
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return st_->requests.size() >= n; });
  }

 private:
  // Work posted to the runtime may still run after the link is gone (the session drops its link
  // before it stops the runtime), so it holds this rather than the link.
  struct State {
    explicit State(Handler h) : handler(std::move(h)) {}
    bool record(const Request& r) {
      std::lock_guard lock(mu);
      if (closed) return false;
      requests.push_back(r);
      cv.notify_all();
      return true;
    }
    // Keeps an unanswered slot's sender until the session closes.
    void park(std::function<void()> keep) {
      std::lock_guard lock(mu);
      parked.push_back(std::move(keep));
      cv.notify_all();
    }

    Handler handler;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Request> requests;
    std::vector<std::function<void()>> parked;
    bool closed = false;
    std::atomic<bool> hold_streams{false};
    std::atomic<bool> connected{true};
  };

  std::shared_ptr<rt::Runtime> rt_;
  std::shared_ptr<State> st_;
};

}  // namespace corvane_core::testing
