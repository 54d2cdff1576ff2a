// Test-only extension: model objects over an in-process fake session whose worker is
// worker_sim's FakeModel, so the reading and training methods run through the real module code.
// The worker answers on the session's runtime threads (it never touches Python), records every
// request as its JSON text, and takes one-shot scripted replies per request kind.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "corvane_client/client.hpp"
#include "corvane_client/model.hpp"
#include "support/fake_worker.hpp"

namespace {

namespace py = pybind11;
namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;
namespace fw = corvane_core::testing::worker;
using corvane_core::Request;
using corvane_core::Response;
using corvane_core::UnitResult;
using corvane_core::WorkerReply;

// Owns one fake session. Python scripts replies through `worker_`, the model objects send through
// `bundle_`, and `link_` reads back what was sent.
class Worker {
 public:
  explicit Worker(std::string project) {
    corvane_client::client::init();
    runtime_ = std::make_shared<rt::Runtime>(2, "corvane-client");
    auto link =
        std::make_unique<corvane_core::testing::FakeLink>(runtime_, worker_->handler(worker_));
    // The raw pointer has to be taken before the next statement moves the link into the bundle. It
    // is usable only while the bundle, kept alive by `bundle_`, owns the link.
    link_ = link.get();
    bundle_ =
        std::make_shared<corvane_core::ClientAndRT>(std::move(project), std::move(link), runtime_);
  }

  py::object training_model(std::string key, bool is_scalar) {
    // Registers the model before `key` is moved from below. The same `is_scalar` goes to the
    // worker and to the model object, so the two sides agree.
    worker_->model().add_model(key, is_scalar);
    corvane_core::TrainingModel m;
    m.base.inner = std::make_shared<corvane_core::InnerModel>(
        std::move(key), corvane_core::new_builder(bundle_, "m", 1, 1));
    m.base.is_scalar = is_scalar;
    // A new counter for each call, starting at 1, so models made from one Worker do not share
    // their step numbers.
    m.step_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    return corvane_client::model::create_class_object(std::move(m));
  }

  // One scripted reply for the next request of `kind`.
  void reply(const std::string& kind, py::object floats, py::object error, py::object worker_error,
             py::object text, py::object serialized) {
    // The first argument that is not None wins, in the order tested below, and the others are
    // ignored. With none given, the reply is this error.
    WorkerReply r = WorkerReply::err("nothing scripted");
    if (!floats.is_none()) {
      r = fw::ok(Response(floats.cast<std::vector<float>>()));
    } else if (!error.is_none()) {
      r = WorkerReply::err(error.cast<std::string>());
    } else if (!worker_error.is_none()) {
      // Unlike `error`, this is a successful reply whose content is a WorkerError, so the two
      // reach the client at different layers.
      r = fw::ok(Response(
          UnitResult(resp::WorkerError{worker_error.cast<std::vector<std::string>>(), {}, {}})));
    } else if (!text.is_none()) {
      r = fw::ok(Response(text.cast<std::string>()));
    } else if (!serialized.is_none()) {
      auto [tokens, weights, patches] =
          serialized
              .cast<std::tuple<std::vector<std::uint32_t>, std::vector<float>, std::size_t>>();
      resp::SerializedThread s;
      s.tokens = std::move(tokens);
      s.weights = std::move(weights);
      // `patches` is a count, not data: 2 appends two identical entries.
      for (std::size_t i = 0; i < patches; ++i)
        s.image_patches.emplace_back(0, req::ImagePatch({9}));
      r = fw::ok(Response(std::move(s)));
    }
    // The Python arguments were all cast above, under the interpreter lock. The queued reply holds
    // only C++ data, so a runtime thread can deliver it without that lock.
    worker_->queue(kind, {std::move(r)});
  }

  std::vector<std::string> requests() const { return link_->request_texts(); }

  // Bound with the interpreter lock released, so other Python threads can run while the link
  // closes.
  void close() { link_->close(); }

 private:
  // Its initialiser runs before the constructor body, which already needs it to make the link's
  // handler.
  std::shared_ptr<fw::FakeWorker> worker_ = std::make_shared<fw::FakeWorker>();
  std::shared_ptr<rt::Runtime> runtime_;
  corvane_core::testing::FakeLink* link_ = nullptr;
  std::shared_ptr<corvane_core::ClientAndRT> bundle_;
};

}  // namespace

PYBIND11_MODULE(_corvane_training_testing, m) {
  // Loads the real module first, so that its Python classes exist before `training_model` creates
  // an object of one.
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
