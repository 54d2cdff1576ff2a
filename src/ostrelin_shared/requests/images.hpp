// Pictures inside worker messages. A whole picture (DecodedImage) travels as the bytes of one
// QOI file; an ImagePatch is an opaque pre-processed patch from the worker that the client
// sends back unchanged. Both are immutable and shared on copy, so they may be read from any
// thread. This header gives both their wire codecs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrelin_shared/utils/decoded_image.hpp"
#include "ostrelin_shared/utils/image_field.hpp"
#include "wire/codec.hpp"
#include "wire/schema.hpp"

namespace ostrelin_shared::requests {

using utils::DecodedImage;

class ImagePatch {
 public:
  ImagePatch() = default;
  explicit ImagePatch(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_ ? *bytes_ : empty(); }
  std::size_t size() const noexcept { return bytes().size(); }
  bool shares_bytes_with(const ImagePatch& o) const noexcept { return bytes_ == o.bytes_; }

  friend bool operator==(const ImagePatch& a, const ImagePatch& b) noexcept {
    return a.bytes_ == b.bytes_ || a.bytes() == b.bytes();
  }

 private:
  static const std::vector<std::uint8_t>& empty() noexcept;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// A patch with the token position it stands at.
using PositionedPatch = std::pair<std::uint32_t, ImagePatch>;

// "N image patches": patch lists are shown by count only.
void debug_image_patches(std::string& out, const std::vector<PositionedPatch>& patches);

}  // namespace ostrelin_shared::requests

namespace wire {

template <>
struct Codec<ostrelin_shared::requests::ImagePatch> {
  using Patch = ostrelin_shared::requests::ImagePatch;
  static constexpr std::string_view expecting() { return "a sequence"; }
  static void write_json(JsonWriter& w, const Patch& p) { Codec<Bytes>::write_json(w, p.bytes()); }
  static bool read_json(JsonReader& r, Patch& p) {
    Bytes bytes;
    if (!Codec<Bytes>::read_json(r, bytes)) return false;
    p = Patch(std::move(bytes));
    return true;
  }
  static void write_compact(CompactWriter& w, const Patch& p) {
    Codec<Bytes>::write_compact(w, p.bytes());
  }
  static bool read_compact(CompactReader& r, Patch& p) {
    Bytes bytes;
    if (!Codec<Bytes>::read_compact(r, bytes)) return false;
    p = Patch(std::move(bytes));
    return true;
  }
  // ImagePatch(3072B): never the bytes.
  static void debug(std::string& out, const Patch& p);
};

// The image field: QOI file bytes, framed as a byte list. Writing fails (and with it the
// whole message) for a picture QOI cannot hold; reading accepts strict QOI only.
template <>
struct Codec<ostrelin_shared::utils::DecodedImage> {
  using Image = ostrelin_shared::utils::DecodedImage;
  static constexpr std::string_view expecting() { return "a sequence"; }
  static void write_json(JsonWriter& w, const Image& image);
  static bool read_json(JsonReader& r, Image& image);
  static void write_compact(CompactWriter& w, const Image& image);
  static bool read_compact(CompactReader& r, Image& image);
  // Size and layout only, never pixels.
  static void debug(std::string& out, const Image& image);
};

// A patch is described once per document, as a byte list, and referenced everywhere else.
template <>
struct WireSchema<ostrelin_shared::requests::ImagePatch> {
  static constexpr bool is_inline = false;
  static std::string schema_name() { return "ImagePatch"; }
  static std::string schema_id() { return "ImagePatch"; }
  static Json describe(SchemaBuilder& b) { return WireSchema<Bytes>::describe(b); }
};

// A picture is its QOI bytes, described in place as a byte list.
template <>
struct WireSchema<ostrelin_shared::utils::DecodedImage> : WireSchema<Bytes> {};

}  // namespace wire
