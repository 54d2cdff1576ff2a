// GIF decoding through giflib: the first frame only, composed onto the logical screen.
// Pure function; thread-safe (each call has its own decoder state).
#pragma once

#include <cstdint>
#include <span>

#include "ostrelin_shared/utils/decode_limits.hpp"
#include "ostrelin_shared/utils/decoded_image.hpp"
#include "ostrelin_shared/utils/image_error.hpp"

namespace ostrelin_shared::utils {

// Always Rgba8, the size of the logical screen (or of the first frame when the screen is
// given as 0x0); pixels outside the frame and those of its transparent index are (0,0,0,0).
ImageResult<DecodedImage> decode_gif(std::span<const std::uint8_t> data,
                                     const DecodeLimits& limits = {});

}  // namespace ostrelin_shared::utils
