// A small deterministic worker for the model tests, on the in-process fake session: tokens are
// code points + 10, spawns report three steps, loads one; and the helpers that read replies.
#pragma once

#include <future>

#include "corvane_core/fake_link.hpp"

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

inline std::vector<WorkerReply> fake_model(const Request& r) {
  if (std::holds_alternative<req::Spawn>(r.value)) {
    return {progress(1, 3), progress(2, 3), progress(3, 3), unit_ok()};
  }
  if (std::holds_alternative<req::Load>(r.value)) return {progress(1, 2), unit_ok()};
  if (std::holds_alternative<req::DeallocModelRequest>(r.value)) return {unit_ok()};
  if (const auto* f = std::get_if<req::FrontRequest>(&r.value)) {
    if (const auto* t = std::get_if<req::FrontRequestWithTag>(&f->value)) {
      if (const auto* tok = std::get_if<req::TokenizeRequest>(&t->value)) {
        std::vector<std::uint32_t> ids;
        for (unsigned char c : tok->data) ids.push_back(c + 10u);
        return {ok(Response(std::move(ids)))};
      }
      if (std::holds_alternative<req::GetModelInfoRequest>(t->value)) {
        return {ok(Response(resp::ModelInfoResponse{true}))};
      }
    }
  }
  return {WorkerReply::err("unsupported in simulator")};
}

struct Session {
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(3, "corvane-test");
  FakeLink* link = nullptr;
  std::shared_ptr<ClientAndRT> bundle;

  explicit Session(FakeLink::Handler h = fake_model) {
    auto l = std::make_unique<FakeLink>(runtime, std::move(h));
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
