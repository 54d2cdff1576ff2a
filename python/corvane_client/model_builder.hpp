// The Python ModelBuilder and the two spawn futures. Builders are immutable values; a spawn
// future owns its reply stream and model core, so progress survives a cancelled await.
// Interpreter lock held for everything here.
#pragma once

#include <pybind11/pybind11.h>

#include "corvane_core/model_builder.hpp"

namespace corvane_client::model_builder {

namespace py = pybind11;

struct PyModelBuilder {
  corvane_core::ModelBuilder b;
};

void define_class(py::module_& m);
py::object create_class_object(corvane_core::ModelBuilder b);
// The nested dictionary of the main settings.
py::dict to_python_dict(const corvane_core::ModelBuilder& b);

}  // namespace corvane_client::model_builder
