// Evaluation artifacts: EvalSample, EvalSampleInteraction, Grade and EvaluationArtifactBase,
// and the conversion of samples to the artifact records' JSON texts. Binding objects (they
// hold Python references); interpreter lock held throughout.
#pragma once

#include <pybind11/pybind11.h>

namespace corvane_client::artifacts {

namespace py = pybind11;

void define_eval_sample(py::module_& m);
void define_eval_sample_interaction(py::module_& m);
void define_grade(py::module_& m);
void define_evaluation_artifact_base(py::module_& m);

}  // namespace corvane_client::artifacts
