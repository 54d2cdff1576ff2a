// Helpers for the module function: the ordered `__all__` and the scope of classes whose
// objects are only ever returned (never module attributes). Interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

namespace corvane_client::registry {

namespace py = pybind11;

// Appends `name` to the module's `__all__`, creating the list on first use. Failing here is a
// broken invariant and ends in the fatal-error handler.
void append_to_all(py::module_& m, const char* name);

// Appends to `__all__`, then lets `define` set the attribute (pybind11 classes set it as
// they are created).
template <class Define>
void add(py::module_& m, const char* name, Define&& define) {
  append_to_all(m, name);
  define(m);
}

// A property whose deletion raises AttributeError("can't delete attribute"); a null setter
// makes it read-only.
void add_property(py::handle cls, const char* name, py::cpp_function getter,
                  py::cpp_function setter = {});

// A detached module object named "corvane_client": classes defined on it report that module
// but are not reachable as its attributes.
py::handle hidden_scope();

}  // namespace corvane_client::registry
