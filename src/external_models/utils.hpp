// Configuration helpers of the provider addresses. Thread-safe as long as nothing modifies the
// process environment concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace external_models::utils {

// The explicit value when given; else the variable's value when it is set and valid UTF-8.
std::optional<std::string> or_env(std::optional<std::string_view> explicit_value,
                                  std::string_view variable);

}  // namespace external_models::utils
