/*
 * Recognises an image format by its leading bytes and hands the whole data to the decoder for that
 * format. decode_image relies on guess_format alone, so data without a known signature is refused
 * before a decoder runs, and the limits are passed through unchanged.
 */
#include "ostrelin_shared/utils/image_format.hpp"

#include <algorithm>

#include "ostrelin_shared/utils/gif.hpp"
#include "ostrelin_shared/utils/jpeg.hpp"
#include "ostrelin_shared/utils/png.hpp"
#include "ostrelin_shared/utils/qoi.hpp"
#include "ostrelin_shared/utils/webp.hpp"

namespace ostrelin_shared::utils {
namespace {

// The cast matters where char is signed: '\x89' would be -119 there and never equal the byte 137.
// Data shorter than the prefix does not match.
bool starts_with(std::span<const std::uint8_t> data, std::string_view prefix) noexcept {
  return data.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), data.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

}  // namespace

std::string_view format_name(ImageFormat format) noexcept {
  switch (format) {
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Jpeg:
      return "JPEG";
    case ImageFormat::Gif:
      return "GIF";
    case ImageFormat::WebP:
      return "WebP";
    case ImageFormat::Qoi:
      return "QOI";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> data) noexcept {
  using namespace std::string_view_literals;
  if (starts_with(data, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (starts_with(data, "\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (starts_with(data, "GIF87a"sv) || starts_with(data, "GIF89a"sv)) return ImageFormat::Gif;
  // Bytes 4 to 7 of a RIFF file hold its size, so they are skipped. The min keeps the offset valid
  // for short data: 6 bytes give an empty rest, which does not match.
  if (starts_with(data, "RIFF"sv) &&
      starts_with(data.subspan(std::min<std::size_t>(8, data.size())), "WEBP"sv)) {
    return ImageFormat::WebP;
  }
  if (starts_with(data, "qoif"sv)) return ImageFormat::Qoi;
  return std::nullopt;
}

ImageResult<DecodedImage> decode_image(std::span<const std::uint8_t> data,
                                       const DecodeLimits& limits) {
  const auto format = guess_format(data);
  if (!format)
    return wire::unexpected(ImageError::unsupported("The image format could not be determined"));
  switch (*format) {
    case ImageFormat::Png:
      return decode_png(data, limits);
    case ImageFormat::Jpeg:
      return decode_jpeg(data, limits);
    case ImageFormat::Gif:
      return decode_gif(data, limits);
    case ImageFormat::WebP:
      return decode_webp(data, limits);
    case ImageFormat::Qoi:
      return decode_qoi(data, limits);
  }
  return wire::unexpected(ImageError::unsupported("The image format could not be determined"));
}

}  // namespace ostrelin_shared::utils
