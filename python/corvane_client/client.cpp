/*
 * Binds the client object for Python and joins it to the process-wide parts behind it. init()
 * installs wait_unlocked as the hook for waits in the core library, so that the interpreter lock
 * is free meanwhile and Ctrl-C still works; waker() hands out the one waker that coroutines share.
 * Calls on the client object go to a shared bundle, and model() starts a builder from it. Failures
 * from the core become recipe errors in to_recipe_error, and configuration records get their
 * Python classes on first use.
 */
#include "corvane_client/client.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>

#include <pybind11/stl.h>

#include "control_plane/operations.hpp"
#include "corvane_client/convert.hpp"
#include "corvane_client/gil.hpp"
#include "corvane_client/inspectable.hpp"
#include "corvane_client/model_builder.hpp"
#include "corvane_client/registry.hpp"
#include "wire/uri_text.hpp"
#include "wire/uuid.hpp"

namespace corvane_client::client {

namespace {

// Longest single wait before wait_unlocked looks for Ctrl-C again, and so roughly the delay before
// an interrupt takes effect.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

using inspectable::sig;

// A model's release may wait for the worker. The lock must not be held meanwhile, or the
// coroutine wake-ups queued before the answer could never run; and Ctrl-C ends the wait (the
// interrupt is raised again once the release is over: a release cannot raise).
bool wait_unlocked(const corvane_core::WaitUntil& wait_until,
                   std::chrono::steady_clock::time_point deadline) {
  // Without an interpreter, or on a thread that does not hold the lock, there is nothing to
  // release: wait straight through to the deadline.
  if (!Py_IsInitialized() || !PyGILState_Check()) return wait_until(deadline);
  // An exception on its way up (the release runs while frames unwind) is kept aside.
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  const bool ready = gil::released([&] {
    for (;;) {
      // Waits in slices: with 120 ms left the turns last about 50, 50 and 20 ms, then the deadline
      // check ends the loop. False stands for both a timeout and an interrupt.
      if (wait_until(std::min(deadline, std::chrono::steady_clock::now() + kSignalPoll)))
        return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Taken here and raised again for whichever handler is installed (the default one or an
      // event loop's), which runs once the release is over.
      bool interrupted = false;
      gil::locked_on_main([&] {
        interrupted = coro::python_alive() && PyOS_InterruptOccurred();
        if (interrupted) PyErr_SetInterruptEx(SIGINT);
      });
      if (interrupted) return false;
    }
  });
  PyErr_Restore(type, value, trace);
  return ready;
}

}  // namespace

void init() {
  // The control-plane client's constructor calls this too, once per object, so both steps have to
  // bear repetition.
  if (auto failure = corvane_core::client_init()) panic(*failure);
  corvane_core::set_blocking_region(&wait_unlocked);
}

const std::shared_ptr<coro::Waker>& waker() {
  // Lives for the process: its thread may still deliver while the interpreter shuts down.
  static auto* w = new std::shared_ptr<coro::Waker>(coro::Waker::create("corvane-waker"));
  return *w;
}

RecipeError to_recipe_error(const corvane_core::CallError& e) {
  return RecipeError::client_error(e.text(), e.debug());
}

RecipeError to_recipe_error(const model_calls::ModelError& e) {
  if (const auto* c = std::get_if<corvane_core::CallError>(&e)) return to_recipe_error(*c);
  if (const auto* t = std::get_if<model_calls::StreamText>(&e))
    return RecipeError::http_error(t->text);
  // What is neither a call failure nor stream text is reported as an empty thread, so an
  // alternative added to ModelError needs a test of its own above.
  return RecipeError(EmptyThreadError{});
}

py::object create_class_object(std::shared_ptr<corvane_core::ClientAndRT> bundle) {
  return py::cast(PyClient{std::move(bundle)});
}

void define_class(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  // No constructor is registered: Python gets its instances from create_class_object.
  py::class_<PyClient> cls(m, "CorvaneClient", py::is_final());
  cls.def(
      "model",
      [](const PyClient& self, py::object path, py::object kv_cache_len,
         py::object tokens_to_generate) {
        std::string p = convert::to_string(path, "path");
        std::uint32_t kv = convert::to_u32(kv_cache_len, "kv_cache_len");
        std::uint32_t tokens = convert::to_u32(tokens_to_generate, "tokens_to_generate");
        return model_builder::create_class_object(
            corvane_core::new_builder(self.inner, p, kv, tokens));
      },
      py::arg("path"), py::arg("kv_cache_len") = 131072, py::arg("tokens_to_generate") = 2048,
      sig("model($self, path, kv_cache_len=..., tokens_to_generate=...)").c_str());
  cls.def(
      "close", [](const PyClient& self) { gil::released([&] { self.inner->client->close(); }); },
      sig("close($self)").c_str());
  cls.def(
      "__enter__",
      [](py::object self) {
        // The parameter is a bare object so that the very same Python object can be returned; its
        // type is therefore checked by hand.
        if (!convert::is_instance<PyClient>(self))
          convert::raise_arg_error(PyExc_TypeError, "self", "expected a CorvaneClient");
        return self;
      },
      sig("__enter__($self)").c_str());
  // Returns nothing, which Python reads as false, so an exception raised inside the with block
  // goes on to the caller after the close.
  cls.def(
      "__exit__",
      [](const PyClient& self, py::object, py::object, py::object) {
        gil::released([&] { self.inner->client->close(); });
      },
      py::arg("_exc_type"), py::arg("_exc_value"), py::arg("_traceback"),
      sig("__exit__($self, _exc_type, _exc_value, _traceback)").c_str());
  cls.def(
      "session_id",
      [](const PyClient& self) { return wire::to_string(self.inner->client->session_id()); },
      sig("session_id($self)").c_str());
  cls.def("__repr__", [](const PyClient& self) {
    // The uri passes through without_userinfo first, since a repr easily ends up in logs.
    return "CorvaneClient(uri=" + wire::without_userinfo(self.inner->client->uri()) +
           ", session_id=" + wire::to_string(self.inner->client->session_id()) + ")";
  });
}

namespace {

template <class T>
py::object optional_to_py(const std::optional<T>& v) {
  // An absent value shows up in Python as None.
  return v ? py::cast(*v) : py::none();
}

}  // namespace

py::object create_class_object(control_plane::ModelConfig value) {
  using M = control_plane::ModelConfig;
  // The class must exist before the cast below, which fails for an unregistered type. The static
  // initializer defines it on the first call and later calls skip it.
  static bool defined = [] {
    py::class_<M> cls(registry::hidden_scope(), "ModelConfigResponse", py::is_final());
    cls.def_property_readonly("model_id", [](const M& r) { return r.model_id; });
    cls.def_property_readonly("model_key", [](const M& r) { return r.model_key; });
    cls.def_property_readonly("corvane_url", [](const M& r) { return r.corvane_url; });
    cls.def_property_readonly("tp", [](const M& r) { return optional_to_py(r.tp); });
    cls.def_property_readonly("kv_cache_len",
                              [](const M& r) { return optional_to_py(r.kv_cache_len); });
    cls.def_property_readonly("max_seq_len",
                              [](const M& r) { return optional_to_py(r.max_seq_len); });
    cls.def_property_readonly("extra_params",
                              [](const M& r) { return optional_to_py(r.extra_params); });
    // Made after the import's pass over the module: its docstrings are given here.
    inspectable::finish(registry::hidden_scope(), "", {"ModelConfigResponse"});
    return true;
  }();
  (void)defined;
  return py::cast(std::move(value));
}

py::object create_class_object(control_plane::DatasetConfig value) {
  // Same one-time definition as for ModelConfig; the fields here are handed over without
  // optional_to_py.
  static bool defined = [] {
    using D = control_plane::DatasetConfig;
    py::class_<D> cls(registry::hidden_scope(), "DatasetConfigResponse", py::is_final());
    cls.def_property_readonly("dataset_id", [](const D& r) { return r.dataset_id; });
    cls.def_property_readonly("dataset_key", [](const D& r) { return r.dataset_key; });
    cls.def_property_readonly("name", [](const D& r) { return r.name; });
    cls.def_property_readonly("file_path", [](const D& r) { return r.file_path; });
    cls.def_property_readonly("kind", [](const D& r) { return r.kind; });
    inspectable::finish(registry::hidden_scope(), "", {"DatasetConfigResponse"});
    return true;
  }();
  (void)defined;
  return py::cast(std::move(value));
}

}  // namespace corvane_client::client
