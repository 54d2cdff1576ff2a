// QOI ("Quite OK Image") encoding and strict decoding: the format of images inside worker
// messages. Written by hand so that malformed files are refused, never guessed at.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrelin_shared/utils/decode_limits.hpp"
#include "ostrelin_shared/utils/decoded_image.hpp"
#include "ostrelin_shared/utils/image_error.hpp"

namespace ostrelin_shared::utils {

inline constexpr std::uint64_t kQoiMaxPixels = 400'000'000;

// Why `image` cannot be written as QOI, if it cannot: its layout is not Rgb8 or Rgba8
// (Unsupported), or it has no pixels or more than kQoiMaxPixels (Unsupported).
std::optional<ImageError> qoi_encode_error(const DecodedImage& image);

// A complete QOI file (3 channels for Rgb8, 4 for Rgba8, colour-space byte 0), chunk for chunk
// what the reference encoder writes. Fails as qoi_encode_error says.
ImageResult<std::vector<std::uint8_t>> encode_qoi(const DecodedImage& image);

// Rgb8 for a 3-channel file, Rgba8 for a 4-channel one. Refused as a decoding error: a bad
// magic, channel count or colour-space byte, a zero side, more than kQoiMaxPixels pixels, data
// that ends early, a run past the last pixel, a missing end marker and bytes after it. A file
// too small to encode its claimed pixel count is refused before anything is allocated.
ImageResult<DecodedImage> decode_qoi(std::span<const std::uint8_t> data,
                                     const DecodeLimits& limits = {});

}  // namespace ostrelin_shared::utils
