#include "corvane_client/registry.hpp"

#include "corvane_client/errors.hpp"

namespace corvane_client::registry {

void append_to_all(py::module_& m, const char* name) {
  PyObject* all = PyObject_GetAttrString(m.ptr(), "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(m.ptr(), "__all__", all) < 0)
      panic("could not create the module's __all__");
  }
  PyObject* text = PyUnicode_FromString(name);
  if (!text || !PyList_Check(all) || PyList_Append(all, text) < 0)
    panic("could not append to the module's __all__");
  Py_DECREF(text);
  Py_DECREF(all);
}

py::handle hidden_scope() {
  static PyObject* scope = [] {
    PyObject* mod = PyModule_New("corvane_client");
    if (!mod) throw py::error_already_set();
    return mod;  // kept for the life of the process, like the classes defined on it
  }();
  return scope;
}

}  // namespace corvane_client::registry
