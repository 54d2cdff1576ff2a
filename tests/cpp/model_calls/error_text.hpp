// The text a recipe sees for a model operation's failure.
#pragma once

#include <string>
#include <variant>

#include "model_calls/calls.hpp"

namespace model_calls {

inline std::string message(const ModelError& e) {
  if (const auto* c = std::get_if<corvane_core::CallError>(&e)) return c->text();
  if (const auto* t = std::get_if<StreamText>(&e)) return t->text;
  return "Empty thread error";
}

}  // namespace model_calls
