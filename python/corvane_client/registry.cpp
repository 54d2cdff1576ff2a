/*
 * Maintains a module's `__all__`, adds Python properties that refuse deletion, and supplies one
 * process-wide module object as a scope for classes; nothing here takes the interpreter lock, so
 * callers must already hold it.
 */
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
  // PyList_Append takes its own reference, so the two local ones are released here.
  Py_DECREF(text);
  Py_DECREF(all);
}

void add_property(py::handle cls, const char* name, py::cpp_function getter,
                  py::cpp_function setter) {
  py::cpp_function deleter([](py::handle) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    throw_pending();
  });
  py::object property = py::module_::import("builtins").attr("property");
  // Python's `property` reads None as "no setter", so assigning to such a property raises
  // AttributeError.
  py::object setter_or_none = setter ? py::object(setter) : py::none();
  cls.attr(name) = property(getter, setter_or_none, deleter);
}

py::handle hidden_scope() {
  static PyObject* scope = [] {
    PyObject* mod = PyModule_New("corvane_client");
    if (!mod) throw_pending();
    return mod;  // kept for the life of the process, like the classes defined on it
  }();
  return scope;
}

}  // namespace corvane_client::registry
