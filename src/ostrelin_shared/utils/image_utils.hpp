// Loading images for turns (from a file path, an http(s) URL or a "data:image" data URL) and
// giving them back as PNG data URLs. Every call is blocking: URL loads do network I/O and
// belong on a blocking pool, never on an event-loop thread. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrelin_shared/utils/decode_limits.hpp"
#include "ostrelin_shared/utils/decoded_image.hpp"
#include "ostrelin_shared/utils/image_download.hpp"
#include "ostrelin_shared/utils/image_error.hpp"

namespace ostrelin_shared::utils::image_utils {

// Files above this size are refused (a Limits error) instead of read: no image that large
// decodes within the decoder's allocation bound, and it keeps special files such as
// /dev/zero from reading forever.
inline constexpr std::uint64_t kMaxImageFileBytes = kDefaultMaxDecodeAllocBytes;

// Dispatch on byte-exact, case-sensitive prefixes: "http://" or "https://" fetch a URL,
// "data:image" reads a data URL, anything else is a file path.
ImageResult<DecodedImage> image_from_string(std::string_view text,
                                            const DownloadOptions& download = {});

// Downloads (see download_image_bytes) and decodes by content. Only pictures that could be sent
// to the worker as they are load: Rgb8 or Rgba8 with 1 to 400,000,000 pixels; anything else
// fails with the QOI encoder's error.
ImageResult<DecodedImage> image_from_url(std::string_view url,
                                         const DownloadOptions& download = {});

// Reads the whole file (relative paths against the working directory) and decodes by content;
// a read failure is an IoError with the operating system's text.
ImageResult<DecodedImage> image_from_file(std::string_view path);

// The payload between the first comma and the next one (or the end) is strict Base64; the
// header before the first comma is ignored. No comma, or bad Base64, is a decoding error of
// format `Unknown`.
ImageResult<DecodedImage> image_from_inlined_image(std::string_view text);

// "data:image/png;base64," and the Base64 of a PNG of the image in its own layout. Fails only
// for an image without pixels (which no decoder produces) or when memory runs out.
ImageResult<std::string> image_to_inlined_string(const DecodedImage& image);

}  // namespace ostrelin_shared::utils::image_utils
