// PNG decoding (every colour type and bit depth, palette, transparency chunk, interlacing) and
// PNG encoding of every PixelLayout, through libpng with longjmp error handling.
// Pure functions; thread-safe (each call has its own libpng state).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrelin_shared/utils/decode_limits.hpp"
#include "ostrelin_shared/utils/decoded_image.hpp"
#include "ostrelin_shared/utils/image_error.hpp"

namespace ostrelin_shared::utils {

// Palette images become RGB or RGBA, grey below 8 bits becomes L8, a transparency chunk
// becomes an alpha channel; 16-bit images keep their 16-bit samples.
ImageResult<DecodedImage> decode_png(std::span<const std::uint8_t> data,
                                     const DecodeLimits& limits = {});

// A non-interlaced PNG in the image's own layout. Fails only for an empty image or when memory
// runs out.
ImageResult<std::vector<std::uint8_t>> encode_png(const DecodedImage& image);

}  // namespace ostrelin_shared::utils
