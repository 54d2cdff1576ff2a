/*
 * Decodes PNG bytes to a DecodedImage and encodes one back, both through libpng with memory
 * buffers in place of files. Decoding reads the header and sets the transforms, maps the resulting
 * channels and depth to a PixelLayout, checks the allocation and only then reads the rows.
 * Encoding builds row pointers into the image's own samples and appends libpng's output to a
 * vector. The callbacks share a context that carries the input position, the output vector and the
 * error text. Errors jump to the setjmp of the small function that is running, which returns false
 * so that its caller can turn the text into an ImageError.
 */
#include "ostrelin_shared/utils/png.hpp"

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

namespace ostrelin_shared::utils {
namespace {

constexpr std::string_view kPngFormat = "PNG";
// PNG stores 16-bit samples with the high byte first, so little-endian hosts swap them on reading
// and on writing.
constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

// State shared with the libpng callbacks. Trivially destructible on purpose: the functions
// that call setjmp must hold no object whose destructor a longjmp would skip.
struct PngContext {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Never exceeds size, which keeps the subtraction in read_from_memory from wrapping.
  std::size_t pos = 0;
  std::vector<std::uint8_t>* out = nullptr;  // encoding only
  char message[256] = {};
};

// libpng requires that this does not return. The text is copied first, cut to 255 characters if
// longer, because the message pointer need not outlive the jump.
void on_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

// Warnings do not stop decoding or encoding; libpng's default would print them to stderr.
void on_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep out, std::size_t n) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  // Compares with the bytes left instead of adding n to pos, which could overflow. With size 100
  // and pos 90, a request for 12 bytes fails and one for 10 passes.
  if (n > ctx->size - ctx->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, ctx->data + ctx->pos, n);
  ctx->pos += n;
}

// A C++ exception must not pass through libpng's C frames, so it is caught here. The error is
// raised only after the handler has ended, because a longjmp out of a catch block would skip the
// cleanup of the exception.
void write_to_memory(png_structp png, png_bytep bytes, std::size_t n) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    ctx->out->insert(ctx->out->end(), bytes, bytes + n);
  } catch (...) {
    failed = true;
  }
  if (failed) png_error(png, "out of memory");
}

// Needed although it does nothing: given a null flush function, libpng falls back to one that
// treats the io pointer as a FILE.
void flush_nothing(png_structp) {}

// Also covers the state where the read struct exists but the info struct could not be created.
struct ReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct WriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteGuard() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// When decoding, these are the values after the transforms; when encoding, the values to be
// written.
struct HeaderInfo {
  std::uint32_t width;
  std::uint32_t height;
  int channels;
  int bit_depth;
};

// Reads the header and sets the transforms; no C++ objects with destructors in this frame.
bool read_header(png_structp png, png_infop info, HeaderInfo* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Our own allocation check governs size; libpng's default 1e6-pixel side limit would reject
  // valid long strips.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // Reads up to the first image data, so the palette and any transparency chunk are known when the
  // transforms are chosen.
  png_read_info(png, info);
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Scales the values as well as widening them: a 1-bit sample of 1 becomes 255.
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Adds a channel: grey goes from 1 to 2, RGB or an expanded palette from 3 to 4.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16 && kLittleEndianHost) png_set_swap(png);
  // png_read_image makes the interlace passes itself, but this has to be requested before the
  // update below.
  png_set_interlace_handling(png);
  // From here on the getters describe the converted rows. A 4-bit palette image without
  // transparency now reports 3 channels of 8 bits.
  png_read_update_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->channels = png_get_channels(png, info);
  header->bit_depth = png_get_bit_depth(png, info);
  return true;
}

// Kept apart from read_pixels so that the frame with setjmp holds no vector. Chunks after the
// image data are not parsed.
bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

bool write_all(png_structp png, png_infop info, const HeaderInfo* header, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Indexed by channels - 1, so the count must be 1 to 4; 2 channels select grey with alpha.
  static constexpr int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                        PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, header->width, header->height, header->bit_depth,
               kColorTypes[header->channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Data URLs are made on the caller's thread: favour speed over the last few percent of size.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // Must follow png_write_info: libpng applies the swap only once it knows that the depth is 16.
  if (header->bit_depth == 16 && kLittleEndianHost) png_set_swap(png);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

std::optional<PixelLayout> layout_of(int channels, int bit_depth) {
  if (bit_depth != 8 && bit_depth != 16) return std::nullopt;
  const bool wide = bit_depth == 16;
  switch (channels) {
    case 1:
      return wide ? PixelLayout::L16 : PixelLayout::L8;
    case 2:
      return wide ? PixelLayout::La16 : PixelLayout::La8;
    case 3:
      return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
    case 4:
      return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
    default:
      return std::nullopt;
  }
}

// Sample must match the layout's width, std::uint16_t for 16-bit layouts and std::uint8_t
// otherwise. libpng writes straight into the sample vector through the row pointers.
template <class Sample>
ImageResult<DecodedImage> read_pixels(png_structp png, PngContext& ctx, const HeaderInfo& header,
                                      PixelLayout layout) {
  // Counted in samples, not bytes: 300 RGBA pixels make 1200, so row 2 starts at sample 2400,
  // which is byte 4800 when samples are 16-bit.
  const std::size_t row_samples = std::size_t{header.width} * header.channels;
  std::vector<Sample> samples(row_samples * header.height);
  std::vector<png_bytep> rows(header.height);
  for (std::uint32_t y = 0; y < header.height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(samples.data() + y * row_samples);
  }
  if (!read_rows(png, rows.data()))
    return wire::unexpected(ImageError::decoding(kPngFormat, ctx.message));
  return *DecodedImage::from_samples(header.width, header.height, layout, std::move(samples));
}

ImageResult<DecodedImage> decode_png_unguarded(std::span<const std::uint8_t> data,
                                               const DecodeLimits& limits) {
  // libpng keeps the address of this context, so it is declared before the guard and outlives the
  // read struct.
  PngContext ctx;
  ctx.data = data.data();
  ctx.size = data.size();
  ReadGuard guard;
  guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
  if (!guard.png) return wire::unexpected(out_of_memory_error(kPngFormat));
  guard.info = png_create_info_struct(guard.png);
  if (!guard.info) return wire::unexpected(out_of_memory_error(kPngFormat));
  png_set_read_fn(guard.png, &ctx, read_from_memory);

  HeaderInfo header{};
  if (!read_header(guard.png, guard.info, &header)) {
    return wire::unexpected(ImageError::decoding(kPngFormat, ctx.message));
  }
  const auto layout = layout_of(header.channels, header.bit_depth);
  if (!layout) {
    return wire::unexpected(
        ImageError::decoding(kPngFormat, "unexpected sample layout after conversion"));
  }
  // Uses the converted layout, since that is what gets allocated: a 1000x1000 palette image at 1
  // bit per pixel grows from 125,000 bytes to 3,000,000 as RGB.
  if (auto e = check_decode_allocation(kPngFormat, header.width, header.height,
                                       pixel_buffer_bytes(header.width, header.height, *layout),
                                       limits)) {
    return wire::unexpected(std::move(*e));
  }
  if (is_16_bit(*layout)) return read_pixels<std::uint16_t>(guard.png, ctx, header, *layout);
  return read_pixels<std::uint8_t>(guard.png, ctx, header, *layout);
}

}  // namespace

ImageResult<DecodedImage> decode_png(std::span<const std::uint8_t> data,
                                     const DecodeLimits& limits) {
  try {
    return decode_png_unguarded(data, limits);
  } catch (const std::bad_alloc&) {
    return wire::unexpected(out_of_memory_error(kPngFormat));
  }
}

ImageResult<std::vector<std::uint8_t>> encode_png(const DecodedImage& image) {
  // PNG does not allow a zero width or height.
  if (image.pixel_count() == 0) {
    return wire::unexpected(ImageError::unsupported("PNG cannot hold an image without pixels"));
  }
  try {
    const PixelLayout layout = image.layout();
    HeaderInfo header{image.width(), image.height(), static_cast<int>(channel_count(layout)),
                      is_16_bit(layout) ? 16 : 8};
    // libpng takes non-const rows for writing but does not modify them.
    auto* base = const_cast<png_bytep>(
        is_16_bit(layout) ? reinterpret_cast<const std::uint8_t*>(image.samples16().data())
                          : image.samples8().data());
    // In bytes, because base is a byte pointer for both sample widths: 10 Rgba16 pixels make 80.
    const std::size_t stride = std::size_t{image.width()} * bytes_per_pixel(layout);
    std::vector<png_bytep> rows(image.height());
    for (std::uint32_t y = 0; y < image.height(); ++y) rows[y] = base + y * stride;

    // Declared outside write_all, so a longjmp there does not skip its destructor; on failure the
    // partial output is dropped.
    std::vector<std::uint8_t> out;
    PngContext ctx;
    ctx.out = &out;
    WriteGuard guard;
    guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
    if (!guard.png)
      return wire::unexpected(ImageError::unsupported("out of memory while encoding PNG"));
    guard.info = png_create_info_struct(guard.png);
    if (!guard.info)
      return wire::unexpected(ImageError::unsupported("out of memory while encoding PNG"));
    png_set_write_fn(guard.png, &ctx, write_to_memory, flush_nothing);
    if (!write_all(guard.png, guard.info, &header, rows.data())) {
      return wire::unexpected(
          ImageError::unsupported(std::string("PNG encoding failed: ") + ctx.message));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return wire::unexpected(ImageError::unsupported("out of memory while encoding PNG"));
  }
}

}  // namespace ostrelin_shared::utils
