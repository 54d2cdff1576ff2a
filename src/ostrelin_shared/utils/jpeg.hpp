// JPEG decoding through libjpeg (libjpeg-turbo) with longjmp error handling.
// Pure function; thread-safe (each call has its own decoder state).
#pragma once

#include <cstdint>
#include <span>

#include "ostrelin_shared/utils/decode_limits.hpp"
#include "ostrelin_shared/utils/decoded_image.hpp"
#include "ostrelin_shared/utils/image_error.hpp"

namespace ostrelin_shared::utils {

// Greyscale gives L8; colour (YCbCr, RGB, CMYK, YCCK) gives Rgb8. Truncated data is an error
// rather than a picture padded with grey. Progressive files with more than 1000 scans are
// refused: each scan costs a pass over the whole image, so they are a cheap way to burn CPU.
ImageResult<DecodedImage> decode_jpeg(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits = {});

}  // namespace ostrelin_shared::utils
