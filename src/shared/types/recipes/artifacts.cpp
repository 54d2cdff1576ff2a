/*
 * Serialises one evaluation sample through the descriptors in its header.
 */
#include "shared/types/recipes/artifacts.hpp"

namespace shared::types::recipes::artifacts {

std::string to_json(const EvalSample& sample) {
  return wire::to_json(sample);
}

}  // namespace shared::types::recipes::artifacts
