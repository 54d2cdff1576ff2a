// Grader records as Python dictionaries (keys in field order), for the grader-configuration
// query of the control-plane class. Interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include "recipe_dto/grader_dto.hpp"

namespace corvane_client::dto {

namespace py = pybind11;

// A new dict; on a Python failure nothing partial is returned (the error propagates).
py::object to_python(const recipe_dto::grader_dto::KestraliGrader& grader);

}  // namespace corvane_client::dto
