/*
 * Decodes the first frame of a GIF held in memory onto a transparent RGBA canvas. decode_gif turns
 * an allocation failure into an error and leaves the work to decode_gif_unguarded, which opens
 * giflib on a Reader and walks the records in file order. Extensions met before the image
 * descriptor may set the transparent index, which read_first_frame then uses while painting.
 * giflib reads its input as one forward stream, so an extension or a row has to be consumed whole
 * before the next read.
 */
#include "ostrelin_shared/utils/gif.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace ostrelin_shared::utils {
namespace {

constexpr std::string_view kGifFormat = "GIF";

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int read_from_memory(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<Reader*>(gif->UserData);
  if (n <= 0) return 0;
  // pos never passes size, so the subtraction cannot wrap. At the end of the data the count is
  // short or 0, which giflib takes as a read failure.
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, count);
  r->pos += count;
  return static_cast<int>(count);
}

struct GifCloser {
  GifFileType* gif = nullptr;
  ~GifCloser() {
    if (gif) {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  }
};

ImageError gif_error(int code) {
  // GifErrorString gives null for a code it does not know, hence the fallback text.
  const char* text = GifErrorString(code);
  return ImageError::decoding(kGifFormat, text ? text : "unknown error");
}

// Skips an extension block; picks up the transparent colour index of a graphics control one.
bool read_extension(GifFileType* gif, int* transparent_index) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
  // The first byte of a block is its length and the payload starts after it. A later control
  // extension overwrites the index of an earlier one, so the last before the image counts.
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
    GraphicsControlBlock gcb;
    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
      *transparent_index = gcb.TransparentColor;
    }
  }
  // The remaining sub-blocks must be drained until giflib reports null, or the next record type
  // would be read from the middle of this extension.
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

ImageResult<DecodedImage> read_first_frame(GifFileType* gif, int transparent_index,
                                           const DecodeLimits& limits) {
  const GifImageDesc& desc = gif->Image;
  // A frame's own colour table takes precedence over the global one.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map || !map->Colors || map->ColorCount <= 0) {
    return wire::unexpected(ImageError::decoding(kGifFormat, "the image has no colour table"));
  }
  if (desc.Width < 0 || desc.Height < 0 || desc.Left < 0 || desc.Top < 0) {
    return wire::unexpected(ImageError::decoding(kGifFormat, "negative frame geometry"));
  }
  const auto frame_w = static_cast<std::uint32_t>(desc.Width);
  const auto frame_h = static_cast<std::uint32_t>(desc.Height);
  std::uint32_t width = gif->SWidth > 0 ? static_cast<std::uint32_t>(gif->SWidth) : 0;
  std::uint32_t height = gif->SHeight > 0 ? static_cast<std::uint32_t>(gif->SHeight) : 0;
  // If either screen side is missing, both are replaced by the frame's far edges: Left 3 and Width
  // 10 give a canvas 13 wide.
  if (width == 0 || height == 0) {
    width = static_cast<std::uint32_t>(desc.Left) + frame_w;
    height = static_cast<std::uint32_t>(desc.Top) + frame_h;
  }
  if (width == 0 || height == 0)
    return wire::unexpected(ImageError::decoding(kGifFormat, "the image is empty"));
  // Asked before either buffer exists; the request covers the canvas plus one row of frame
  // indices, one byte each.
  if (auto e = check_decode_allocation(
          kGifFormat, width, height,
          pixel_buffer_bytes(width, height, PixelLayout::Rgba8) + frame_w, limits)) {
    return wire::unexpected(std::move(*e));
  }

  // The zero fill is what leaves pixels that are never painted fully transparent.
  std::vector<std::uint8_t> rgba(pixel_buffer_bytes(width, height, PixelLayout::Rgba8), 0);
  std::vector<GifPixelType> line(frame_w);
  // Interlaced frames arrive in four passes: every 8th row from 0, every 8th from 4, every 4th
  // from 2, every 2nd from 1.
  static constexpr std::uint32_t kStart[] = {0, 4, 2, 1};
  // A frame of 10 rows arrives as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
  static constexpr std::uint32_t kStep[] = {8, 8, 4, 2};
  // A frame without width has no rows to read, so the canvas stays transparent.
  const int passes = frame_w == 0 ? 0 : desc.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const std::uint32_t start = desc.Interlace ? kStart[pass] : 0;
    const std::uint32_t step = desc.Interlace ? kStep[pass] : 1;
    for (std::uint32_t fy = start; fy < frame_h; fy += step) {
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR)
        return wire::unexpected(gif_error(gif->Error));
      const std::uint64_t y = std::uint64_t{fy} + static_cast<std::uint32_t>(desc.Top);
      // Rows below the canvas are still read and then dropped; a later pass returns to rows higher
      // up and needs the stream in step.
      if (y >= height) continue;
      for (std::uint32_t fx = 0; fx < frame_w; ++fx) {
        const std::uint64_t x = std::uint64_t{fx} + static_cast<std::uint32_t>(desc.Left);
        if (x >= width) break;
        const int index = line[fx];
        // Without a transparent colour the index is NO_TRANSPARENT_COLOR, which is negative and
        // matches no pixel.
        if (index == transparent_index) continue;
        std::uint8_t* px = &rgba[(y * width + x) * 4];
        if (index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          px[0] = c.Red;
          px[1] = c.Green;
          px[2] = c.Blue;
        }  // else: an index past the table is drawn black, as browsers do
        px[3] = 255;
      }
    }
  }
  // The buffer was sized for this width, height and layout, so from_samples has a matching count
  // and the result can be dereferenced.
  return *DecodedImage::from_samples(width, height, PixelLayout::Rgba8, std::move(rgba));
}

ImageResult<DecodedImage> decode_gif_unguarded(std::span<const std::uint8_t> data,
                                               const DecodeLimits& limits) {
  Reader reader{data.data(), data.size(), 0};
  int open_error = 0;
  // Declared after reader, so giflib is closed while its user data still exists, on every return
  // and when an exception unwinds.
  GifCloser closer;
  closer.gif = DGifOpen(&reader, read_from_memory, &open_error);
  if (!closer.gif) return wire::unexpected(gif_error(open_error));
  GifFileType* gif = closer.gif;

  int transparent_index = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return wire::unexpected(gif_error(gif->Error));
    switch (type) {
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(gif) == GIF_ERROR) return wire::unexpected(gif_error(gif->Error));
        // Returning here leaves any later frames unread.
        return read_first_frame(gif, transparent_index, limits);
      case EXTENSION_RECORD_TYPE:
        if (!read_extension(gif, &transparent_index))
          return wire::unexpected(gif_error(gif->Error));
        break;
      case TERMINATE_RECORD_TYPE:
        return wire::unexpected(ImageError::decoding(kGifFormat, "the file holds no image"));
      default:
        return wire::unexpected(ImageError::decoding(kGifFormat, "unknown record type"));
    }
  }
}

}  // namespace

ImageResult<DecodedImage> decode_gif(std::span<const std::uint8_t> data,
                                     const DecodeLimits& limits) {
  try {
    return decode_gif_unguarded(data, limits);
  } catch (const std::bad_alloc&) {
    return wire::unexpected(out_of_memory_error(kGifFormat));
  }
}

}  // namespace ostrelin_shared::utils
