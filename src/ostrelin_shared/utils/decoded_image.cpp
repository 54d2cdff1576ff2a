/*
 * Keeps decoded pixels in a shared, constant Impl that handles point to, and converts them to
 * 8-bit RGBA. Pixels enter through the two from_samples overloads, which refuse a buffer whose
 * sample width or count disagrees with the layout. The accessors and the comparison read the
 * shared Impl without changing it, and to_rgba8 reads through the accessors, expands the samples
 * and builds a new image through from_samples.
 */
#include "ostrelin_shared/utils/decoded_image.hpp"

#include <variant>

namespace ostrelin_shared::utils {

struct DecodedImage::Impl {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  // Index 0 holds 8-bit samples and index 1 holds 16-bit ones. from_samples keeps the index in
  // step with layout, and samples8 and samples16 select by it. A default Impl has an empty 8-bit
  // vector, which suits its 0x0 Rgba8 header.
  std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>> samples;
};

namespace {

bool sample_count_matches(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                          std::size_t count) {
  // Both factors are below 2^32 and channels at most 4, so the product fits in 64 bits.
  return std::uint64_t{width} * height * channel_count(layout) == count;
}

// Nearest 8-bit value of a 16-bit sample: round(v * 255 / 65535) == round(v / 257).
constexpr std::uint8_t to_8_bit(std::uint16_t v) noexcept {
  // Adding 128, half of 257 rounded down, turns the truncating division into rounding: 128 gives
  // 256 / 257 = 0, 129 gives 257 / 257 = 1, and 65535 gives 255.
  return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);
}

// Writes four bytes for each input pixel, passing every sample through to8. `channels` must be 1
// to 4: zero would divide by zero, and a larger value would take the four-channel branch.
template <class Sample, class To8>
std::vector<std::uint8_t> expand_to_rgba(std::span<const Sample> in, unsigned channels, To8 to8) {
  const std::size_t pixels = in.size() / channels;
  std::vector<std::uint8_t> out(pixels * 4);
  std::uint8_t* o = out.data();
  const Sample* p = in.data();
  // Both pointers step by elements, so the same loop serves 8-bit and 16-bit input.
  for (std::size_t i = 0; i < pixels; ++i, p += channels, o += 4) {
    switch (channels) {
      case 1:
        // Grey is repeated into red, green and blue, and a layout without alpha becomes opaque.
        // With two channels the second sample is the alpha: La8 {10, 200} becomes {10, 10, 10,
        // 200}.
        o[0] = o[1] = o[2] = to8(p[0]);
        o[3] = 255;
        break;
      case 2:
        o[0] = o[1] = o[2] = to8(p[0]);
        o[3] = to8(p[1]);
        break;
      case 3:
        o[0] = to8(p[0]);
        o[1] = to8(p[1]);
        o[2] = to8(p[2]);
        o[3] = 255;
        break;
      default:
        o[0] = to8(p[0]);
        o[1] = to8(p[1]);
        o[2] = to8(p[2]);
        o[3] = to8(p[3]);
        break;
    }
  }
  return out;
}

}  // namespace

std::string_view to_string(PixelLayout layout) noexcept {
  switch (layout) {
    case PixelLayout::L8:
      return "L8";
    case PixelLayout::La8:
      return "La8";
    case PixelLayout::Rgb8:
      return "Rgb8";
    case PixelLayout::Rgba8:
      return "Rgba8";
    case PixelLayout::L16:
      return "L16";
    case PixelLayout::La16:
      return "La16";
    case PixelLayout::Rgb16:
      return "Rgb16";
    case PixelLayout::Rgba16:
      return "Rgba16";
  }
  // Reached only by a value that no case names.
  return "?";
}

unsigned channel_count(PixelLayout layout) noexcept {
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::L16:
      return 1;
    case PixelLayout::La8:
    case PixelLayout::La16:
      return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
      return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
      return 4;
  }
  return 4;
}

bool is_16_bit(PixelLayout layout) noexcept {
  return layout == PixelLayout::L16 || layout == PixelLayout::La16 ||
         layout == PixelLayout::Rgb16 || layout == PixelLayout::Rgba16;
}

// Ranges from 1 for L8 to 8 for Rgba16; Rgb16 gives 3 * 2 = 6.
unsigned bytes_per_pixel(PixelLayout layout) noexcept {
  return channel_count(layout) * (is_16_bit(layout) ? 2 : 1);
}

DecodedImage::DecodedImage() {
  // Every empty handle shares one picture, so default-made records allocate nothing. Never
  // destroyed: a late thread may still make a record while static destructors run.
  static const auto* empty = new std::shared_ptr<const Impl>(std::make_shared<const Impl>());
  impl_ = *empty;
}

std::optional<DecodedImage> DecodedImage::from_samples(std::uint32_t width, std::uint32_t height,
                                                       PixelLayout layout,
                                                       std::vector<std::uint8_t> samples) {
  // The count is in samples, so a 2x1 Rgb8 picture needs 6 entries. A 0x0 picture with an empty
  // vector is accepted.
  if (is_16_bit(layout) || !sample_count_matches(width, height, layout, samples.size())) {
    return std::nullopt;
  }
  return DecodedImage(
      std::make_shared<const Impl>(Impl{width, height, layout, std::move(samples)}));
}

std::optional<DecodedImage> DecodedImage::from_samples(std::uint32_t width, std::uint32_t height,
                                                       PixelLayout layout,
                                                       std::vector<std::uint16_t> samples) {
  // The count is in 16-bit samples, not bytes: a 2x1 La16 picture needs 4 entries, which occupy 8
  // bytes.
  if (!is_16_bit(layout) || !sample_count_matches(width, height, layout, samples.size())) {
    return std::nullopt;
  }
  return DecodedImage(
      std::make_shared<const Impl>(Impl{width, height, layout, std::move(samples)}));
}

std::uint32_t DecodedImage::width() const noexcept {
  return impl_->width;
}
std::uint32_t DecodedImage::height() const noexcept {
  return impl_->height;
}
PixelLayout DecodedImage::layout() const noexcept {
  return impl_->layout;
}

// Empty when the picture holds 16-bit samples. The span borrows the Impl's storage, so it must not
// outlive the last handle that shares it.
std::span<const std::uint8_t> DecodedImage::samples8() const noexcept {
  if (const auto* v = std::get_if<0>(&impl_->samples)) return *v;
  return {};
}

std::span<const std::uint16_t> DecodedImage::samples16() const noexcept {
  if (const auto* v = std::get_if<1>(&impl_->samples)) return *v;
  return {};
}

bool operator==(const DecodedImage& a, const DecodedImage& b) noexcept {
  // Handles on the same Impl, such as two default-made ones, are equal without comparing pixels.
  if (a.impl_ == b.impl_) return true;
  // Layout counts as well as bytes: a 4x1 L8 picture differs from a 1x1 Rgba8 one with the same
  // four samples.
  return a.impl_->width == b.impl_->width && a.impl_->height == b.impl_->height &&
         a.impl_->layout == b.impl_->layout && a.impl_->samples == b.impl_->samples;
}

DecodedImage to_rgba8(const DecodedImage& image) {
  const PixelLayout layout = image.layout();
  // Already in the target layout, so the handle is returned without expanding any pixels.
  if (layout == PixelLayout::Rgba8) return image;
  const unsigned channels = channel_count(layout);
  std::vector<std::uint8_t> rgba =
      is_16_bit(layout)
          ? expand_to_rgba(image.samples16(), channels, [](std::uint16_t v) { return to_8_bit(v); })
          : expand_to_rgba(image.samples8(), channels, [](std::uint8_t v) { return v; });
  // Dereferencing relies on from_samples accepting the buffer, so it must hold width * height * 4
  // bytes.
  return *DecodedImage::from_samples(image.width(), image.height(), PixelLayout::Rgba8,
                                     std::move(rgba));
}

}  // namespace ostrelin_shared::utils
