// The quiet NaN the reductions must drop or carry.
#pragma once

#include <limits>

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
