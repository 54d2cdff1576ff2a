/*
 * Converts between a picture and the QOI bytes of a message field. Both directions reduce an
 * ImageError to plain text, since the message codecs wrap strings.
 */
#include "ostrelin_shared/utils/image_field.hpp"

#include <new>

#include "ostrelin_shared/utils/qoi.hpp"

namespace ostrelin_shared::utils {

wire::Result<std::vector<std::uint8_t>, std::string> encode_image_field(const DecodedImage& image) {
  // Checked before converting, so an oversized picture is not copied only to be refused.
  const std::uint64_t pixels = image.pixel_count();
  // Zero pixels also covers a default-made DecodedImage.
  if (pixels == 0 || pixels > kQoiMaxPixels)
    return wire::unexpected(std::string(kImageFieldWriteError));
  try {
    const PixelLayout layout = image.layout();
    // These two layouts go to the encoder without a converted copy; an L16 picture, for example,
    // becomes Rgba8 first.
    auto encoded = layout == PixelLayout::Rgb8 || layout == PixelLayout::Rgba8
                       ? encode_qoi(image)
                       : encode_qoi(to_rgba8(image));
    if (!encoded) return wire::unexpected(std::string(kImageFieldWriteError));
    return std::move(encoded).value();
  } catch (const std::bad_alloc&) {
    return wire::unexpected(std::string(kImageFieldWriteError));
  }
}

wire::Result<DecodedImage, std::string> decode_image_field(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_qoi(bytes);
  // Only the text is passed on; the error kind is lost here.
  if (!decoded) return wire::unexpected(decoded.error().message());
  return std::move(decoded).value();
}

}  // namespace ostrelin_shared::utils
