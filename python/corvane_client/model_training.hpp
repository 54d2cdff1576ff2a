// The reading methods of InferenceModel (log-probabilities, scores, embeddings, per-token
// rewards) and the training methods of TrainingModel (losses, optimizer step, save, clones,
// tangents). Interpreter lock held; the coroutines hand only C++ values to runtime threads.
#pragma once

#include <pybind11/pybind11.h>

#include "corvane_client/model.hpp"

namespace corvane_client::model {

void add_scoring_methods(py::class_<PyInferenceModel>& cls);
void add_training_methods(py::class_<PyTrainingModel, PyInferenceModel>& cls);

}  // namespace corvane_client::model
