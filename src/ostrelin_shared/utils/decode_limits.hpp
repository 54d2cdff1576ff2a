// The allocation bound every image decoder obeys: the pixel buffer it is about to allocate
// (width * height * bytes per pixel, plus any whole-image working buffer the codec needs) is
// checked against it before a byte is allocated. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrelin_shared/utils/decoded_image.hpp"
#include "ostrelin_shared/utils/image_error.hpp"

namespace ostrelin_shared::utils {

inline constexpr std::uint64_t kDefaultMaxDecodeAllocBytes = 512ull * 1024 * 1024;

struct DecodeLimits {
  std::uint64_t max_alloc_bytes = kDefaultMaxDecodeAllocBytes;
};

// A limits error when `bytes` (the planned allocation of a `width` x `height` picture in
// `format`) is above the bound.
std::optional<ImageError> check_decode_allocation(std::string_view format, std::uint32_t width,
                                                  std::uint32_t height, std::uint64_t bytes,
                                                  const DecodeLimits& limits);

// What a decoder reports when an allocation within the bound still fails.
ImageError out_of_memory_error(std::string_view format);

// The bytes of a width x height pixel buffer in `layout`, saturating at the largest u64
// instead of wrapping (32-bit sides at 8 bytes per pixel can exceed 64 bits).
std::uint64_t pixel_buffer_bytes(std::uint32_t width, std::uint32_t height,
                                 PixelLayout layout) noexcept;

}  // namespace ostrelin_shared::utils
