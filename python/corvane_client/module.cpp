// The extension's entry point: the module function registers every name in its fixed order.
#include <pybind11/pybind11.h>

#include "corvane_client/artifacts.hpp"
#include "corvane_client/client.hpp"
#include "corvane_client/control_plane_client.hpp"
#include "corvane_client/coro.hpp"
#include "corvane_client/errors.hpp"
#include "corvane_client/gil.hpp"
#include "corvane_client/inspectable.hpp"
#include "corvane_client/model.hpp"
#include "corvane_client/model_builder.hpp"
#include "corvane_client/registry.hpp"
#include "corvane_client/thread.hpp"
#include "corvane_client/timings.hpp"
#include "corvane_client/utils.hpp"

namespace py = pybind11;

namespace corvane_client {

// Part of the Python interface: it is published as DEFAULT_MAX_DRAFT_STEPS, so a change here is
// visible to callers.
inline constexpr int kDefaultMaxDraftSteps = 1024;

// Failures leave by exception, which exec_module turns into a Python error. The module may be
// partly filled by then.
void corvane_client(py::module_& m) {
  install_panic_handler();
  gil::install();
  register_error_translation();
  registry::add(m, "CorvaneError",
                [](py::module_& mod) { mod.add_object("CorvaneError", corvane_error_type()); });
  // Classes only ever handed out, never module attributes.
  coro::define_class(registry::hidden_scope());

  registry::add(m, "Tool", [](py::module_& mod) { model::define_tool(mod); });
  registry::add(m, "InferenceModel", [](py::module_& mod) { model::define_inference_model(mod); });
  // Must follow InferenceModel: pybind11 needs a base class registered before a class derived from
  // it.
  registry::add(m, "TrainingModel", [](py::module_& mod) { model::define_training_model(mod); });
  registry::add(m, "CorvaneClient", [](py::module_& mod) { client::define_class(mod); });
  registry::add(m, "ModelBuilder", [](py::module_& mod) { model_builder::define_class(mod); });
  registry::add(m, "StringThread", [](py::module_& mod) { thread::define_string_thread(mod); });
  registry::add(m, "TokenizedThread",
                [](py::module_& mod) { thread::define_tokenized_thread(mod); });
  registry::add(m, "get_client", [](py::module_& mod) { client::define_get_client(mod); });
  registry::add(m, "EvalSample", [](py::module_& mod) { artifacts::define_eval_sample(mod); });
  registry::add(m, "EvalSampleInteraction",
                [](py::module_& mod) { artifacts::define_eval_sample_interaction(mod); });
  registry::add(m, "Grade", [](py::module_& mod) { artifacts::define_grade(mod); });
  registry::add(m, "EvaluationArtifactBase",
                [](py::module_& mod) { artifacts::define_evaluation_artifact_base(mod); });
  registry::add(m, "Timings", [](py::module_& mod) { timings::define_class(mod); });
  registry::add(m, "ControlPlaneClient",
                [](py::module_& mod) { control_plane_client::define_class(mod); });
  registry::add(m, "DEFAULT_MAX_DRAFT_STEPS", [](py::module_& mod) {
    mod.add_object("DEFAULT_MAX_DRAFT_STEPS", py::int_(kDefaultMaxDraftSteps));
  });
  utils::register_module(m);
  // Comes after all registrations, so the module already holds its names.
  inspectable::finish_module(m);
}

}  // namespace corvane_client

namespace {

// The module object of the first import. The classes and the process-wide state can be made
// once only, so an import after `del sys.modules["corvane_client"]` gets this module back.
PyObject* g_module = nullptr;

// On false an ImportError is already set, so the slot functions only have to return their failure
// value.
bool in_main_interpreter() {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyErr_SetString(PyExc_ImportError, "corvane_client cannot be imported in a sub-interpreter");
  return false;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
  if (!in_main_interpreter()) return nullptr;
  // The caller owns the reference it gets, so the one kept in g_module must not be given away.
  if (g_module) return Py_NewRef(g_module);
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

int exec_module(PyObject* module) {
  // Each interpreter runs this; only the main one may hold the module's process-wide state.
  if (!in_main_interpreter()) return -1;
  // After a repeated import, create_module has returned the first module and Python executes it
  // again. Without this test the classes would be registered a second time.
  if (module == g_module) return 0;
  try {
    // Sets up pybind11's shared state before any binding, a step PYBIND11_MODULE would otherwise
    // perform.
    pybind11::detail::get_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    corvane_client::corvane_client(m);
    // Set only after everything succeeded, so a failed import leaves it null and the next attempt
    // starts with a new module. The extra reference keeps the module alive after its removal from
    // sys.modules.
    g_module = Py_NewRef(module);
    return 0;
  } catch (corvane_client::PythonError& e) {
    e.restore();
  } catch (py::error_already_set& e) {
    // Has to stand before the std::exception handler, which would also match and replace the
    // original Python error with an ImportError.
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The 0 is the per-module state size; with slots it must not be negative.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "corvane_client", "",      0,       nullptr,
    module_slots,          nullptr,          nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a module: the import machinery then runs the create and exec slots,
// in that order.
extern "C" PYBIND11_EXPORT PyObject* PyInit_corvane_client() {
  return PyModuleDef_Init(&module_def);
}
