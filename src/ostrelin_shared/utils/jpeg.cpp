/*
 * Decodes JPEG bytes into a DecodedImage in two libjpeg phases, with the size check and the output
 * allocation between them. The first phase reads the header and picks the output colour space; the
 * second pulls scanlines into the buffer sized from that header. Both work on one decompressor, so
 * they must run in this order. A libjpeg failure formats its text into the shared error context
 * and jumps back to the phase that is running, which returns false. Each phase therefore arms the
 * jump buffer anew, and objects with destructors stay in the caller's frame.
 */
#include "ostrelin_shared/utils/jpeg.hpp"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

namespace ostrelin_shared::utils {
namespace {

constexpr std::string_view kJpegFormat = "JPEG";
// The limit is inclusive: scan 1000 still decodes and scan 1001 stops the file.
constexpr int kMaxScans = 1000;

// Trivially destructible: it lives across setjmp/longjmp.
struct ErrorContext {
  jpeg_error_mgr mgr;  // first member: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

ErrorContext* context_of(j_common_ptr cinfo) {
  return reinterpret_cast<ErrorContext*>(cinfo->err);
}

// libjpeg requires that this handler never returns. The text is formatted before the jump, because
// afterwards only what lies in the caller's context is still usable.
[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  ErrorContext* ctx = context_of(cinfo);
  (*cinfo->err->format_message)(cinfo, ctx->message);
  std::longjmp(ctx->jump, 1);
}

// Level -1 is a warning and higher levels are trace output. Both are dropped here, apart from the
// end-of-data warning, which takes the same path as a fatal error.
void on_emit_message(j_common_ptr cinfo, int level) {
  // Warnings are mostly harmless (stray bytes between markers), except running out of data:
  // libjpeg would pad the picture with grey and report success.
  if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error_exit(cinfo);
}

// Replaces libjpeg's default, which prints to stderr.
void on_output_message(j_common_ptr) {}

// For a multi-scan file libjpeg calls this while jpeg_start_decompress takes in the scans, so the
// jump lands in read_pixels and not in read_header.
void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    ErrorContext* ctx = context_of(cinfo);
    std::snprintf(ctx->message, sizeof ctx->message, "more than %d scans", kMaxScans);
    std::longjmp(ctx->jump, 1);
  }
}

struct JpegHeader {
  std::uint32_t width;
  std::uint32_t height;
  int components;  // output components: 1 (grey), 3 (RGB) or 4 (CMYK, converted to RGB)
  bool inverted_cmyk;
  bool multi_scan;
  // Components stored in the file, which may differ from the output count; the memory estimate for
  // coefficients depends on it.
  int input_components;
};

// The setjmp frames below hold no object with a destructor.
bool read_header(jpeg_decompress_struct* cinfo, ErrorContext* ctx, jpeg_progress_mgr* progress,
                 const std::uint8_t* data, std::size_t size, std::uint64_t max_memory,
                 JpegHeader* header) {
  // Armed before the decompressor is created, since creation itself can already report an error.
  if (setjmp(ctx->jump)) return false;
  jpeg_create_decompress(cinfo);
  cinfo->progress = progress;  // creating the decompressor clears it
  // libjpeg's own working memory gets the same bound; beyond it, it fails instead of
  // spilling to temporary files.
  cinfo->mem->max_memory_to_use = static_cast<long>(max_memory);
  // libjpeg keeps this pointer and does not copy the bytes, so the input must stay alive until
  // read_pixels is done.
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(cinfo, TRUE);
  // libjpeg does not convert CMYK to RGB. It turns YCCK into CMYK at most, and cmyk_row_to_rgb
  // does the rest row by row.
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo->out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;
      break;
    default:
      cinfo->out_color_space = JCS_RGB;
      break;
  }
  // Fills in the output size without starting decompression, so the caller can refuse an image
  // before its pixel memory is allocated.
  jpeg_calc_output_dimensions(cinfo);
  header->width = cinfo->output_width;
  header->height = cinfo->output_height;
  header->components = cinfo->out_color_components;
  // Adobe writes CMYK inverted (0 = full ink) and marks it with its APP14 segment.
  header->inverted_cmyk = cinfo->saw_Adobe_marker;
  header->multi_scan = jpeg_has_multiple_scans(cinfo);
  header->input_components = cinfo->num_components;
  return true;
}

// Brings both polarities to "255 = no ink", then scales each colour by black with rounding.
// Inverted input with colour 200 and black 128 gives (200 * 128 + 127) / 255 = 100; plain input of
// 55 and 127 gives the same.
void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width,
                     bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
  }
}

bool read_pixels(jpeg_decompress_struct* cinfo, ErrorContext* ctx, const JpegHeader* header,
                 std::uint8_t* out, std::uint8_t* cmyk_row) {
  // The buffer armed in read_header belongs to a frame that has returned, and jumping there would
  // be undefined behaviour.
  if (setjmp(ctx->jump)) return false;
  jpeg_start_decompress(cinfo);
  // Counts output bytes: a CMYK image 100 pixels wide has rows of 300 bytes here, while its
  // scratch row takes 400.
  const std::size_t out_stride =
      std::size_t{header->width} * (header->components == 4 ? 3 : header->components);
  while (cinfo->output_scanline < cinfo->output_height) {
    // jpeg_read_scanlines advances output_scanline, so the destination has to be worked out before
    // the call.
    std::uint8_t* dest = out + cinfo->output_scanline * out_stride;
    JSAMPROW row = header->components == 4 ? cmyk_row : dest;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
      std::snprintf(ctx->message, sizeof ctx->message, "no scanline could be read");
      return false;
    }
    if (header->components == 4)
      cmyk_row_to_rgb(cmyk_row, dest, header->width, header->inverted_cmyk);
  }
  // Reads on to the end-of-image marker, so a file cut off after its last row still fails through
  // on_emit_message.
  jpeg_finish_decompress(cinfo);
  return true;
}

struct DecompressGuard {
  jpeg_decompress_struct cinfo;
  ~DecompressGuard() { jpeg_destroy_decompress(&cinfo); }
};

ImageResult<DecodedImage> decode_jpeg_unguarded(std::span<const std::uint8_t> data,
                                                const DecodeLimits& limits) {
  // Declared before the guard so that it is destroyed after it: the decompressor points into this
  // object until the end.
  ErrorContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  DecompressGuard guard;
  // A zeroed struct can be destroyed even when creation failed early. The error manager is set
  // afterwards, or this would wipe it.
  std::memset(&guard.cinfo, 0, sizeof guard.cinfo);
  guard.cinfo.err = jpeg_std_error(&ctx.mgr);
  ctx.mgr.error_exit = on_error_exit;
  ctx.mgr.emit_message = on_emit_message;
  ctx.mgr.output_message = on_output_message;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = on_progress;

  JpegHeader header{};
  if (!read_header(&guard.cinfo, &ctx, &progress, data.data(), data.size(), limits.max_alloc_bytes,
                   &header)) {
    return wire::unexpected(ImageError::decoding(kJpegFormat, ctx.message));
  }
  if (header.components != 1 && header.components != 3 && header.components != 4) {
    return wire::unexpected(
        ImageError::decoding(kJpegFormat, "unexpected number of colour components"));
  }
  const PixelLayout layout = header.components == 1 ? PixelLayout::L8 : PixelLayout::Rgb8;
  std::uint64_t planned = pixel_buffer_bytes(header.width, header.height, layout);
  // For 1000x1000 pixels with 3 components this adds 1016 * 1016 * 3 * 2 = 6,193,536 bytes.
  if (header.multi_scan) {
    // Multi-scan files keep every DCT coefficient (2 bytes per sample, padded to 16x16 blocks).
    planned += (std::uint64_t{header.width} + 16) * (std::uint64_t{header.height} + 16) *
               static_cast<std::uint64_t>(header.input_components) * 2;
  }
  if (auto e = check_decode_allocation(kJpegFormat, header.width, header.height, planned, limits)) {
    return wire::unexpected(std::move(*e));
  }
  // Both buffers live in this frame because a longjmp out of read_pixels would skip their
  // destructors.
  std::vector<std::uint8_t> samples(pixel_buffer_bytes(header.width, header.height, layout));
  std::vector<std::uint8_t> cmyk_row(header.components == 4 ? std::size_t{header.width} * 4 : 0);
  if (!read_pixels(&guard.cinfo, &ctx, &header, samples.data(), cmyk_row.data())) {
    return wire::unexpected(ImageError::decoding(kJpegFormat, ctx.message));
  }
  return *DecodedImage::from_samples(header.width, header.height, layout, std::move(samples));
}

}  // namespace

ImageResult<DecodedImage> decode_jpeg(std::span<const std::uint8_t> data,
                                      const DecodeLimits& limits) {
  try {
    return decode_jpeg_unguarded(data, limits);
  } catch (const std::bad_alloc&) {
    return wire::unexpected(out_of_memory_error(kJpegFormat));
  }
}

}  // namespace ostrelin_shared::utils
