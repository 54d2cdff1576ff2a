/*
 * Encodes and decodes QOI images held in memory. Encoder and decoder walk the pixels in order and
 * keep the same running state, a previous pixel and a table of 64 recent ones, so a chunk means
 * something only after all the chunks before it. A change to the start values, the hash or the
 * table updates must be made on both sides. The decoder checks the header, the size limits and the
 * minimum body length before it allocates, and accepts the file only if the last chunk ends
 * exactly where the end marker begins. The encoder refuses unsuitable images first, fills a
 * worst-case buffer and then trims it.
 */
#include "ostrelin_shared/utils/qoi.hpp"

#include <array>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace ostrelin_shared::utils {
namespace {

constexpr std::string_view kQoiFormat = "QOI";
// Four magic bytes, width and height of four bytes each, then one byte each for channels and
// colour space.
constexpr std::size_t kHeaderSize = 14;
constexpr std::array<std::uint8_t, 8> kEndMarker = {0, 0, 0, 0, 0, 0, 0, 1};

// The first four codes sit in the top two bits of a byte and leave six for data; the last two fill
// the whole byte.
constexpr std::uint8_t kOpIndex = 0x00;
constexpr std::uint8_t kOpDiff = 0x40;
constexpr std::uint8_t kOpLuma = 0x80;
constexpr std::uint8_t kOpRun = 0xC0;
constexpr std::uint8_t kOpRgb = 0xFE;
constexpr std::uint8_t kOpRgba = 0xFF;
constexpr std::uint8_t kMask2 = 0xC0;
// Runs are stored as length minus one in six bits. Lengths 63 and 64 would give 0xFE and 0xFF,
// which are the RGB and RGBA codes.
constexpr unsigned kMaxRun = 62;

struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Picks the table slot. Opaque black gives 255 * 11 = 2805, and 2805 % 64 = 53. Different pixels
// can share a slot.
constexpr unsigned hash(Rgba p) noexcept {
  return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) % 64;
}

std::uint32_t read_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Returns the position after the four bytes, so that calls can be chained.
std::uint8_t* write_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  *p++ = static_cast<std::uint8_t>(v >> 24);
  *p++ = static_cast<std::uint8_t>(v >> 16);
  *p++ = static_cast<std::uint8_t>(v >> 8);
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

ImageError bad(std::string_view detail) {
  return ImageError::decoding(kQoiFormat, detail);
}

template <unsigned Channels>
std::size_t encode_pixels(const std::uint8_t* in, std::size_t pixels, std::uint8_t* out) {
  // The decoder starts from the same zeroed table and the same opaque black, so an image that
  // begins with black pixels opens with a run.
  std::array<Rgba, 64> index{};
  Rgba prev{0, 0, 0, 255};
  std::uint8_t* o = out;
  unsigned run = 0;
  for (std::size_t i = 0; i < pixels; ++i, in += Channels) {
    // With three channels alpha stays 255 and equals that of the previous pixel, so no RGBA chunk
    // is written and a pixel takes at most 4 bytes.
    const Rgba px{in[0], in[1], in[2], Channels == 4 ? in[3] : std::uint8_t{255}};
    if (px == prev) {
      // Flushing at the last pixel as well means that no run is left over when the loop ends. A
      // run of 5 is written as 0xC4.
      if (++run == kMaxRun || i + 1 == pixels) {
        *o++ = static_cast<std::uint8_t>(kOpRun | (run - 1));
        run = 0;
      }
      continue;
    }
    // The pending run must go out before the chunk of the pixel that ended it.
    if (run > 0) {
      *o++ = static_cast<std::uint8_t>(kOpRun | (run - 1));
      run = 0;
    }
    const unsigned slot = hash(px);
    // The full comparison is needed because the slot may hold another pixel with the same hash.
    if (index[slot] == px) {
      *o++ = static_cast<std::uint8_t>(kOpIndex | slot);
    } else {
      index[slot] = px;
      // The difference and RGB chunks carry no alpha, so they are usable only while alpha is
      // unchanged.
      if (px.a == prev.a) {
        // The cast wraps the difference into -128 to 127: going from 255 to 0 counts as +1, and
        // the decoder's 8-bit addition wraps back the same way.
        const int vr = static_cast<std::int8_t>(px.r - prev.r);
        const int vg = static_cast<std::int8_t>(px.g - prev.g);
        const int vb = static_cast<std::int8_t>(px.b - prev.b);
        // Red and blue are stored relative to green in the two-byte form. Differences of 10, 12
        // and 9 give -2 and -3, written as 0xAC and 0x65.
        const int vg_r = vr - vg;
        const int vg_b = vb - vg;
        // Each difference must lie in -2 to 1 and is stored with 2 added: +1, 0 and -1 give 0x79.
        if (vr > -3 && vr < 2 && vg > -3 && vg < 2 && vb > -3 && vb < 2) {
          *o++ = static_cast<std::uint8_t>(kOpDiff | (vr + 2) << 4 | (vg + 2) << 2 | (vb + 2));
        } else if (vg_r > -9 && vg_r < 8 && vg > -33 && vg < 32 && vg_b > -9 && vg_b < 8) {
          *o++ = static_cast<std::uint8_t>(kOpLuma | (vg + 32));
          *o++ = static_cast<std::uint8_t>((vg_r + 8) << 4 | (vg_b + 8));
        } else {
          *o++ = kOpRgb;
          *o++ = px.r;
          *o++ = px.g;
          *o++ = px.b;
        }
      } else {
        *o++ = kOpRgba;
        *o++ = px.r;
        *o++ = px.g;
        *o++ = px.b;
        *o++ = px.a;
      }
    }
    prev = px;
  }
  return static_cast<std::size_t>(o - out);
}

// Decodes the chunks between the header and the end marker into `out`. Returns the position
// after the last chunk, or an error text.
template <unsigned Channels>
std::optional<std::string_view> decode_pixels(const std::uint8_t* data, std::size_t chunks_end,
                                              std::size_t* pos, std::uint8_t* out,
                                              std::size_t pixels) {
  std::array<Rgba, 64> index{};
  Rgba px{0, 0, 0, 255};
  // Works on a copy; the caller's position is updated only on success.
  std::size_t p = *pos;
  std::size_t i = 0;
  constexpr std::string_view kTruncated = "the data ends before the last pixel";
  // Does no bounds check of its own. The loop condition covers a single pixel and the run case
  // checks longer counts.
  const auto put = [&](std::size_t count) {
    for (std::size_t k = 0; k < count; ++k, out += Channels) {
      out[0] = px.r;
      out[1] = px.g;
      out[2] = px.b;
      if constexpr (Channels == 4) out[3] = px.a;
    }
    i += count;
  };
  while (i < pixels) {
    // chunks_end lies before the end marker, so marker bytes are never taken for pixel data.
    if (p >= chunks_end) return kTruncated;
    const std::uint8_t b1 = data[p++];
    std::size_t count = 1;
    // The two full-byte codes must be tested before masking, since their top bits are those of a
    // run.
    if (b1 == kOpRgb) {
      if (chunks_end - p < 3) return kTruncated;
      px.r = data[p];
      px.g = data[p + 1];
      px.b = data[p + 2];
      p += 3;
    } else if (b1 == kOpRgba) {
      if (chunks_end - p < 4) return kTruncated;
      px = {data[p], data[p + 1], data[p + 2], data[p + 3]};
      p += 4;
    } else {
      switch (b1 & kMask2) {
        case kOpIndex:
          // The index code has zero top bits, so the byte itself is the slot, 0 to 63.
          px = index[b1];
          break;
        case kOpDiff:
          // Undoes the bias of 2: 0x79 adds 1 to red, 0 to green and -1 to blue, wrapping at 8
          // bits.
          px.r = static_cast<std::uint8_t>(px.r + ((b1 >> 4) & 3) - 2);
          px.g = static_cast<std::uint8_t>(px.g + ((b1 >> 2) & 3) - 2);
          px.b = static_cast<std::uint8_t>(px.b + (b1 & 3) - 2);
          break;
        case kOpLuma: {
          if (p >= chunks_end) return kTruncated;
          const std::uint8_t b2 = data[p++];
          // For 0xAC and 0x65 this is 44 - 32 = 12; red then changes by 12 - 8 + 6 = 10 and blue
          // by 12 - 8 + 5 = 9.
          const int vg = (b1 & 0x3F) - 32;
          px.r = static_cast<std::uint8_t>(px.r + vg - 8 + ((b2 >> 4) & 0x0F));
          px.g = static_cast<std::uint8_t>(px.g + vg);
          px.b = static_cast<std::uint8_t>(px.b + vg - 8 + (b2 & 0x0F));
          break;
        }
        default:  // kOpRun
          count = (b1 & 0x3F) + 1u;
          // Without this check a long run would write past the end of the output buffer.
          if (count > pixels - i) return "a run goes past the last pixel";
          break;
      }
    }
    // After a run this normally rewrites an equal entry. A run at the very start stores opaque
    // black, which encode_pixels does not do; it then sends black in full later on, so the two
    // still agree.
    index[hash(px)] = px;
    put(count);
  }
  *pos = p;
  return std::nullopt;
}

ImageResult<DecodedImage> decode_qoi_unguarded(std::span<const std::uint8_t> data,
                                               const DecodeLimits& limits) {
  if (data.size() < kHeaderSize)
    return wire::unexpected(bad("the file is shorter than its header"));
  const std::uint8_t* d = data.data();
  if (std::memcmp(d, "qoif", 4) != 0)
    return wire::unexpected(bad("the magic bytes are not \"qoif\""));
  const std::uint32_t width = read_be32(d + 4);
  const std::uint32_t height = read_be32(d + 8);
  const std::uint8_t channels = d[12];
  const std::uint8_t colorspace = d[13];
  if (channels != 3 && channels != 4) {
    return wire::unexpected(bad(fmt::format("invalid channel count {}", channels)));
  }
  // The value is only checked; the decoded image does not keep it.
  if (colorspace > 1)
    return wire::unexpected(bad(fmt::format("invalid colour space {}", colorspace)));
  if (width == 0 || height == 0)
    return wire::unexpected(bad("the image has a zero width or height"));
  // Widened first, because the product of two 32-bit sizes can need 64 bits.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > kQoiMaxPixels) {
    return wire::unexpected(
        bad(fmt::format("{}x{} pixels is more than the format allows", width, height)));
  }
  const PixelLayout layout = channels == 3 ? PixelLayout::Rgb8 : PixelLayout::Rgba8;
  if (auto e = check_decode_allocation(kQoiFormat, width, height,
                                       pixel_buffer_bytes(width, height, layout), limits)) {
    return wire::unexpected(std::move(*e));
  }
  // Keeps the subtraction below from wrapping and leaves chunks_end at or after the end of the
  // header.
  if (data.size() < kHeaderSize + kEndMarker.size()) {
    return wire::unexpected(bad("the data ends before the last pixel"));
  }
  // One chunk byte yields at most 62 pixels; a shorter body cannot hold the claimed size, so
  // a forged header does not make us allocate.
  const std::size_t chunks_end = data.size() - kEndMarker.size();
  if (pixels > std::uint64_t{chunks_end - kHeaderSize} * kMaxRun) {
    return wire::unexpected(bad("the data ends before the last pixel"));
  }

  std::vector<std::uint8_t> samples(pixels * channels);
  std::size_t pos = kHeaderSize;
  const auto fault = channels == 3 ? decode_pixels<3>(d, chunks_end, &pos, samples.data(), pixels)
                                   : decode_pixels<4>(d, chunks_end, &pos, samples.data(), pixels);
  if (fault) return wire::unexpected(bad(*fault));
  // Chunks remain although every pixel is filled. Since pos is below chunks_end here, comparing
  // eight bytes stays inside the data.
  if (pos != chunks_end) {
    const bool marker_here = std::memcmp(d + pos, kEndMarker.data(), kEndMarker.size()) == 0;
    return wire::unexpected(
        bad(marker_here ? "bytes follow the end marker" : "the end marker is missing"));
  }
  if (std::memcmp(d + pos, kEndMarker.data(), kEndMarker.size()) != 0) {
    return wire::unexpected(bad("the end marker is missing"));
  }
  return *DecodedImage::from_samples(width, height, layout, std::move(samples));
}

}  // namespace

// Tells without encoding whether encode_qoi would refuse the image; an empty result means that
// layout and size are acceptable.
std::optional<ImageError> qoi_encode_error(const DecodedImage& image) {
  const PixelLayout layout = image.layout();
  if (layout != PixelLayout::Rgb8 && layout != PixelLayout::Rgba8) {
    return ImageError::unsupported(
        fmt::format("QOI cannot encode the pixel layout {}", to_string(layout)));
  }
  const std::uint64_t pixels = image.pixel_count();
  if (pixels == 0 || pixels > kQoiMaxPixels) {
    return ImageError::unsupported(
        fmt::format("QOI cannot encode an image of {}x{} pixels (1 to {} pixels allowed)",
                    image.width(), image.height(), kQoiMaxPixels));
  }
  return std::nullopt;
}

ImageResult<std::vector<std::uint8_t>> encode_qoi(const DecodedImage& image) {
  // Must come first: the code below relies on 8-bit samples with 3 or 4 channels and on a bounded
  // pixel count.
  if (auto e = qoi_encode_error(image)) return wire::unexpected(std::move(*e));
  const unsigned channels = channel_count(image.layout());
  const std::size_t pixels = image.pixel_count();
  try {
    // Worst case: every pixel an RGBA chunk of 5 bytes.
    std::vector<std::uint8_t> out(kHeaderSize + pixels * (channels + 1) + kEndMarker.size());
    std::uint8_t* o = out.data();
    std::memcpy(o, "qoif", 4);
    o = write_be32(o + 4, image.width());
    o = write_be32(o, image.height());
    *o++ = static_cast<std::uint8_t>(channels);
    *o++ = 0;
    const std::uint8_t* in = image.samples8().data();
    o += channels == 3 ? encode_pixels<3>(in, pixels, o) : encode_pixels<4>(in, pixels, o);
    std::memcpy(o, kEndMarker.data(), kEndMarker.size());
    o += kEndMarker.size();
    // Ten black Rgb8 pixels reserve 14 + 40 + 8 = 62 bytes but need a single run byte, so 23
    // remain.
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
  } catch (const std::bad_alloc&) {
    return wire::unexpected(ImageError::unsupported("out of memory while encoding QOI"));
  }
}

ImageResult<DecodedImage> decode_qoi(std::span<const std::uint8_t> data,
                                     const DecodeLimits& limits) {
  try {
    return decode_qoi_unguarded(data, limits);
  } catch (const std::bad_alloc&) {
    return wire::unexpected(out_of_memory_error(kQoiFormat));
  }
}

}  // namespace ostrelin_shared::utils
