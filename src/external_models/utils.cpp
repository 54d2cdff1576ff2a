/*
 * Chooses a setting from an explicit value or the environment.
 */
#include "external_models/utils.hpp"

#include <cstdlib>

#include "wire/utf8.hpp"

namespace external_models::utils {

std::optional<std::string> or_env(std::optional<std::string_view> explicit_value,
                                  std::string_view variable) {
  if (explicit_value) return std::string(*explicit_value);
  // The copy supplies the terminating null that getenv needs and a string_view may lack.
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr || !wire::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace external_models::utils
