/*
 * Puts the format name and the detail into the common wording of decoding errors.
 */
#include "ostrelin_shared/utils/image_error.hpp"

#include <fmt/format.h>

namespace ostrelin_shared::utils {

ImageError ImageError::decoding(std::string_view format, std::string_view detail) {
  return {ImageErrorKind::Decoding, fmt::format("Format error decoding {}: {}", format, detail)};
}

}  // namespace ostrelin_shared::utils
