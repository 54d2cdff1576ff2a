// Test-only extension: a CorvaneClient over an in-process fake session whose worker is
// worker_sim's FakeModel, so the model classes can be driven from Python without a network.
// Replies come from the runtime's threads, as the transport's would. Built for the Python tests;
// never installed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "corvane_client/client.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "support/fake_worker.hpp"

namespace py = pybind11;

namespace {

namespace resp = ostrelin_shared::responses;
namespace fw = corvane_core::testing::worker;
using corvane_core::Request;
using corvane_core::WorkerReply;

// What the fake worker does differently from the model's answers.
struct Knobs {
  std::vector<std::string> spawn_errors;  // a spawn ends with these worker messages
  std::optional<std::string> chat_error;  // the worker's error text for chat requests
  bool chat_without_uuid = false;
  bool chat_without_timings = false;
  bool stream_without_result = false;  // spawn and load streams stop after two of three steps

  void apply(const Request& r, std::vector<WorkerReply>& replies) const {
    const auto kind = fw::request_kind(r);
    if (kind == "spawn" || kind == "load") {
      // Two of the three steps (the last one would end the wait), then the failure if any.
      if (stream_without_result) {
        replies.resize(2);
      } else if (kind == "spawn" && !spawn_errors.empty()) {
        replies.resize(2);
        replies.push_back(fw::unit_error(spawn_errors));
      }
    } else if (kind == "chat") {
      if (chat_error) {
        replies = {WorkerReply::err(*chat_error)};
        return;
      }
      auto& reply = std::get<resp::GenerateResponse>(replies.front().response()->value);
      if (chat_without_uuid) reply.uuid.reset();
      if (chat_without_timings) reply.timings.reset();
    }
  }
};

// The session behind one fake client, kept so tests can read what was sent.
struct FakeSession {
  std::shared_ptr<fw::FakeWorker> worker;
  corvane_core::testing::FakeLink* link = nullptr;
  std::weak_ptr<corvane_core::ClientAndRT> bundle;

  std::vector<std::string> requests() const {
    if (bundle.expired()) return {};
    return link->request_texts();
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
         bool chat_without_uuid, bool chat_without_timings, bool stream_without_result,
         bool hold_streams) {
        corvane_client::client::init();
        auto worker = std::make_shared<fw::FakeWorker>();
        worker->edit(
            [knobs = Knobs{std::move(spawn_errors), std::move(chat_error), chat_without_uuid,
                           chat_without_timings, stream_without_result}](
                const Request& r, auto& replies) { knobs.apply(r, replies); });
        auto runtime = std::make_shared<rt::Runtime>(corvane_core::kClientThreads,
                                                     corvane_core::kClientThreadName);
        auto link =
            std::make_unique<corvane_core::testing::FakeLink>(runtime, worker->handler(worker));
        link->hold_streams(hold_streams);
        FakeSession session{worker, link.get(), {}};
        auto bundle = std::make_shared<corvane_core::ClientAndRT>("proj", std::move(link), runtime);
        session.bundle = bundle;
        return py::make_tuple(corvane_client::client::create_class_object(std::move(bundle)),
                              py::cast(std::move(session)));
      },
      py::arg("spawn_errors") = std::vector<std::string>{}, py::arg("chat_error") = py::none(),
      py::arg("chat_without_uuid") = false, py::arg("chat_without_timings") = false,
      py::arg("stream_without_result") = false, py::arg("hold_streams") = false);
}
