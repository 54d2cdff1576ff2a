// The `utils` submodule: reachable as corvane_client.utils, never importable by dotted name.
#pragma once

#include <pybind11/pybind11.h>

namespace corvane_client::utils {

namespace py = pybind11;

void register_module(py::module_& parent);

}  // namespace corvane_client::utils
