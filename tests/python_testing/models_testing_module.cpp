// Test-only extension: a CorvaneClient over an in-process fake worker, so the model classes can
// be driven from Python without a network. Replies come from the runtime's threads, as the
// transport's would. Built for the Python tests; never installed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "corvane_client/client.hpp"
#include "corvane_client/thread.hpp"
#include "corvane_core/fake_link.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "wire/uuid.hpp"

namespace py = pybind11;

namespace {

namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;
using corvane_core::Request;
using corvane_core::Response;
using corvane_core::WorkerReply;

std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0)
      cp = c & 0x07, n = 4;
    else if (c >= 0xE0)
      cp = c & 0x0F, n = 3;
    else if (c >= 0xC0)
      cp = c & 0x1F, n = 2;
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::vector<std::uint32_t> tokens_of(std::string_view s) {
  auto cps = code_points(s);
  for (auto& c : cps) c += 10;
  return cps;
}

std::string text_of(const std::vector<std::uint32_t>& ids) {
  std::string out;
  for (auto id : ids) {
    std::uint32_t cp = id - 10;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

WorkerReply ok(Response r) {
  return WorkerReply::ok(std::move(r));
}
WorkerReply unit_ok() {
  return ok(Response(resp::UnitResult::ok()));
}

// What the fake worker does differently from its defaults.
struct Knobs {
  std::vector<std::string> spawn_errors;  // a spawn ends with these worker messages
  std::optional<std::string> chat_error;  // the worker's error text for chat requests
  bool chat_fragments = false;            // chat replies carry reasoning and a call
  bool chat_without_uuid = false;
  bool chat_without_timings = false;
  bool stream_without_result = false;  // spawn and load streams stop after progress
};

struct FakeModel {
  Knobs knobs;
  std::mutex mu;
  std::map<std::string, bool> spawned;  // tag -> scalar head

  std::vector<WorkerReply> answer(const Request& r) {
    if (const auto* s = std::get_if<req::Spawn>(&r.value)) {
      std::vector<WorkerReply> out{
          ok(Response(resp::ProgressResponse{1, 3, resp::Unit::Elements})),
          ok(Response(resp::ProgressResponse{2, 3, resp::Unit::Elements}))};
      if (knobs.stream_without_result) return out;
      if (!knobs.spawn_errors.empty()) {
        out.push_back(
            ok(Response(resp::UnitResult(resp::WorkerError{knobs.spawn_errors, {}, {}}))));
        return out;
      }
      out.push_back(ok(Response(resp::ProgressResponse{3, 3, resp::Unit::Elements})));
      std::lock_guard lock(mu);
      spawned[s->model_tag] = s->override_with_scalar_head;
      out.push_back(unit_ok());
      return out;
    }
    if (std::holds_alternative<req::Load>(r.value)) {
      std::vector<WorkerReply> out{
          ok(Response(resp::ProgressResponse{1, 2, resp::Unit::Elements})),
          ok(Response(resp::ProgressResponse{2, 2, resp::Unit::Elements}))};
      if (!knobs.stream_without_result) out.push_back(unit_ok());
      return out;
    }
    if (const auto* d = std::get_if<req::DeallocModelRequest>(&r.value)) {
      std::lock_guard lock(mu);
      if (spawned.erase(d->model_tag) == 0)
        return {ok(Response(resp::UnitResult(resp::WorkerError{{"unknown model"}, {}, {}})))};
      return {unit_ok()};
    }
    if (const auto* g = std::get_if<req::GenerateRequest>(&r.value)) {
      resp::GenerateResponse reply;
      reply.fragments.push_back(resp::GenerateResponseFragment::text("echo:" + g->prompt));
      return {ok(Response(std::move(reply)))};
    }
    if (const auto* t = std::get_if<req::TokenCreate>(&r.value)) {
      resp::TokenCreateResponse reply;
      reply.data.assign(t->prompt.rbegin(), t->prompt.rend());
      return {ok(Response(std::move(reply)))};
    }
    if (const auto* f = std::get_if<req::FrontRequest>(&r.value)) {
      if (const auto* w = std::get_if<req::FrontRequestWithoutTag>(&f->value)) {
        if (const auto* tw = std::get_if<req::ThreadWithToolsRequest>(&w->value)) {
          std::string names;
          for (const auto& u : tw->request.create_params.tool_uris) names += " " + u;
          std::vector<req::Turn> turns{req::Turn::system("tools:" + names)};
          for (const auto& t : tw->request.turns) turns.push_back(t);
          return {ok(Response(std::move(turns)))};
        }
      }
      if (const auto* t = std::get_if<req::FrontRequestWithTag>(&f->value)) return tagged(*t);
    }
    return {WorkerReply::err("unsupported in simulator")};
  }

  std::vector<WorkerReply> tagged(const req::FrontRequestWithTag& t) {
    namespace thr = corvane_client::thread;
    if (const auto* x = std::get_if<req::TokenizeRequest>(&t.value))
      return {ok(Response(tokens_of(x->data)))};
    if (const auto* x = std::get_if<req::DetokenizeRequest>(&t.value))
      return {ok(Response(text_of(x->data)))};
    if (const auto* x = std::get_if<req::GetModelInfoRequest>(&t.value)) {
      std::lock_guard lock(mu);
      auto it = spawned.find(x->model_tag);
      if (it == spawned.end()) return {WorkerReply::err("unknown model " + x->model_tag)};
      return {ok(Response(resp::ModelInfoResponse{it->second}))};
    }
    if (const auto* x = std::get_if<req::TokenizeThreadRequest>(&t.value)) {
      std::vector<req::TokenizedTurn> out;
      for (const auto& turn : x->turns)
        out.push_back(req::TokenizedTurn{turn.role, tokens_of(thr::plain_text(turn)), {}, {}});
      return {ok(Response(std::move(out)))};
    }
    if (const auto* x = std::get_if<req::SerializeStringThreadRequest>(&t.value)) {
      resp::SerializedThread s;
      for (const auto& [turn, weight] : x->turns) {
        auto ids = tokens_of(thr::plain_text(turn));
        for (auto id : ids) {
          s.tokens.push_back(id);
          s.weights.push_back(weight.mult);
        }
      }
      return {ok(Response(std::move(s)))};
    }
    if (const auto* x = std::get_if<req::SerializeTokenizedThreadRequest>(&t.value)) {
      resp::SerializedThread s;
      for (const auto& [turn, weight] : x->tokenized_turns) {
        for (auto id : turn.content) {
          s.tokens.push_back(id);
          s.weights.push_back(weight.mult);
        }
      }
      return {ok(Response(std::move(s)))};
    }
    if (const auto* x = std::get_if<req::RecipeChatRequest>(&t.value)) {
      if (knobs.chat_error) return {WorkerReply::err(*knobs.chat_error)};
      std::string last;
      for (const auto& turn : x->turns)
        if (turn.role == "user") last = thr::plain_text(turn);
      resp::GenerateResponse reply;
      if (knobs.chat_fragments) {
        reply.fragments.push_back(resp::GenerateResponseFragment::reasoning("thinking"));
        reply.fragments.push_back(
            resp::GenerateResponseFragment::function_call({"c1", "lookup", "{}"}));
      }
      reply.fragments.push_back(resp::GenerateResponseFragment::text("echo:" + last));
      reply.raw_completion = "raw:" + last;
      if (!knobs.chat_without_uuid)
        reply.uuid = *wire::parse_uuid("0190d5d4-5b57-7a9e-9c8a-4f0d1e2b3c4d");
      if (!knobs.chat_without_timings) {
        shared::types::ostrelin::Timings tm;
        tm.ttft_from_creation = wire::Duration{0, 250000000};
        reply.timings = tm;
      }
      return {ok(Response(std::move(reply)))};
    }
    if (std::holds_alternative<req::RecipeTokenizedChatRequest>(t.value)) {
      resp::TokenCreateResponse reply;
      reply.data = tokens_of("echo");
      return {ok(Response(std::move(reply)))};
    }
    return {WorkerReply::err("unsupported in simulator")};
  }
};

// The session behind one fake client, kept so tests can read what was sent.
struct FakeSession {
  std::shared_ptr<FakeModel> model;
  corvane_core::testing::FakeLink* link = nullptr;
  std::weak_ptr<corvane_core::ClientAndRT> bundle;

  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    if (bundle.expired()) return out;
    for (const auto& r : link->requests()) {
      std::string text;
      (void)req::serialize_json(r, text);
      out.push_back(std::move(text));
    }
    return out;
  }
};

}  // namespace

PYBIND11_MODULE(_corvane_models_testing, m) {
  py::class_<FakeSession>(m, "FakeSession")
      .def("requests", &FakeSession::requests)
      .def("close", [](FakeSession& s) {
        if (auto b = s.bundle.lock()) s.link->close();
      });
  // Returns (client, session). The session handle must not outlive the client.
  m.def(
      "fake_client",
      [](std::vector<std::string> spawn_errors, std::optional<std::string> chat_error,
         bool chat_fragments, bool chat_without_uuid, bool chat_without_timings,
         bool stream_without_result, bool hold_streams) {
        corvane_client::client::init();
        auto model = std::make_shared<FakeModel>();
        model->knobs = Knobs{std::move(spawn_errors), std::move(chat_error), chat_fragments,
                             chat_without_uuid,       chat_without_timings,  stream_without_result};
        auto runtime = std::make_shared<rt::Runtime>(corvane_core::kClientThreads,
                                                     corvane_core::kClientThreadName);
        auto link = std::make_unique<corvane_core::testing::FakeLink>(
            runtime, [model](const Request& r) { return model->answer(r); });
        link->hold_streams(hold_streams);
        FakeSession session{model, link.get(), {}};
        auto bundle = std::make_shared<corvane_core::ClientAndRT>("proj", std::move(link), runtime);
        session.bundle = bundle;
        return py::make_tuple(corvane_client::client::create_class_object(std::move(bundle)),
                              py::cast(std::move(session)));
      },
      py::arg("spawn_errors") = std::vector<std::string>{}, py::arg("chat_error") = py::none(),
      py::arg("chat_fragments") = false, py::arg("chat_without_uuid") = false,
      py::arg("chat_without_timings") = false, py::arg("stream_without_result") = false,
      py::arg("hold_streams") = false);
}
