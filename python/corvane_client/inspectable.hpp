// Makes the module's callables readable by inspect.signature() and help().
//
// A pybind11 method is a builtin function whose __self__ is pybind11's function record, so
// inspect drops the "$self" of its text signature when read on the class, and drops one more
// parameter when read on an instance. The classes' methods are therefore swapped for
// descriptors that bind like CPython's own method descriptors (the class keeps `self`, an
// instance drops it) and forward every call to the pybind11 function unchanged. The same pass
// gives each callable without a docstring its text from docs.hpp, and bounds the TypeError of a
// call that matches no overload: argument types instead of pybind11's argument reprs.
// Interpreter lock held; runs once, at import, after every class is defined.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane_client::inspectable {

namespace py = pybind11;

// A docstring that opens with the text signature `signature` ("name($self, a, b=None)"), the
// line inspect reads, followed by `doc`.
inline std::string sig(std::string_view signature, std::string_view doc = {}) {
  std::string s(signature);
  s += "\n--\n\n";
  s += doc;
  return s;
}

// Every class and function that is an attribute of `scope` (whose docstring keys are
// `prefix` + the attribute's name), or only the named ones when `only` is not empty.
void finish(py::handle scope, std::string_view prefix = {},
            std::initializer_list<std::string_view> only = {});

// The whole module: its classes and functions, `utils`, and the classes whose objects are only
// ever returned.
void finish_module(py::module_& m);

}  // namespace corvane_client::inspectable
