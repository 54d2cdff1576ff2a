#include "fixtures.hpp"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstdlib>
#include <stdexcept>

#include "wire/base64.hpp"

namespace images_test {

using ostrelin_shared::utils::DecodedImage;
using ostrelin_shared::utils::PixelLayout;

namespace {

void png_append(png_structp png, png_bytep data, std::size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void png_flush(png_structp) {}

// setjmp frame without C++ objects that own resources.
bool png_write_all(png_structp png, png_infop info, const PngSpec* spec, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, spec->width, spec->height, spec->bit_depth, spec->color_type,
               spec->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec->palette.empty()) {
    png_set_PLTE(png, info, spec->palette.data(), static_cast<int>(spec->palette.size()));
  }
  if (!spec->palette_alpha.empty()) {
    png_set_tRNS(png, info, spec->palette_alpha.data(),
                 static_cast<int>(spec->palette_alpha.size()), nullptr);
  }
  if (spec->trns_key) {
    png_color_16 key = *spec->trns_key;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Bytes write_png(const PngSpec& spec) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, png_flush);
  std::vector<png_bytep> rows;
  for (const auto& row : spec.rows) rows.push_back(const_cast<png_bytep>(row.data()));
  const bool ok = png_write_all(png, info, &spec, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("libpng could not write the fixture");
  return out;
}

Bytes write_jpeg(std::uint32_t width, std::uint32_t height, JpegKind kind, const Bytes& samples,
                 bool progressive) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = kind == JpegKind::Grey ? 1 : kind == JpegKind::Rgb ? 3 : 4;
  cinfo.in_color_space = kind == JpegKind::Grey  ? JCS_GRAYSCALE
                         : kind == JpegKind::Rgb ? JCS_RGB
                                                 : JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * cinfo.input_components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

namespace {

int gif_append(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

void gif_check(int status, const char* what) {
  if (status != GIF_OK) throw std::runtime_error(what);
}

}  // namespace

Bytes write_gif(const GifSpec& spec) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_append, &error);
  if (!gif) throw std::runtime_error("EGifOpen");
  EGifSetGifVersion(gif, true);
  const int entries = static_cast<int>(spec.colors.size() / 3);
  std::vector<GifColorType> colors(entries);
  for (int i = 0; i < entries; ++i) {
    colors[i] = {spec.colors[i * 3], spec.colors[i * 3 + 1], spec.colors[i * 3 + 2]};
  }
  ColorMapObject* map = GifMakeMapObject(entries, colors.data());
  gif_check(EGifPutScreenDesc(gif, spec.screen_w, spec.screen_h, 8, 0,
                              spec.local_color_map ? nullptr : map),
            "screen");
  if (spec.transparent_index >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = spec.transparent_index;
    GifByteType ext[4];
    const std::size_t len = EGifGCBToExtension(&gcb, ext);
    gif_check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext), "gce");
  }
  gif_check(EGifPutImageDesc(gif, spec.left, spec.top, spec.frame_w, spec.frame_h, spec.interlace,
                             spec.local_color_map ? map : nullptr),
            "image desc");
  // Interlaced frames are written in pass order.
  std::vector<int> order;
  if (spec.interlace) {
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p) {
      for (int y = start[p]; y < spec.frame_h; y += step[p]) order.push_back(y);
    }
  } else {
    for (int y = 0; y < spec.frame_h; ++y) order.push_back(y);
  }
  for (int y : order) {
    auto* line = const_cast<GifPixelType*>(spec.indices.data() + y * spec.frame_w);
    gif_check(EGifPutLine(gif, line, spec.frame_w), "line");
  }
  // A second frame that a first-frame decoder must ignore.
  gif_check(EGifPutImageDesc(gif, 0, 0, spec.screen_w, spec.screen_h, false, map), "frame 2");
  std::vector<GifPixelType> ones(spec.screen_w, 1);
  for (int y = 0; y < spec.screen_h; ++y)
    gif_check(EGifPutLine(gif, ones.data(), spec.screen_w), "l2");
  GifFreeMapObject(map);
  gif_check(EGifCloseFile(gif, &error), "close");
  return out;
}

Bytes write_webp_lossless(std::uint32_t width, std::uint32_t height, const Bytes& samples,
                          bool alpha) {
  std::uint8_t* out = nullptr;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const std::size_t size = alpha ? WebPEncodeLosslessRGBA(samples.data(), w, h, w * 4, &out)
                                 : WebPEncodeLosslessRGB(samples.data(), w, h, w * 3, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

Bytes write_webp_lossy(std::uint32_t width, std::uint32_t height, const Bytes& rgb) {
  std::uint8_t* out = nullptr;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const std::size_t size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 95, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

DecodedImage pattern_image(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  const unsigned channels = ostrelin_shared::utils::channel_count(layout);
  const std::size_t count = std::size_t{width} * height * channels;
  if (ostrelin_shared::utils::is_16_bit(layout)) {
    std::vector<std::uint16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
      samples[i] = static_cast<std::uint16_t>(i * 40503u + (i / channels) * 977u);
    }
    return *DecodedImage::from_samples(width, height, layout, std::move(samples));
  }
  Bytes samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<std::uint8_t>(i * 37u + (i / channels) * 11u);
  }
  return *DecodedImage::from_samples(width, height, layout, std::move(samples));
}

Bytes as_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string base64(const Bytes& bytes) {
  return wire::base64_encode(bytes);
}

int max_abs_diff(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

}  // namespace images_test
