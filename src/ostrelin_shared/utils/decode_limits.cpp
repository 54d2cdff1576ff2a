/*
 * Computes the size of a pixel buffer, compares a planned allocation with the decoder limit and
 * words the resulting errors.
 */
#include "ostrelin_shared/utils/decode_limits.hpp"

#include <limits>

#include <fmt/format.h>

namespace ostrelin_shared::utils {

std::optional<ImageError> check_decode_allocation(std::string_view format, std::uint32_t width,
                                                  std::uint32_t height, std::uint64_t bytes,
                                                  const DecodeLimits& limits) {
  // The bound is inclusive: 16384x8192 Rgba8 needs 536870912 bytes, exactly the default limit, and
  // passes.
  if (bytes <= limits.max_alloc_bytes) return std::nullopt;
  return ImageError::limits(
      fmt::format("{} image of {}x{} pixels would need {} bytes, above the decoder limit of {} "
                  "bytes",
                  format, width, height, bytes, limits.max_alloc_bytes));
}

ImageError out_of_memory_error(std::string_view format) {
  return ImageError::limits(fmt::format("out of memory while decoding a {} image", format));
}

std::uint64_t pixel_buffer_bytes(std::uint32_t width, std::uint32_t height,
                                 PixelLayout layout) noexcept {
  // Widening one side first keeps the multiplication in 64 bits, where two 32-bit sides cannot
  // overflow.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t per_pixel = bytes_per_pixel(layout);
  // Dividing the maximum tests for overflow before the product is formed; bytes_per_pixel is at
  // least 1.
  if (pixels > std::numeric_limits<std::uint64_t>::max() / per_pixel) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return pixels * per_pixel;
}

}  // namespace ostrelin_shared::utils
