// Test images made on the fly with the reference libraries (libpng, libjpeg, giflib, libwebp),
// so every fixture says in code what it contains.
#pragma once

#include <png.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelin_shared/utils/decoded_image.hpp"

namespace images_test {

using Bytes = std::vector<std::uint8_t>;

// A PNG as libpng writes it. `rows` are the raw packed rows (bit-packed below 8 bits,
// big-endian at 16 bits), height rows of the same length.
struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlace = false;
  std::vector<Bytes> rows;
  std::vector<png_color> palette;
  Bytes palette_alpha;                   // tRNS for palette images
  std::optional<png_color_16> trns_key;  // tRNS for grey and RGB images
};
Bytes write_png(const PngSpec& spec);

enum class JpegKind { Grey, Rgb, AdobeCmyk };
// `samples` has 1, 3 or 4 bytes per pixel according to `kind`.
Bytes write_jpeg(std::uint32_t width, std::uint32_t height, JpegKind kind, const Bytes& samples,
                 bool progressive);

// A two-frame GIF89a on a `screen_w` x `screen_h` screen. The first frame is `frame_w` x
// `frame_h` at (left, top) with `indices` into `colors` (RGB triples), optionally interlaced
// and with a transparent index. The second frame covers the screen with index 1.
struct GifSpec {
  int screen_w = 4, screen_h = 4;
  int left = 0, top = 0, frame_w = 4, frame_h = 4;
  bool interlace = false;
  bool local_color_map = false;
  int transparent_index = -1;
  Bytes colors;   // 3 bytes per entry, a power of two entries
  Bytes indices;  // frame_w * frame_h, row by row from the top
};
Bytes write_gif(const GifSpec& spec);

Bytes write_webp_lossless(std::uint32_t width, std::uint32_t height, const Bytes& samples,
                          bool alpha);
Bytes write_webp_lossy(std::uint32_t width, std::uint32_t height, const Bytes& rgb);

inline constexpr ostrelin_shared::utils::PixelLayout kEveryLayout[] = {
    ostrelin_shared::utils::PixelLayout::L8,    ostrelin_shared::utils::PixelLayout::La8,
    ostrelin_shared::utils::PixelLayout::Rgb8,  ostrelin_shared::utils::PixelLayout::Rgba8,
    ostrelin_shared::utils::PixelLayout::L16,   ostrelin_shared::utils::PixelLayout::La16,
    ostrelin_shared::utils::PixelLayout::Rgb16, ostrelin_shared::utils::PixelLayout::Rgba16};

// A deterministic, varied picture in any layout (16-bit layouts use the full sample range).
ostrelin_shared::utils::DecodedImage pattern_image(std::uint32_t width, std::uint32_t height,
                                                   ostrelin_shared::utils::PixelLayout layout);

Bytes as_bytes(std::string_view text);
std::string base64(const Bytes& bytes);

// Largest difference between two equally sized 8-bit sample lists.
int max_abs_diff(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace images_test
