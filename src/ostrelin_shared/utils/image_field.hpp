// The image field of worker messages: a DecodedImage travels as the bytes of one QOI file.
// The message codecs call these two functions and frame the bytes themselves (a JSON array of
// byte numbers, or a varint length and the raw bytes). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelin_shared/utils/decoded_image.hpp"
#include "wire/result.hpp"

namespace ostrelin_shared::utils {

// The one failure text of writing an image field.
inline constexpr std::string_view kImageFieldWriteError = "Failed writing image to buffer";

// Rgb8 and Rgba8 images are encoded as they are (3 or 4 channels); every other layout is first
// converted to Rgba8. Fails with kImageFieldWriteError when the image has no pixels or more
// than the QOI limit; the whole message must then not be written.
wire::Result<std::vector<std::uint8_t>, std::string> encode_image_field(const DecodedImage& image);

// Strict QOI only, no format guessing; a new shared picture. The error is the decoder's text
// ("Format error decoding QOI: ..."), for the codec to wrap in its own reading error.
wire::Result<DecodedImage, std::string> decode_image_field(std::span<const std::uint8_t> bytes);

}  // namespace ostrelin_shared::utils
