// ImageError: the one failure type of image loading, decoding and encoding.
// Its text is what callers put after "error embedding image: " or "Failed to load image: ".
// Plain value type.
#pragma once

#include <string>
#include <string_view>

#include "wire/result.hpp"

namespace ostrelin_shared::utils {

enum class ImageErrorKind {
  IoError,      // a file cannot be read, an HTTP fetch fails
  Decoding,     // not a well-formed image of its format, a bad data URL
  Unsupported,  // unknown format, or a layout an encoder cannot write
  Limits,       // decoding would need more memory than allowed
};

class ImageError {
 public:
  static ImageError io(std::string text) { return {ImageErrorKind::IoError, std::move(text)}; }
  // "Format error decoding {format}: {detail}"
  static ImageError decoding(std::string_view format, std::string_view detail);
  static ImageError unsupported(std::string text) {
    return {ImageErrorKind::Unsupported, std::move(text)};
  }
  static ImageError limits(std::string text) { return {ImageErrorKind::Limits, std::move(text)}; }

  ImageErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  friend bool operator==(const ImageError&, const ImageError&) = default;

 private:
  ImageError(ImageErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  ImageErrorKind kind_;
  std::string message_;
};

// The format name used in decoding errors when no format applies (data URL faults).
inline constexpr std::string_view kUnknownFormatName = "`Unknown`";

template <class T>
using ImageResult = wire::Result<T, ImageError>;

}  // namespace ostrelin_shared::utils
