// The `utils` submodule: an attribute of the module and `corvane_client.utils` in sys.modules.
#pragma once

#include <pybind11/pybind11.h>

namespace corvane_client::utils {

namespace py = pybind11;

void register_module(py::module_& parent);

}  // namespace corvane_client::utils
