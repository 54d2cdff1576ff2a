// Sniffs and decodes arbitrary bytes (PNG, JPEG, GIF, WebP, QOI). A decoded picture must be
// self-consistent and survive the worker field codec and the PNG data-URL encoder.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ostrelin_shared/utils/image_field.hpp"
#include "ostrelin_shared/utils/image_format.hpp"
#include "ostrelin_shared/utils/png.hpp"

using namespace ostrelin_shared::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A smaller bound than in production keeps each run fast; the checks are the same.
  const DecodeLimits limits{.max_alloc_bytes = 16u << 20};
  auto image = decode_image(std::span(data, size), limits);
  if (!image) return 0;
  const std::uint64_t samples = image->pixel_count() * channel_count(image->layout());
  const std::size_t held =
      is_16_bit(image->layout()) ? image->samples16().size() : image->samples8().size();
  if (image->pixel_count() == 0 || held != samples) std::abort();
  if (image->pixel_count() > 4096) return 0;

  auto field = encode_image_field(*image);
  if (!field) std::abort();
  auto back = decode_image_field(*field);
  const bool rgb = image->layout() == PixelLayout::Rgb8;
  if (!back || !(*back == (rgb ? *image : to_rgba8(*image)))) std::abort();

  auto png = encode_png(*image);
  if (!png) std::abort();
  auto reread = decode_png(*png);
  if (!reread || !(*reread == *image)) std::abort();
  return 0;
}
