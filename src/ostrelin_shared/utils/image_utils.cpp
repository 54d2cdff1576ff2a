/*
 * Loads pictures from local files and data URLs, and writes a picture as a PNG data URL. Both
 * loaders first gather the encoded bytes, then leave the choice of format to decode_image, so
 * neither a file extension nor a declared media type has any influence. Allocation failures caught
 * here become ImageErrors.
 */
#include "ostrelin_shared/utils/image_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ostrelin_shared/utils/image_format.hpp"
#include "ostrelin_shared/utils/png.hpp"
#include "ostrelin_shared/utils/qoi.hpp"
#include "wire/base64.hpp"

namespace ostrelin_shared::utils::image_utils {
namespace {

constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// The system's text for errno, e.g. "No such file or directory" (thread-safe, unlike strerror).
ImageError os_error(int error_number) {
  return ImageError::io(std::generic_category().message(error_number));
}

// Made only after open has succeeded. On the error returns errno is read before this destructor
// runs, so close cannot change the reported cause.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

ImageResult<std::vector<std::uint8_t>> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return wire::unexpected(os_error(errno));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return wire::unexpected(os_error(errno));
  std::vector<std::uint8_t> bytes;
  // Only a regular file has a size worth checking up front; a pipe, for instance, is bounded by
  // the read loop alone.
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) {
      return wire::unexpected(ImageError::limits(
          fmt::format("the file has {} bytes, more than the limit of {} bytes for an image",
                      st.st_size, kMaxImageFileBytes)));
    }
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  // Read to the end rather than trusting the size: files can change while we read them.
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      return wire::unexpected(os_error(errno));
    }
    if (n == 0) break;
    // Tested before appending, so the buffer never holds more than the limit, even if the file has
    // grown since fstat. A file of exactly the limit is accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxImageFileBytes) {
      return wire::unexpected(ImageError::limits(fmt::format(
          "the file has more than the limit of {} bytes for an image", kMaxImageFileBytes)));
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

}  // namespace

ImageResult<DecodedImage> image_from_file(std::string_view path) {
  try {
    auto bytes = read_file(std::string(path));
    if (!bytes) return wire::unexpected(std::move(bytes).error());
    return decode_image(*bytes);
  } catch (const std::bad_alloc&) {
    return wire::unexpected(ImageError::limits("out of memory while reading the image file"));
  }
}

ImageResult<DecodedImage> image_from_inlined_image(std::string_view text) {
  // The text before the first comma is not examined.
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return wire::unexpected(ImageError::decoding(
        kUnknownFormatName, "Invalid data URL format: missing comma separator."));
  }
  std::string_view payload = text.substr(comma + 1);
  // The payload ends at a second comma, if there is one: "data:image/png;base64,AAAA,BBBB" yields
  // "AAAA". Otherwise find gives npos and the whole rest is kept.
  payload = payload.substr(0, payload.find(','));
  try {
    auto bytes = wire::base64_decode(payload);
    if (!bytes) return wire::unexpected(ImageError::decoding(kUnknownFormatName, bytes.error()));
    return decode_image(*bytes);
  } catch (const std::bad_alloc&) {
    return wire::unexpected(ImageError::limits("out of memory while decoding the data URL"));
  }
}

ImageResult<std::string> image_to_inlined_string(const DecodedImage& image) {
  // Always PNG, to agree with the media type in the fixed prefix.
  auto png = encode_png(image);
  if (!png) return wire::unexpected(std::move(png).error());
  try {
    std::string out(kPngDataUrlPrefix);
    out += wire::base64_encode(*png);
    return out;
  } catch (const std::bad_alloc&) {
    return wire::unexpected(ImageError::unsupported("out of memory while building the data URL"));
  }
}

}  // namespace ostrelin_shared::utils::image_utils
