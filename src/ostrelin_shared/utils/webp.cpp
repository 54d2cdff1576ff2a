/*
 * Decodes a still WebP image in two passes over the same bytes: the header is read first, and its
 * size and alpha flag settle the layout and the buffer. Pixels are decoded only after the limits
 * check has passed. Library failures become decoding errors, while a failed allocation is caught
 * in the outer function.
 */
#include "ostrelin_shared/utils/webp.hpp"

#include <webp/decode.h>

#include <new>
#include <vector>

namespace ostrelin_shared::utils {
namespace {

constexpr std::string_view kWebpFormat = "WebP";

std::string_view status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "no error";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "invalid bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
  }
  return "unknown error";
}

ImageResult<DecodedImage> decode_webp_unguarded(std::span<const std::uint8_t> data,
                                                const DecodeLimits& limits) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    return wire::unexpected(ImageError::decoding(kWebpFormat, "incompatible libwebp version"));
  }
  // Fills only config.input from the header, so the checks below run before any pixel memory
  // exists.
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &config.input);
  if (status != VP8_STATUS_OK)
    return wire::unexpected(ImageError::decoding(kWebpFormat, status_text(status)));
  if (config.input.has_animation) {
    return wire::unexpected(ImageError::unsupported("animated WebP images are not supported"));
  }
  if (config.input.width <= 0 || config.input.height <= 0) {
    return wire::unexpected(ImageError::decoding(kWebpFormat, "the image is empty"));
  }
  const auto width = static_cast<std::uint32_t>(config.input.width);
  const auto height = static_cast<std::uint32_t>(config.input.height);
  const PixelLayout layout = config.input.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  const std::uint64_t bytes = pixel_buffer_bytes(width, height, layout);
  // Must stay ahead of the vector: the header alone sets the size, so a tiny file can claim a huge
  // image.
  if (auto e = check_decode_allocation(kWebpFormat, width, height, bytes, limits)) {
    return wire::unexpected(std::move(*e));
  }

  std::vector<std::uint8_t> samples(bytes);
  config.output.colorspace = config.input.has_alpha ? MODE_RGBA : MODE_RGB;
  // libwebp writes straight into samples, which keeps ownership; the vector must not be resized
  // until decoding ends.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = samples.data();
  // Rows are packed without padding: a width of 100 gives 400 bytes for Rgba8 and 300 for Rgb8.
  config.output.u.RGBA.stride = static_cast<int>(std::size_t{width} * channel_count(layout));
  config.output.u.RGBA.size = samples.size();
  status = WebPDecode(data.data(), data.size(), &config);
  // Runs before the status test so both outcomes release the output; external memory is not freed
  // by it.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK)
    return wire::unexpected(ImageError::decoding(kWebpFormat, status_text(status)));
  return *DecodedImage::from_samples(width, height, layout, std::move(samples));
}

}  // namespace

ImageResult<DecodedImage> decode_webp(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits) {
  try {
    return decode_webp_unguarded(data, limits);
  } catch (const std::bad_alloc&) {
    return wire::unexpected(out_of_memory_error(kWebpFormat));
  }
}

}  // namespace ostrelin_shared::utils
