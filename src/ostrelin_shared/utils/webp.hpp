// WebP decoding (lossy and lossless, still images) through libwebp.
// Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "ostrelin_shared/utils/decode_limits.hpp"
#include "ostrelin_shared/utils/decoded_image.hpp"
#include "ostrelin_shared/utils/image_error.hpp"

namespace ostrelin_shared::utils {

// Rgba8 when the file has alpha, else Rgb8. Animated files are Unsupported.
ImageResult<DecodedImage> decode_webp(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits = {});

}  // namespace ostrelin_shared::utils
