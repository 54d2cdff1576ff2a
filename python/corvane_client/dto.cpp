/*
 * Turns a grader record into Python objects by way of its JSON value.
 */
#include "corvane_client/dto.hpp"

#include "corvane_client/convert.hpp"

namespace corvane_client::dto {

py::object to_python(const recipe_dto::grader_dto::KestraliGrader& grader) {
  return convert::json_to_py(recipe_dto::grader_dto::to_json_value(grader));
}

}  // namespace corvane_client::dto
