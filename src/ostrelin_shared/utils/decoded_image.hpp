// DecodedImage: an immutable raster image (width, height, pixel layout, samples) behind a
// shared reference-counted handle. Copies share the pixels; nothing ever changes them, so
// handles may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ostrelin_shared::utils {

// Channels interleaved in the order named; 16-bit samples are host-endian integers.
enum class PixelLayout : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16 };

std::string_view to_string(PixelLayout layout) noexcept;
unsigned channel_count(PixelLayout layout) noexcept;
bool is_16_bit(PixelLayout layout) noexcept;
// Bytes of one pixel in memory: channels times 1 or 2.
unsigned bytes_per_pixel(PixelLayout layout) noexcept;

class DecodedImage {
 public:
  // An empty 0x0 RGBA8 picture; it exists so that message records can be default-made, and
  // it is what no encoder accepts.
  DecodedImage();

  // Wraps samples of an 8-bit (resp. 16-bit) layout; none when the sample count is not
  // width * height * channels or the layout has the other sample width.
  static std::optional<DecodedImage> from_samples(std::uint32_t width, std::uint32_t height,
                                                  PixelLayout layout,
                                                  std::vector<std::uint8_t> samples);
  static std::optional<DecodedImage> from_samples(std::uint32_t width, std::uint32_t height,
                                                  PixelLayout layout,
                                                  std::vector<std::uint16_t> samples);

  std::uint32_t width() const noexcept;
  std::uint32_t height() const noexcept;
  PixelLayout layout() const noexcept;
  std::uint64_t pixel_count() const noexcept { return std::uint64_t{width()} * height(); }

  // Samples of an 8-bit layout (empty for 16-bit layouts), and of a 16-bit one (empty for
  // 8-bit layouts).
  std::span<const std::uint8_t> samples8() const noexcept;
  std::span<const std::uint16_t> samples16() const noexcept;

  // True when both handles share one picture (cheap identity, not content equality).
  bool shares_pixels_with(const DecodedImage& other) const noexcept { return impl_ == other.impl_; }

  // Same size, layout and samples.
  friend bool operator==(const DecodedImage& a, const DecodedImage& b) noexcept;

 private:
  struct Impl;
  explicit DecodedImage(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

// The same picture as 8-bit RGBA: grey repeated into red, green and blue, alpha 255 where the
// source has none, 16-bit samples rounded to the nearest 8-bit value. An RGBA8 image comes
// back as the same handle.
DecodedImage to_rgba8(const DecodedImage& image);

}  // namespace ostrelin_shared::utils
