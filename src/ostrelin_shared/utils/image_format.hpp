// Content sniffing and the format-independent decoder: the format is always chosen from the
// data's leading bytes, never from a file name, URL path or media type.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ostrelin_shared/utils/decode_limits.hpp"
#include "ostrelin_shared/utils/decoded_image.hpp"
#include "ostrelin_shared/utils/image_error.hpp"

namespace ostrelin_shared::utils {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, WebP, Qoi };

// "PNG", "JPEG", "GIF", "WebP", "QOI": the name used in decoding errors.
std::string_view format_name(ImageFormat format) noexcept;

// The format whose signature starts `data`, if any.
std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> data) noexcept;

// Sniffs and decodes. Unknown data is an Unsupported error "The image format could not be
// determined". Never throws; running out of memory is a Limits error.
ImageResult<DecodedImage> decode_image(std::span<const std::uint8_t> data,
                                       const DecodeLimits& limits = {});

}  // namespace ostrelin_shared::utils
