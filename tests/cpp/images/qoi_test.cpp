/*
 * Checks the QOI encoder and decoder against hand-made bytes, round trips and malformed files,
 * then the image field that carries QOI data. The helpers assemble files from a header, chunk
 * bytes and the end marker, so a case can break one part and leave the rest valid. Expected
 * messages are compared in full, which also pins the order of the decoder's checks where a file is
 * wrong in more than one way.
 */
#include "ostrelin_shared/utils/qoi.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ostrelin_shared/utils/image_field.hpp"

namespace {

using namespace ostrelin_shared::utils;
using images_test::Bytes;

// Builds the 14-byte header: magic, width and height big-endian, then channels at byte 12 and
// colour space at byte 13. Values are not checked, so that tests can write invalid ones.
Bytes header(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t colorspace) {
  Bytes b = {'q', 'o', 'i', 'f'};
  for (std::uint32_t v : {w, h}) {
    // The shifts 24, 16, 8, 0 put the high byte first: 20001 (0x4E21) becomes 00 00 4E 21.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  b.push_back(channels);
  b.push_back(colorspace);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Must stay above kGoldenFile, whose initialiser copies it: these objects are initialised in order
// of definition.
const Bytes kEnd = {0, 0, 0, 0, 0, 0, 0, 1};

// Seven RGBA pixels chosen so that every chunk kind appears once; the bytes are worked out by
// hand from the format's rules.
const Bytes kGoldenPixels = {0, 0,   0, 255, 1, 1,   1, 255, 11, 21,  11, 255, 1, 1,
                             1, 255, 1, 1,   1, 128, 5, 9,   3,  128, 5,  9,   3, 128};
// Runs store their length minus one, so 0xC0 is a run of one. Pixel 1,1,1,255 has index
// (3+5+7+11*255) mod 64 = 2820 mod 64 = 4. Going to 11,21,11 changes red by 10 and green by 20;
// the difference of -10 is below luma's -8, which forces an RGB chunk. In the luma chunk green +8
// is stored as 8+32 = 40 (0xA8), and red and blue relative to green, -4 and -6, are stored plus 8
// as 4 and 2 (0x42).
const Bytes kGoldenFile = concat({header(7, 1, 4, 0),
                                  {0xC0,                // run of 1: the implicit start pixel
                                   0x7F,                // diff +1 +1 +1
                                   0xFE, 11, 21, 11,    // rgb
                                   0x04,                // index 4
                                   0xFF, 1, 1, 1, 128,  // rgba
                                   0xA8, 0x42,          // luma
                                   0xC0},               // run of 1, closed by the last pixel
                                  kEnd});

TEST(Qoi, EncodesEveryChunkKindLikeTheReferenceEncoder) {
  const auto image = *DecodedImage::from_samples(7, 1, PixelLayout::Rgba8, kGoldenPixels);
  auto encoded = encode_qoi(image);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, kGoldenFile);
  // Decodes the hand-made bytes and not the encoder's output, so that matching mistakes in both
  // directions cannot cancel out.
  auto decoded = decode_qoi(kGoldenFile);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, image);
}

TEST(Qoi, RoundTripsRgbAndRgbaWithLongRunsAndIndexHits) {
  for (PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::Rgba8}) {
    const unsigned ch = channel_count(layout);
    const std::uint32_t w = 97, h = 41;
    Bytes samples(std::size_t{w} * h * ch);
    for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
      // Stretches of one colour longer than a run chunk holds, a few recurring colours for the
      // index, small steps for diff and luma chunks, and big jumps.
      const std::size_t band = p / 150;
      for (unsigned c = 0; c < ch; ++c) {
        std::uint8_t v;
        // The casts wrap modulo 256: in the third pattern, pixel 300 with c = 1 gives 303, stored
        // as 47. There every channel steps by one, alpha included in the RGBA pass. Diff chunks
        // carry no alpha, so only the RGB pass codes these steps as diffs.
        if (band % 4 == 0)
          v = static_cast<std::uint8_t>(band * 13 + c);
        else if (band % 4 == 1)
          v = static_cast<std::uint8_t>((p % 5) * 60 + c);
        else if (band % 4 == 2)
          v = static_cast<std::uint8_t>(p + c * 3);
        else
          v = static_cast<std::uint8_t>(p * 97 + c * 31);
        samples[p * ch + c] = v;
      }
    }
    const auto image = *DecodedImage::from_samples(w, h, layout, samples);
    auto encoded = encode_qoi(image);
    ASSERT_TRUE(encoded);
    EXPECT_EQ((*encoded)[12], ch);
    EXPECT_EQ((*encoded)[13], 0);
    auto decoded = decode_qoi(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, image);
  }
}

TEST(Qoi, DecoderRefusesMalformedFiles) {
  const Bytes body = {0xFE, 1, 2, 3};  // one RGB chunk for a 1x1 image
  struct Case {
    const char* name;
    Bytes file;
    std::string message;
  };
  // Most cases spoil one part of the minimal file that the loop at the end shows to be valid. In
  // "truncated chunk" the marker's zeros must not be taken for the missing colour bytes.
  // 20001x20000 is 400020000 pixels, just over the 400000000 allowed. 0xC2 is a run of three in a
  // two-pixel image. For "forged size", even 62 pixels per byte would need over 1.6 million bytes
  // of chunks, so the file length alone disproves the header.
  const Case cases[] = {
      {"short header", Bytes{'q', 'o', 'i', 'f', 0, 0}, "the file is shorter than its header"},
      {"bad magic", concat({Bytes{'q', 'o', 'i', 'x', 0, 0, 0, 1, 0, 0, 0, 1, 3, 0}, body, kEnd}),
       "the magic bytes are not \"qoif\""},
      {"two channels", concat({header(1, 1, 2, 0), body, kEnd}), "invalid channel count 2"},
      {"five channels", concat({header(1, 1, 5, 0), body, kEnd}), "invalid channel count 5"},
      {"colour space 2", concat({header(1, 1, 3, 2), body, kEnd}), "invalid colour space 2"},
      {"zero width", concat({header(0, 1, 3, 0), body, kEnd}),
       "the image has a zero width or height"},
      {"zero height", concat({header(1, 0, 3, 0), body, kEnd}),
       "the image has a zero width or height"},
      {"too many pixels", concat({header(20001, 20000, 3, 0), body, kEnd}),
       "20001x20000 pixels is more than the format allows"},
      {"no end marker", concat({header(1, 1, 3, 0), body}), "the data ends before the last pixel"},
      {"truncated chunk", concat({header(1, 1, 3, 0), Bytes{0xFE, 1}, kEnd}),
       "the data ends before the last pixel"},
      {"too few chunks", concat({header(2, 1, 3, 0), body, kEnd}),
       "the data ends before the last pixel"},
      {"run past the end", concat({header(2, 1, 3, 0), Bytes{0xC2}, kEnd}),
       "a run goes past the last pixel"},
      {"bad end marker", concat({header(1, 1, 3, 0), body, Bytes{0, 0, 0, 0, 0, 0, 0, 2}}),
       "the end marker is missing"},
      {"extra chunk", concat({header(1, 1, 3, 0), body, Bytes{0xC0}, kEnd}),
       "the end marker is missing"},
      {"bytes after the end", concat({header(1, 1, 3, 0), body, kEnd, Bytes{0}}),
       "bytes follow the end marker"},
      // A header claiming 10000x10000 pixels with a 1-byte body: refused before the 300 MB
      // buffer would be allocated.
      {"forged size", concat({header(10000, 10000, 3, 0), Bytes{0xFD}, kEnd}),
       "the data ends before the last pixel"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_qoi(c.file);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind(), ImageErrorKind::Decoding) << c.name;
    EXPECT_EQ(decoded.error().message(), "Format error decoding QOI: " + c.message) << c.name;
  }
  // The same minimal file, well formed, decodes; colour space 1 (all linear) is allowed.
  for (std::uint8_t cs : {0, 1}) {
    auto ok = decode_qoi(concat({header(1, 1, 3, cs), body, kEnd}));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->layout(), PixelLayout::Rgb8);
    // The extra parentheses are needed: braces do not shield commas from the preprocessor, which
    // would split the initialiser into several macro arguments.
    EXPECT_EQ(Bytes(ok->samples8().begin(), ok->samples8().end()), (Bytes{1, 2, 3}));
  }
}

TEST(Qoi, DecoderHonoursTheAllocationLimit) {
  // Four runs of 62 cover only 248 of the 10000 pixels, so the data is too short as well.
  // Expecting Limits therefore requires the allocation limit to be checked before the data length.
  const Bytes file = concat({header(100, 100, 4, 0), Bytes{0xFD, 0xFD, 0xFD, 0xFD}, kEnd});
  // One byte less than the 100 * 100 * 4 = 40000 the pixels take, so a limit compared wrongly by
  // one would show.
  auto decoded = decode_qoi(file, DecodeLimits{.max_alloc_bytes = 39'999});
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind(), ImageErrorKind::Limits);
  EXPECT_EQ(decoded.error().message(),
            "QOI image of 100x100 pixels would need 40000 bytes, above the decoder limit of 39999 "
            "bytes");
}

TEST(Qoi, EncoderRefusesLayoutsAndSizesItCannotHold) {
  // QOI has only 3- and 4-channel pixels of 8 bits; the encoder reports a grey layout and leaves
  // any conversion to its caller.
  auto grey = encode_qoi(images_test::pattern_image(2, 2, PixelLayout::L8));
  ASSERT_FALSE(grey);
  EXPECT_EQ(grey.error().kind(), ImageErrorKind::Unsupported);
  EXPECT_EQ(grey.error().message(), "QOI cannot encode the pixel layout L8");

  auto empty = encode_qoi(DecodedImage());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "QOI cannot encode an image of 0x0 pixels (1 to 400000000 pixels allowed)");
}

TEST(ImageField, WritesRgbAsIsAndEverythingElseAsRgba) {
  for (PixelLayout layout : images_test::kEveryLayout) {
    const auto image = images_test::pattern_image(5, 3, layout);
    auto field = encode_image_field(image);
    ASSERT_TRUE(field) << to_string(layout);
    const bool rgb = layout == PixelLayout::Rgb8;
    // Byte 12 is the QOI channel count. Rgb16 gets 4 as well, although it has no alpha: only Rgb8
    // is written unchanged.
    EXPECT_EQ((*field)[12], rgb ? 3 : 4) << to_string(layout);
    auto back = decode_image_field(*field);
    ASSERT_TRUE(back) << back.error();
    // Compared with the RGBA conversion because the field does not keep the source layout: grey is
    // spread over three channels and 16-bit samples are reduced to 8.
    EXPECT_EQ(*back, rgb ? image : to_rgba8(image)) << to_string(layout);
  }
}

TEST(ImageField, FailuresCarryTheirTexts) {
  auto empty = encode_image_field(DecodedImage());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Failed writing image to buffer");

  // Starts with the PNG signature: the field accepts QOI alone, even where the bytes announce
  // another image format. The decoder's text comes through unchanged, while a failed write above
  // gives one general message.
  const auto png_like = images_test::as_bytes("\x89PNG\r\n\x1a\n not qoi");
  auto read = decode_image_field(png_like);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Format error decoding QOI: the magic bytes are not \"qoif\"");
}

}  // namespace
