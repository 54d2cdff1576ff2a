/*
 * Runs images through the decoder and compares the result sample by sample with values worked out
 * separately from the file. Writers from the fixtures turn known pixels into PNG, JPEG, GIF or
 * WebP bytes, decode_image picks the decoder from the leading bytes, and the layout, size and
 * samples are checked. Lossless formats must match exactly, lossy ones within a small difference.
 * Broken, unsupported and too large inputs must each give their own error kind. The end covers
 * conversion to RGBA and the checks made when an image is built from samples.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "ostrelin_shared/utils/gif.hpp"
#include "ostrelin_shared/utils/image_format.hpp"
#include "ostrelin_shared/utils/jpeg.hpp"
#include "ostrelin_shared/utils/png.hpp"
#include "ostrelin_shared/utils/qoi.hpp"
#include "ostrelin_shared/utils/webp.hpp"

namespace {

using namespace ostrelin_shared::utils;
using namespace images_test;

// Copies the 8-bit view into a Bytes so that a whole image can be compared in one step; it is
// meant for layouts with 8-bit samples.
Bytes samples_of(const DecodedImage& image) {
  return Bytes(image.samples8().begin(), image.samples8().end());
}

TEST(Sniffing, ChoosesTheFormatFromLeadingBytesOnly) {
  struct Case {
    std::string_view data;
    std::optional<ImageFormat> format;
  };
  using namespace std::string_view_literals;
  // The sv suffix matters: the RIFF cases contain zero bytes, at which a plain C string would end.
  // Those four bytes are the size field, which sniffing ignores; RIFF alone is not enough, since
  // WAVE files start with it too. JPEG needs a third byte after FF D8.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n"sv, ImageFormat::Png},
      {"\x89PNG\r\n\x1a"sv, std::nullopt},  // one byte short
      {"\xff\xd8\xff\xe0"sv, ImageFormat::Jpeg},
      {"\xff\xd8"sv, std::nullopt},
      {"GIF87a"sv, ImageFormat::Gif},
      {"GIF89a...."sv, ImageFormat::Gif},
      {"GIF88a"sv, std::nullopt},
      {"RIFF\0\0\0\0WEBPVP8 "sv, ImageFormat::WebP},
      {"RIFF\0\0\0\0WAVE"sv, std::nullopt},
      {"RIFF\0\0\0\0WEB"sv, std::nullopt},
      {"qoif"sv, ImageFormat::Qoi},
      {"QOIF"sv, std::nullopt},
      {"BM\0\0"sv, std::nullopt},
      {"<html>"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guess_format(as_bytes(c.data)), c.format) << c.data;
  }
}

// Data of no known format is Unsupported, whereas a file with a good signature and a broken body
// is a Decoding error, as the tests below expect.
TEST(Sniffing, UnknownDataIsUnsupported) {
  auto result = decode_image(as_bytes("<html><body>Not found</body></html>"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ImageErrorKind::Unsupported);
  EXPECT_EQ(result.error().message(), "The image format could not be determined");
}

// --- PNG -------------------------------------------------------------------------------------

// Logical sample of pixel (x, y), channel c, at `depth` bits.
unsigned sample(std::uint32_t x, std::uint32_t y, unsigned c, int depth) {
  // Depends on nothing but its arguments, so writer and check can compute the same value
  // independently. For x = 1, y = 0, c = 0 it is 7 * 4099 + 17 = 28710, which stays 28710 at 16
  // bits and becomes 38 at 8 bits.
  const unsigned v = (x * 7 + y * 13 + c * 5) * 4099 + 17;
  return depth == 16 ? v % 65536 : v % (1u << depth);
}

// Packs logical samples into PNG rows: bit-packed below 8 bits, big-endian at 16.
std::vector<Bytes> pack_rows(
    std::uint32_t w, std::uint32_t h, unsigned channels, int depth,
    const std::function<unsigned(std::uint32_t, std::uint32_t, unsigned)>& value) {
  std::vector<Bytes> rows;
  for (std::uint32_t y = 0; y < h; ++y) {
    // The length is rounded up to whole bytes: 7 grey pixels take 1 byte at 1 bit and 4 bytes (28
    // bits) at 4 bits. The zero fill is needed because packed samples are merged in with |=.
    Bytes row((std::size_t{w} * channels * depth + 7) / 8, 0);
    // Restarts at 0 for each row, since a PNG row begins on a byte boundary and the spare bits of
    // the row before are not reused.
    std::size_t bit = 0;
    for (std::uint32_t x = 0; x < w; ++x) {
      for (unsigned c = 0; c < channels; ++c, bit += depth) {
        const unsigned v = value(x, y, c);
        if (depth == 16) {
          row[bit / 8] = static_cast<std::uint8_t>(v >> 8);
          row[bit / 8 + 1] = static_cast<std::uint8_t>(v);
        } else {
          // The leftmost sample goes into the highest bits. At depth 2 the second pixel has bit =
          // 2 and is shifted by 8 - 2 - 2 = 4; at depth 8 the shift is 0. The value must already
          // fit the depth, or it would spill into its neighbour.
          row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - depth - bit % 8));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// One PNG to write and what decoding it must give. `expected` describes the decoded samples in
// `layout`, which may have more channels than the file, as with palettes and colour keys.
struct PngCase {
  std::string name;
  PngSpec spec;
  PixelLayout layout;
  std::function<unsigned(std::uint32_t, std::uint32_t, unsigned)> expected;  // decoded sample
};

std::vector<PngCase> png_cases() {
  // The odd width leaves rows of packed samples ending inside a byte.
  constexpr std::uint32_t w = 7, h = 9;
  std::vector<PngCase> cases;
  // Builds a case whose decoded channels are those of the file. `channels` is passed next to the
  // colour type because pack_rows needs the number itself.
  const auto plain = [&](std::string name, int color_type, unsigned channels, int depth,
                         PixelLayout layout, bool interlace = false) {
    PngSpec spec{w,
                 h,
                 color_type,
                 depth,
                 interlace,
                 pack_rows(w, h, channels, depth,
                           [depth](auto x, auto y, auto c) { return sample(x, y, c, depth); })};
    // Grey below 8 bits is scaled to the full 8-bit range.
    const unsigned scale = depth < 8 ? 255 / ((1u << depth) - 1) : 1;
    // At depth 2 the scale is 255 / 3 = 85, so samples 0 to 3 decode to 0, 85, 170 and 255. Depth
    // and scale are captured by value because the case outlives this call.
    cases.push_back(
        {std::move(name), std::move(spec), layout,
         [depth, scale](auto x, auto y, auto c) { return sample(x, y, c, depth) * scale; }});
  };
  // The order of these cases matters: later tests pick [7], rgb 8-bit, and [10], rgba 16-bit, by
  // position, so new cases belong further down.
  plain("grey 1-bit", PNG_COLOR_TYPE_GRAY, 1, 1, PixelLayout::L8);
  plain("grey 2-bit", PNG_COLOR_TYPE_GRAY, 1, 2, PixelLayout::L8);
  plain("grey 4-bit", PNG_COLOR_TYPE_GRAY, 1, 4, PixelLayout::L8);
  plain("grey 8-bit", PNG_COLOR_TYPE_GRAY, 1, 8, PixelLayout::L8);
  plain("grey 16-bit", PNG_COLOR_TYPE_GRAY, 1, 16, PixelLayout::L16);
  plain("grey+alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 2, 8, PixelLayout::La8);
  plain("grey+alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 2, 16, PixelLayout::La16);
  plain("rgb 8-bit", PNG_COLOR_TYPE_RGB, 3, 8, PixelLayout::Rgb8);
  plain("rgb 16-bit", PNG_COLOR_TYPE_RGB, 3, 16, PixelLayout::Rgb16);
  plain("rgba 8-bit", PNG_COLOR_TYPE_RGB_ALPHA, 4, 8, PixelLayout::Rgba8);
  plain("rgba 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 4, 16, PixelLayout::Rgba16);
  // Interlacing changes the order in which pixels are stored, not the picture, so the expected
  // samples stay those of the plain case.
  plain("rgba 8-bit interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 4, 8, PixelLayout::Rgba8, true);
  plain("grey 16-bit interlaced", PNG_COLOR_TYPE_GRAY, 1, 16, PixelLayout::L16, true);

  // Palette images at every depth, with and without alpha entries.
  const auto entry = [](unsigned i) {
    return png_color{static_cast<png_byte>(i * 3), static_cast<png_byte>(i * 5 + 1),
                     static_cast<png_byte>(255 - i)};
  };
  for (int depth : {1, 2, 4, 8}) {
    for (bool with_alpha : {false, true}) {
      // A full table of 2^depth colours, so each index that the packed samples can hold is valid.
      const unsigned entries = 1u << depth;
      // The 4-bit palette images are written interlaced, which takes samples smaller than a byte
      // through the interlacing passes as well.
      PngSpec spec{w,
                   h,
                   PNG_COLOR_TYPE_PALETTE,
                   depth,
                   depth == 4,
                   pack_rows(w, h, 1, depth,
                             [depth](auto x, auto y, auto) { return sample(x, y, 0, depth); })};
      for (unsigned i = 0; i < entries; ++i) spec.palette.push_back(entry(i));
      // Fewer alpha entries than colours: the rest are opaque.
      const unsigned alpha_entries = with_alpha ? std::max(1u, entries / 2) : 0;
      for (unsigned i = 0; i < alpha_entries; ++i)
        spec.palette_alpha.push_back(static_cast<std::uint8_t>(i * 7));
      cases.push_back(
          {"palette " + std::to_string(depth) + "-bit" + (with_alpha ? " with alpha" : ""),
           std::move(spec), with_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8,
           [=](auto x, auto y, auto c) -> unsigned {
             // Repeats the lookup by hand: the sample is an index, and the colour comes from the
             // same formula that filled the palette. The [=] capture is needed because the loop
             // variables are gone when the case is checked.
             const unsigned i = sample(x, y, 0, depth);
             const png_color e = entry(i);
             if (c == 0) return e.red;
             if (c == 1) return e.green;
             if (c == 2) return e.blue;
             // At depth 2 with alpha there are 4 colours and 2 alpha entries, so the indices 0 to
             // 3 get alpha 0, 7, 255 and 255. The % 256 mirrors the cast to a byte made when the
             // table was filled. Without alpha the layout has three channels and this line is not
             // reached.
             return i < alpha_entries ? (i * 7) % 256 : 255;
           }});
    }
  }

  // Colour-key transparency on grey and RGB images becomes an alpha channel.
  for (int depth : {8, 16}) {
    PngSpec spec{w,
                 h,
                 PNG_COLOR_TYPE_GRAY,
                 depth,
                 false,
                 pack_rows(w, h, 1, depth,
                           [depth](auto x, auto y, auto) { return sample(x, y, 0, depth); })};
    // Taking the key from a pixel of the image makes sure that at least one pixel is transparent.
    // Here it is 236 at 8 bits and 37100 at 16 bits.
    const unsigned key = sample(3, 4, 0, depth);
    // The grey value is the last member of png_color_16; the four before it are the palette index,
    // red, green and blue.
    spec.trns_key = png_color_16{0, 0, 0, 0, static_cast<png_uint_16>(key)};
    const unsigned opaque = depth == 16 ? 65535 : 255;
    cases.push_back({"grey " + std::to_string(depth) + "-bit with colour key", std::move(spec),
                     depth == 16 ? PixelLayout::La16 : PixelLayout::La8,
                     [=](auto x, auto y, auto c) -> unsigned {
                       const unsigned v = sample(x, y, 0, depth);
                       // A keyed pixel keeps its grey value and loses just its alpha.
                       return c == 0 ? v : (v == key ? 0 : opaque);
                     }});
  }
  {
    PngSpec spec{
        w, h,     PNG_COLOR_TYPE_RGB,
        8, false, pack_rows(w, h, 3, 8, [](auto x, auto y, auto c) { return sample(x, y, c, 8); })};
    // The key is the colour of pixel (2, 2), which comes to 137, 152, 167. For RGB the key sits in
    // the three middle members, and the grey one stays 0.
    spec.trns_key = png_color_16{0, static_cast<png_uint_16>(sample(2, 2, 0, 8)),
                                 static_cast<png_uint_16>(sample(2, 2, 1, 8)),
                                 static_cast<png_uint_16>(sample(2, 2, 2, 8)), 0};
    cases.push_back({"rgb 8-bit with colour key", std::move(spec), PixelLayout::Rgba8,
                     [](auto x, auto y, auto c) -> unsigned {
                       if (c < 3) return sample(x, y, c, 8);
                       // A pixel is transparent when all three channels equal the key; a match in
                       // one or two leaves it opaque.
                       bool keyed = true;
                       for (unsigned k = 0; k < 3; ++k)
                         keyed &= sample(x, y, k, 8) == sample(2, 2, k, 8);
                       return keyed ? 0 : 255;
                     }});
  }
  return cases;
}

TEST(Png, DecodesEveryColourTypeDepthAndInterlacing) {
  for (const auto& c : png_cases()) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(write_png(c.spec));
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_EQ(image->layout(), c.layout);
    ASSERT_EQ(image->width(), c.spec.width);
    ASSERT_EQ(image->height(), c.spec.height);
    const unsigned channels = channel_count(c.layout);
    // Samples are gathered first and compared once, so a wrong image gives one failure instead of
    // one for each sample.
    std::vector<unsigned> got, want;
    for (std::uint32_t y = 0; y < image->height(); ++y) {
      for (std::uint32_t x = 0; x < image->width(); ++x) {
        for (unsigned ch = 0; ch < channels; ++ch) {
          const std::size_t i = (std::size_t{y} * image->width() + x) * channels + ch;
          // The 8-bit and 16-bit samples are held apart, so the view must be chosen by layout
          // before indexing.
          got.push_back(is_16_bit(c.layout) ? image->samples16()[i] : image->samples8()[i]);
          want.push_back(c.expected(x, y, ch));
        }
      }
    }
    EXPECT_EQ(got, want);
  }
}

// Comparing whole images covers size and layout as well as samples, so an encoder that narrowed
// 16-bit data or dropped alpha would fail here.
TEST(Png, EncoderRoundTripsEveryLayout) {
  for (PixelLayout layout : images_test::kEveryLayout) {
    const auto image = pattern_image(13, 6, layout);
    auto png = encode_png(image);
    ASSERT_TRUE(png) << to_string(layout);
    auto back = decode_png(*png);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, image) << to_string(layout);
  }
  // A default image has no pixels, and the encoder must refuse it with an error instead of writing
  // an empty file.
  auto empty = encode_png(DecodedImage());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ImageErrorKind::Unsupported);
}

TEST(Png, BrokenFilesAreDecodingErrors) {
  const Bytes good = write_png(png_cases()[7].spec);  // rgb 8-bit
  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes bad_crc = good;
  // Offset 29 is 8 bytes of signature, 4 of length, 4 of chunk type and 13 of IHDR data; the
  // checksum takes the four bytes from there.
  bad_crc[29] ^= 0xFF;  // inside the IHDR checksum
  std::vector<Case> cases = {
      {"signature only", Bytes(good.begin(), good.begin() + 8)},
      {"cut in the image data", Bytes(good.begin(), good.begin() + good.size() - 30)},
      {"IHDR checksum", bad_crc},
  };
  for (const auto& c : cases) {
    auto image = decode_image(c.data);
    ASSERT_FALSE(image) << c.name;
    // The signature survives in all three cases, so the format is recognised and the failure comes
    // from the PNG decoder.
    EXPECT_EQ(image.error().kind(), ImageErrorKind::Decoding) << c.name;
    EXPECT_TRUE(image.error().message().starts_with("Format error decoding PNG: "))
        << image.error().message();
  }
}

TEST(Png, AllocationLimitIsCheckedBeforeDecoding) {
  const Bytes png = write_png(png_cases()[10].spec);  // rgba 16-bit, 7x9: 504 bytes of pixels
  // 7 * 9 pixels with 4 channels of 2 bytes are 504 bytes. A limit of exactly that size is enough;
  // one byte less is refused.
  EXPECT_TRUE(decode_image(png, DecodeLimits{.max_alloc_bytes = 504}));
  auto limited = decode_image(png, DecodeLimits{.max_alloc_bytes = 503});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), ImageErrorKind::Limits);
  EXPECT_EQ(limited.error().message(),
            "PNG image of 7x9 pixels would need 504 bytes, above the decoder limit of 503 bytes");
}

// --- JPEG ------------------------------------------------------------------------------------

Bytes gradient(std::uint32_t w, std::uint32_t h, unsigned channels) {
  // The pictures used here stay below 256, so no value wraps: 40x24 with three channels peaks at
  // 117 + 46 + 60 = 223. A wrap would put a hard edge in the picture, and the lossy formats would
  // then miss their tolerance.
  Bytes out;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (unsigned c = 0; c < channels; ++c)
        out.push_back(static_cast<std::uint8_t>(x * 3 + y * 2 + c * 30));
    }
  }
  return out;
}

TEST(Jpeg, DecodesGreyAndColourBaselineAndProgressive) {
  for (bool progressive : {false, true}) {
    for (JpegKind kind : {JpegKind::Grey, JpegKind::Rgb}) {
      const unsigned channels = kind == JpegKind::Grey ? 1 : 3;
      const Bytes pixels = gradient(40, 24, channels);
      auto image = decode_image(write_jpeg(40, 24, kind, pixels, progressive));
      ASSERT_TRUE(image) << image.error().message();
      // Grey files must stay single-channel instead of being widened to RGB.
      EXPECT_EQ(image->layout(), channels == 1 ? PixelLayout::L8 : PixelLayout::Rgb8);
      EXPECT_EQ(image->width(), 40u);
      EXPECT_EQ(image->height(), 24u);
      EXPECT_LE(max_abs_diff(image->samples8(), pixels), 12);  // lossy, smooth picture
    }
  }
}

TEST(Jpeg, AdobeCmykBecomesRgb) {
  // Adobe CMYK is stored inverted: 255 means no ink.
  Bytes cmyk;
  // The last value, 255, means no black ink, so the three stored colour values come out directly
  // as red, green and blue. A decoder that ignored the inversion would give quite different
  // numbers.
  for (int i = 0; i < 16 * 16; ++i) cmyk.insert(cmyk.end(), {200, 100, 50, 255});
  auto image = decode_image(write_jpeg(16, 16, JpegKind::AdobeCmyk, cmyk, false));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->layout(), PixelLayout::Rgb8);
  Bytes expected;
  for (int i = 0; i < 16 * 16; ++i) expected.insert(expected.end(), {200, 100, 50});
  // A flat colour loses little in compression, hence a tighter bound than for the gradient.
  EXPECT_LE(max_abs_diff(image->samples8(), expected), 3);
}

TEST(Jpeg, TruncatedAndGarbledFilesAreDecodingErrors) {
  const Bytes good = write_jpeg(32, 32, JpegKind::Rgb, gradient(32, 32, 3), false);
  // libjpeg treats an early end of data as a warning and would fill in the rest of the picture.
  // The test demands an error instead of a half-made image.
  auto truncated = decode_image(Bytes(good.begin(), good.begin() + good.size() / 2));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "Format error decoding JPEG: Premature end of JPEG file");

  // The first three bytes are enough to be taken for a JPEG, so this reaches the decoder and fails
  // there, not in sniffing.
  auto header_only = decode_image(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00});
  ASSERT_FALSE(header_only);
  EXPECT_EQ(header_only.error().kind(), ImageErrorKind::Decoding);

  // The image needs 32 * 32 * 3 = 3072 bytes, one more than allowed.
  auto limited = decode_image(good, DecodeLimits{.max_alloc_bytes = 32 * 32 * 3 - 1});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), ImageErrorKind::Limits);
}

// --- GIF -------------------------------------------------------------------------------------

TEST(Gif, FirstFrameIsDrawnOnTheScreenWithTransparency) {
  for (bool interlace : {false, true}) {
    for (bool local_map : {false, true}) {
      // A 4x9 frame placed at (1, 1) on a 6x10 screen leaves a border, so ignoring the offset or
      // returning the bare frame would be noticed. Nine rows are enough to use all four GIF
      // interlace passes.
      GifSpec spec;
      spec.screen_w = 6;
      spec.screen_h = 10;
      spec.left = 1;
      spec.top = 1;
      spec.frame_w = 4;
      spec.frame_h = 9;
      spec.interlace = interlace;
      spec.local_color_map = local_map;
      spec.transparent_index = 3;
      spec.colors = {10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0};
      spec.colors.resize(3 * 4);
      // The term i / 4 is the row number, as the frame is 4 wide. It shifts the pattern from row
      // to row (0, 3, 2, 1, then 1, 0, 3, 2), so rows put back in the wrong interlace order show
      // up.
      for (int i = 0; i < spec.frame_w * spec.frame_h; ++i)
        spec.indices.push_back(static_cast<std::uint8_t>((i * 7 + i / 4) % 4));
      SCOPED_TRACE(::testing::Message() << "interlace " << interlace << " local " << local_map);
      auto image = decode_image(write_gif(spec));
      ASSERT_TRUE(image) << image.error().message();
      EXPECT_EQ(image->layout(), PixelLayout::Rgba8);
      ASSERT_EQ(image->width(), 6u);
      ASSERT_EQ(image->height(), 10u);
      // Starting from zeros covers both the screen outside the frame and the transparent pixels,
      // which must come out as 0, 0, 0, 0.
      Bytes expected(6 * 10 * 4, 0);
      for (int y = 0; y < spec.frame_h; ++y) {
        for (int x = 0; x < spec.frame_w; ++x) {
          const int index = spec.indices[y * spec.frame_w + x];
          if (index == 3) continue;
          // The frame offset of 1 is added on both axes: frame pixel (0, 0) lands at (1 * 6 + 1) *
          // 4 = 28.
          std::uint8_t* px = &expected[((y + 1) * 6 + (x + 1)) * 4];
          px[0] = spec.colors[index * 3];
          px[1] = spec.colors[index * 3 + 1];
          px[2] = spec.colors[index * 3 + 2];
          px[3] = 255;
        }
      }
      EXPECT_EQ(samples_of(*image), expected);
    }
  }
}

TEST(Gif, BrokenFilesAreDecodingErrors) {
  GifSpec spec;
  spec.colors = {0, 0, 0, 255, 255, 255};
  spec.indices.assign(16, 1);
  const Bytes good = write_gif(spec);
  // Six bytes hold just the signature, and 13 add the 7-byte screen descriptor. Each cut leaves
  // enough for the format to be recognised, so the error must come from the GIF decoder.
  for (std::size_t cut : {std::size_t{6}, std::size_t{13}, std::size_t{30}}) {
    auto image = decode_image(Bytes(good.begin(), good.begin() + cut));
    ASSERT_FALSE(image) << cut;
    EXPECT_EQ(image.error().kind(), ImageErrorKind::Decoding) << cut;
    EXPECT_TRUE(image.error().message().starts_with("Format error decoding GIF: "))
        << image.error().message();
  }
  auto limited = decode_image(good, DecodeLimits{.max_alloc_bytes = 16});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), ImageErrorKind::Limits);
}

// --- WebP ------------------------------------------------------------------------------------

TEST(WebP, DecodesLosslessWithAndWithoutAlphaAndLossy) {
  const Bytes rgb = gradient(17, 11, 3);
  Bytes rgba = gradient(17, 11, 4);
  // Alpha runs from 13 up to at most 209, so no pixel is opaque or fully transparent. Zero is best
  // avoided, since a WebP encoder may change the colour of invisible pixels and the exact
  // comparison below would fail.
  for (std::size_t i = 3; i < rgba.size(); i += 4)
    rgba[i] = static_cast<std::uint8_t>(10 + i % 200);

  auto opaque = decode_image(write_webp_lossless(17, 11, rgb, false));
  ASSERT_TRUE(opaque) << opaque.error().message();
  EXPECT_EQ(opaque->layout(), PixelLayout::Rgb8);
  EXPECT_EQ(samples_of(*opaque), rgb);

  auto with_alpha = decode_image(write_webp_lossless(17, 11, rgba, true));
  ASSERT_TRUE(with_alpha) << with_alpha.error().message();
  EXPECT_EQ(with_alpha->layout(), PixelLayout::Rgba8);
  EXPECT_EQ(samples_of(*with_alpha), rgba);

  auto lossy = decode_image(write_webp_lossy(17, 11, rgb));
  ASSERT_TRUE(lossy) << lossy.error().message();
  EXPECT_EQ(lossy->layout(), PixelLayout::Rgb8);
  // The lossy bound is wide because the format also stores colour at a lower resolution than
  // brightness.
  EXPECT_LE(max_abs_diff(lossy->samples8(), rgb), 24);
}

TEST(WebP, AnimatedTruncatedAndOversizedFilesAreRefused) {
  // RIFF header, a VP8X chunk with the animation flag for a 2x2 canvas, an ANIM chunk.
  const Bytes animated = {'R', 'I', 'F', 'F', 30, 0,    0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
                          'X', 10,  0,   0,   0,  0x02, 0, 0, 0,   1,   0,   0,   1,   0,   0,
                          'A', 'N', 'I', 'M', 6,  0,    0, 0, 0,   0,   0,   0,   0,   0};
  // There is no frame data in the file, so the refusal has to come from the header chunks, and as
  // Unsupported, not as a decoding error.
  auto anim = decode_image(animated);
  ASSERT_FALSE(anim);
  EXPECT_EQ(anim.error().kind(), ImageErrorKind::Unsupported);
  EXPECT_EQ(anim.error().message(), "animated WebP images are not supported");

  const Bytes good = write_webp_lossless(17, 11, gradient(17, 11, 3), false);
  auto truncated = decode_image(Bytes(good.begin(), good.begin() + good.size() / 2));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), ImageErrorKind::Decoding);

  // The picture needs 17 * 11 * 3 = 561 bytes and the limit is 560.
  auto limited = decode_image(good, DecodeLimits{.max_alloc_bytes = 17 * 11 * 3 - 1});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), ImageErrorKind::Limits);
}

// --- Conversion ------------------------------------------------------------------------------

TEST(Conversion, ToRgba8ExpandsGreyAddsOpaqueAlphaAndRounds16BitSamples) {
  // A 16-bit sample is divided by 257 and rounded to the nearest: 128 gives 0.498 and so 0, 129
  // gives 0.502 and so 1, and 65406 gives 254.498 and so 254. Taking the high byte would turn 129
  // into 0 and 65406 into 255.
  const auto l16 = *DecodedImage::from_samples(
      6, 1, PixelLayout::L16, std::vector<std::uint16_t>{0, 128, 129, 257 * 100, 65406, 65535});
  EXPECT_EQ(samples_of(to_rgba8(l16)),
            (Bytes{0,   0,   0,   255, 0,   0,   0,   255, 1,   1,   1,   255,
                   100, 100, 100, 255, 254, 254, 254, 255, 255, 255, 255, 255}));
  const auto la8 = *DecodedImage::from_samples(1, 1, PixelLayout::La8, Bytes{7, 9});
  // Grey is repeated into three channels while the alpha is carried over as it is.
  EXPECT_EQ(samples_of(to_rgba8(la8)), (Bytes{7, 7, 7, 9}));
  const auto rgb8 = *DecodedImage::from_samples(1, 1, PixelLayout::Rgb8, Bytes{1, 2, 3});
  EXPECT_EQ(samples_of(to_rgba8(rgb8)), (Bytes{1, 2, 3, 255}));
  const auto rgba16 = *DecodedImage::from_samples(1, 1, PixelLayout::Rgba16,
                                                  std::vector<std::uint16_t>{65535, 0, 257, 32896});
  EXPECT_EQ(samples_of(to_rgba8(rgba16)), (Bytes{255, 0, 1, 128}));
  const auto rgba8 = pattern_image(3, 3, PixelLayout::Rgba8);
  // An image already in the target layout is returned without copying its pixels.
  EXPECT_TRUE(to_rgba8(rgba8).shares_pixels_with(rgba8));
}

TEST(DecodedImage, FactoriesCheckSampleCountAndWidth) {
  // Four RGB pixels need 12 samples, and 11 are given.
  EXPECT_FALSE(DecodedImage::from_samples(2, 2, PixelLayout::Rgb8, Bytes(11)));
  // Two bytes would be the right amount of memory for one 16-bit sample, but the element type must
  // match the layout too; the next line checks the reverse.
  EXPECT_FALSE(DecodedImage::from_samples(1, 1, PixelLayout::L16, Bytes(2)));
  EXPECT_FALSE(DecodedImage::from_samples(1, 1, PixelLayout::L8, std::vector<std::uint16_t>(1)));
  EXPECT_TRUE(DecodedImage::from_samples(2, 2, PixelLayout::La8, Bytes(8)));
  // A default image is empty yet still names a layout, so the layout alone does not tell whether
  // there are pixels.
  const DecodedImage empty;
  EXPECT_EQ(empty.pixel_count(), 0u);
  EXPECT_EQ(empty.layout(), PixelLayout::Rgba8);
}

}  // namespace
