// Test-only extension: model objects backed by an in-process fake worker, so the reading and
// training methods run through the real module code. The worker answers like a small
// deterministic model on the session's runtime threads (it never touches Python), records
// every request as its JSON text, and takes one-shot scripted replies per request kind.
#include <deque>
#include <map>
#include <mutex>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "corvane_client/client.hpp"
#include "corvane_client/model.hpp"
#include "corvane_core/fake_link.hpp"

namespace {

namespace py = pybind11;
namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;
using corvane_core::Request;
using corvane_core::Response;
using corvane_core::UnitResult;
using corvane_core::WorkerReply;

WorkerReply ok(Response r) {
  return WorkerReply::ok(std::move(r));
}

std::vector<std::uint32_t> text_tokens(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (unsigned char c : text) out.push_back(c + 10u);
  return out;
}

// Spreads a turn's weight over its tokens like the worker does.
void add_weights(std::vector<float>& weights, std::size_t n, req::TurnWeight w) {
  for (std::size_t i = 0; i < n; ++i) {
    switch (w.flavor) {
      case req::TurnWeightEnum::PerToken:
        weights.push_back(w.mult);
        break;
      case req::TurnWeightEnum::LastToken:
        weights.push_back(i + 1 == n ? w.mult : 0.0f);
        break;
      case req::TurnWeightEnum::Normalized:
        weights.push_back(w.mult / static_cast<float>(n));
        break;
    }
  }
}

// A turn in token form: text bytes + 10, one token and one patch per image.
req::TokenizedTurn tokenize_turn(const req::Turn& turn) {
  req::TokenizedTurn t;
  t.role = turn.role;
  for (const auto& f : turn.content) {
    const auto from = static_cast<std::uint32_t>(t.content.size());
    std::vector<std::uint32_t> toks;
    switch (f.kind()) {
      case req::TurnContentFragment::kImage:
        t.image_patches.emplace_back(from, req::ImagePatch({1, 2, 3}));
        toks = {1};
        break;
      case req::TurnContentFragment::kStructuredOutput:
        toks = text_tokens(f.get<req::TurnContentFragment::kStructuredOutput>()->raw_text);
        break;
      case req::TurnContentFragment::kText:
        toks = text_tokens(*f.get<req::TurnContentFragment::kText>());
        break;
      case req::TurnContentFragment::kReasoning:
        toks = text_tokens(*f.get<req::TurnContentFragment::kReasoning>());
        break;
      default:
        toks = {2};
        break;
    }
    t.content.insert(t.content.end(), toks.begin(), toks.end());
    t.fragment_ranges.push_back({from, static_cast<std::uint32_t>(t.content.size())});
  }
  return t;
}

resp::SerializedThread serialize_tokenized(const std::vector<req::WeightedTokenizedTurn>& turns);

resp::SerializedThread serialize_string(const std::vector<req::WeightedTurn>& turns) {
  std::vector<req::WeightedTokenizedTurn> tokenized;
  for (const auto& [turn, weight] : turns) tokenized.emplace_back(tokenize_turn(turn), weight);
  return serialize_tokenized(tokenized);
}

resp::SerializedThread serialize_tokenized(const std::vector<req::WeightedTokenizedTurn>& turns) {
  resp::SerializedThread s;
  for (const auto& [turn, weight] : turns) {
    const auto start = static_cast<std::uint32_t>(s.tokens.size());
    s.tokens.insert(s.tokens.end(), turn.content.begin(), turn.content.end());
    for (const auto& [pos, patch] : turn.image_patches)
      s.image_patches.emplace_back(start + pos, patch);
    std::vector<wire::RangeU32> ranges;
    for (auto r : turn.fragment_ranges) ranges.push_back({start + r.start, start + r.end});
    s.fragment_ranges.push_back(std::move(ranges));
    add_weights(s.weights, turn.content.size(), weight);
  }
  return s;
}

class Worker {
 public:
  explicit Worker(std::string project) {
    corvane_client::client::init();
    runtime_ = std::make_shared<rt::Runtime>(2, "corvane-client");
    auto link = std::make_unique<corvane_core::testing::FakeLink>(
        runtime_, [s = state_](const Request& r) { return s->answer(r); });
    link_ = link.get();
    bundle_ =
        std::make_shared<corvane_core::ClientAndRT>(std::move(project), std::move(link), runtime_);
  }

  py::object training_model(std::string key, bool is_scalar) {
    corvane_core::TrainingModel m;
    m.base.inner = std::make_shared<corvane_core::InnerModel>(
        std::move(key), corvane_core::new_builder(bundle_, "m", 1, 1));
    m.base.is_scalar = is_scalar;
    m.step_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    return corvane_client::model::create_class_object(std::move(m));
  }

  // One scripted reply for the next request of `kind`.
  void reply(const std::string& kind, py::object floats, py::object error, py::object worker_error,
             py::object text, py::object serialized) {
    WorkerReply r = WorkerReply::err("nothing scripted");
    if (!floats.is_none()) {
      r = ok(Response(floats.cast<std::vector<float>>()));
    } else if (!error.is_none()) {
      r = WorkerReply::err(error.cast<std::string>());
    } else if (!worker_error.is_none()) {
      r = ok(Response(
          UnitResult(resp::WorkerError{worker_error.cast<std::vector<std::string>>(), {}, {}})));
    } else if (!text.is_none()) {
      r = ok(Response(text.cast<std::string>()));
    } else if (!serialized.is_none()) {
      auto [tokens, weights, patches] =
          serialized
              .cast<std::tuple<std::vector<std::uint32_t>, std::vector<float>, std::size_t>>();
      resp::SerializedThread s;
      s.tokens = std::move(tokens);
      s.weights = std::move(weights);
      for (std::size_t i = 0; i < patches; ++i)
        s.image_patches.emplace_back(0, req::ImagePatch({9}));
      r = ok(Response(std::move(s)));
    }
    std::lock_guard lock(state_->mu);
    state_->scripted[kind].push_back(std::move(r));
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : link_->requests()) {
      std::string json;
      (void)req::serialize_json(r, json);
      out.push_back(std::move(json));
    }
    return out;
  }

  void close() { link_->close(); }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::deque<WorkerReply>> scripted;

    std::optional<WorkerReply> take(const std::string& kind) {
      std::lock_guard lock(mu);
      auto it = scripted.find(kind);
      if (it == scripted.end() || it->second.empty()) return std::nullopt;
      auto r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }

    std::vector<WorkerReply> answer(const Request& r) {
      auto reply = [&](const char* kind, auto fallback) -> std::vector<WorkerReply> {
        if (auto s = take(kind)) return {std::move(*s)};
        return {fallback()};
      };
      if (const auto* f = std::get_if<req::Forward>(&r.value)) {
        return reply("forward", [&] {
          const std::size_t n = f->tokens.size();
          std::vector<float> v;
          if (f->post_processor == req::PostProcessor::Logprobs) {
            for (std::size_t i = 0; i + 1 < n; ++i) v.push_back(-0.1f * static_cast<float>(i + 1));
          } else {
            for (std::size_t i = 0; i < n; ++i) v.push_back(0.1f * static_cast<float>(i + 1));
          }
          return ok(Response(std::move(v)));
        });
      }
      if (const auto* e = std::get_if<req::EmbeddingRequest>(&r.value)) {
        return reply("embed", [&] {
          const auto& ids = std::get<0>(e->tokens_or_str.value);
          std::vector<float> v;
          for (int i = 0; i < 8; ++i) v.push_back(static_cast<float>(ids.size()) + 0.5f * i);
          return ok(Response(std::move(v)));
        });
      }
      if (std::holds_alternative<req::TrainRequest>(r.value))
        return reply("train", [] { return ok(Response(UnitResult::ok())); });
      if (std::holds_alternative<req::TrainTangents>(r.value))
        return reply("tangents", [] { return ok(Response(UnitResult::ok())); });
      if (std::holds_alternative<req::OptimStep>(r.value))
        return reply("optim", [] { return ok(Response(UnitResult::ok())); });
      if (std::holds_alternative<req::CloneInfRequest>(r.value))
        return reply("clone", [] { return ok(Response(UnitResult::ok())); });
      if (std::holds_alternative<req::DeallocModelRequest>(r.value))
        return reply("dealloc", [] { return ok(Response(UnitResult::ok())); });
      if (std::holds_alternative<req::GetLogsRequest>(r.value)) {
        return reply("logs",
                     [] { return ok(Response(std::string(R"({"loss":1.25,"grad_norm":0.5})"))); });
      }
      if (const auto* s = std::get_if<req::Save>(&r.value)) {
        return reply("save", [&] {
          return ok(Response(resp::SaveResponse{s->project + "/" + s->save_path}));
        });
      }
      if (const auto* fr = std::get_if<req::FrontRequest>(&r.value)) {
        if (const auto* t = std::get_if<req::FrontRequestWithTag>(&fr->value)) {
          if (const auto* s = std::get_if<req::SerializeStringThreadRequest>(&t->value))
            return reply("serialize", [&] { return ok(Response(serialize_string(s->turns))); });
          if (const auto* s = std::get_if<req::SerializeTokenizedThreadRequest>(&t->value)) {
            return reply("serialize",
                         [&] { return ok(Response(serialize_tokenized(s->tokenized_turns))); });
          }
          if (const auto* tt = std::get_if<req::TokenizeThreadRequest>(&t->value)) {
            std::vector<req::TokenizedTurn> turns;
            for (const auto& turn : tt->turns) turns.push_back(tokenize_turn(turn));
            return {ok(Response(std::move(turns)))};
          }
          if (const auto* c = std::get_if<req::CharToTokenRewardsRequest>(&t->value))
            return reply("char_rewards", [&] { return ok(Response(c->char_rewards)); });
        }
      }
      return {WorkerReply::err("unsupported in simulator")};
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<rt::Runtime> runtime_;
  corvane_core::testing::FakeLink* link_ = nullptr;
  std::shared_ptr<corvane_core::ClientAndRT> bundle_;
};

}  // namespace

PYBIND11_MODULE(_corvane_training_testing, m) {
  py::module_::import("corvane_client");
  py::class_<Worker>(m, "Worker")
      .def(py::init<std::string>(), py::arg("project") = "proj")
      .def("training_model", &Worker::training_model, py::arg("key") = "m",
           py::arg("is_scalar") = false)
      .def("reply", &Worker::reply, py::arg("kind"), py::kw_only(), py::arg("floats") = py::none(),
           py::arg("error") = py::none(), py::arg("worker_error") = py::none(),
           py::arg("text") = py::none(), py::arg("serialized") = py::none())
      .def("requests", &Worker::requests)
      .def("close", &Worker::close, py::call_guard<py::gil_scoped_release>());
}
