// The loaders that may download: kept out of the message library so that only the code that
// loads images from URLs links the HTTP client.
#include <fmt/format.h>

#include "ostrelin_shared/requests/turn.hpp"
#include "ostrelin_shared/utils/image_format.hpp"
#include "ostrelin_shared/utils/image_utils.hpp"
#include "ostrelin_shared/utils/qoi.hpp"

namespace ostrelin_shared::utils::image_utils {

ImageResult<DecodedImage> image_from_string(std::string_view text,
                                            const DownloadOptions& download) {
  if (text.size() < 7) return image_from_file(text);
  if (text.starts_with("http://")) return image_from_url(text, download);
  if (text.size() == 7) return image_from_file(text);
  if (text.starts_with("https://")) return image_from_url(text, download);
  if (text.starts_with("data:image")) return image_from_inlined_image(text);
  return image_from_file(text);
}

ImageResult<DecodedImage> image_from_url(std::string_view url, const DownloadOptions& download) {
  auto body = download_image_bytes(url, download);
  if (!body) return wire::unexpected(std::move(body).error());
  auto image = decode_image(*body);
  if (!image) return image;
  if (auto e = qoi_encode_error(*image)) return wire::unexpected(std::move(*e));
  return image;
}

}  // namespace ostrelin_shared::utils::image_utils

namespace ostrelin_shared::requests {

utils::ImageResult<DecodedImage> load_image(std::string_view text) {
  return utils::image_utils::image_from_string(text);
}

}  // namespace ostrelin_shared::requests
