// The worker of the in-process fake sessions (C++ tests and the Python test extensions):
// worker_sim's FakeModel behind a FakeLink, answering on the session's runtime threads. A test
// may queue replies by request kind ahead of the model's own, and edit every answer on its way
// out (the knobs of a test's worker). Also the helpers that build replies and wait for calls.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/fake_link.hpp"
#include "worker_sim/fake_model.hpp"

namespace corvane_core::testing::worker {

namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;

inline WorkerReply ok(Response r) {
  return WorkerReply::ok(std::move(r));
}
inline WorkerReply progress(std::uint64_t current, std::uint64_t total) {
  return ok(Response(resp::ProgressResponse{current, total, resp::Unit::Elements}));
}
inline WorkerReply unit_ok() {
  return ok(Response(UnitResult::ok()));
}
inline WorkerReply unit_error(std::vector<std::string> msgs) {
  return ok(Response(UnitResult(resp::WorkerError{std::move(msgs), {}, {}})));
}

// The name queued replies are filed under; empty for kinds a test cannot queue for.
inline std::string_view request_kind(const Request& r) {
  auto front = [](const req::FrontRequest& f) -> std::string_view {
    const auto* t = std::get_if<req::FrontRequestWithTag>(&f.value);
    if (!t) return "front";
    return std::visit(
        [](const auto& x) -> std::string_view {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, req::SerializeStringThreadRequest> ||
                        std::is_same_v<T, req::SerializeTokenizedThreadRequest>)
            return "serialize";
          else if constexpr (std::is_same_v<T, req::TokenizeThreadRequest>)
            return "tokenize_thread";
          else if constexpr (std::is_same_v<T, req::CharToTokenRewardsRequest>)
            return "char_rewards";
          else if constexpr (std::is_same_v<T, req::RecipeChatRequest>)
            return "chat";
          else if constexpr (std::is_same_v<T, req::GetModelInfoRequest>)
            return "model_info";
          else
            return "front";
        },
        t->value);
  };
  return std::visit(
      [&](const auto& x) -> std::string_view {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, req::Forward>)
          return "forward";
        else if constexpr (std::is_same_v<T, req::EmbeddingRequest>)
          return "embed";
        else if constexpr (std::is_same_v<T, req::TrainRequest>)
          return "train";
        else if constexpr (std::is_same_v<T, req::TrainTangents>)
          return "tangents";
        else if constexpr (std::is_same_v<T, req::OptimStep>)
          return "optim";
        else if constexpr (std::is_same_v<T, req::CloneInfRequest>)
          return "clone";
        else if constexpr (std::is_same_v<T, req::DeallocModelRequest>)
          return "dealloc";
        else if constexpr (std::is_same_v<T, req::GetLogsRequest>)
          return "logs";
        else if constexpr (std::is_same_v<T, req::Save>)
          return "save";
        else if constexpr (std::is_same_v<T, req::Spawn>)
          return "spawn";
        else if constexpr (std::is_same_v<T, req::Load>)
          return "load";
        else if constexpr (std::is_same_v<T, req::FrontRequest>)
          return front(x);
        else
          return "";
      },
      r.value);
}

class FakeWorker {
 public:
  using Edit = std::function<void(const Request&, std::vector<WorkerReply>&)>;

  worker_sim::FakeModel& model() { return model_; }

  // The next request of `kind` (request_kind) gets `replies` (a stream's items) instead of
  // the model's answer.
  void queue(std::string kind, std::vector<WorkerReply> replies) {
    std::lock_guard lock(mu_);
    queued_[std::move(kind)].push_back(std::move(replies));
  }
  // Runs on each of the model's answers before it leaves; set before the session is used.
  void edit(Edit e) { edit_ = std::move(e); }

  std::vector<WorkerReply> answer(const Request& r) {
    {
      std::lock_guard lock(mu_);
      auto it = queued_.find(request_kind(r));
      if (it != queued_.end() && !it->second.empty()) {
        auto replies = std::move(it->second.front());
        it->second.pop_front();
        return replies;
      }
    }
    const bool stream =
        std::holds_alternative<req::Spawn>(r.value) || std::holds_alternative<req::Load>(r.value);
    auto replies = model_.answer(r, stream);
    if (edit_) edit_(r, replies);
    return replies;
  }

  FakeLink::Handler handler(std::shared_ptr<FakeWorker> self) {
    return [self = std::move(self)](const Request& r) { return self->answer(r); };
  }

 private:
  worker_sim::FakeModel model_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::vector<WorkerReply>>, std::less<>> queued_;
  Edit edit_;
};

// A fake session on its own runtime; by default the fake worker answers.
struct Session {
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(3, "corvane-test");
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
  FakeLink* link = nullptr;
  std::shared_ptr<ClientAndRT> bundle;

  explicit Session(FakeLink::Handler h = {}) {
    auto l = std::make_unique<FakeLink>(runtime, h ? std::move(h) : worker->handler(worker));
    link = l.get();
    bundle = std::make_shared<ClientAndRT>("proj", std::move(l), runtime);
  }
  std::size_t count(std::size_t variant) const {
    std::size_t n = 0;
    for (const auto& r : link->requests()) n += r.value.index() == variant;
    return n;
  }
};

template <class T>
CallResult<T> wait(std::function<void(Done<T>)> call) {
  std::promise<CallResult<T>> p;
  call([&p](CallResult<T> r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

}  // namespace corvane_core::testing::worker
