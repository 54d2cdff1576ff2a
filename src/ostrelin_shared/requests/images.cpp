/*
 * Moves pictures between their in-memory form and the byte list they travel as, and prints
 * pictures and patches by size only. Both writers first encode the whole picture and report a
 * failure through the writer; both readers decode the bytes first and assign the result last, so a
 * failed read leaves the caller's picture as it was.
 */
#include "ostrelin_shared/requests/images.hpp"

#include <fmt/format.h>

namespace ostrelin_shared::requests {

const std::vector<std::uint8_t>& ImagePatch::empty() noexcept {
  // One empty vector for the whole process, so `bytes()` can return a reference even for a
  // default-constructed patch that owns no buffer.
  static const std::vector<std::uint8_t> none;
  return none;
}

void debug_image_patches(std::string& out, const std::vector<PositionedPatch>& patches) {
  wire::append_uint(out, patches.size());
  out.append(" image patches");
}

}  // namespace ostrelin_shared::requests

namespace wire {

using ostrelin_shared::utils::decode_image_field;
using ostrelin_shared::utils::encode_image_field;
using ostrelin_shared::utils::kImageFieldWriteError;

void Codec<ostrelin_shared::requests::ImagePatch>::debug(std::string& out, const Patch& p) {
  out.append("ImagePatch(");
  append_uint(out, p.size());
  out.append("B)");
}

void Codec<ostrelin_shared::utils::DecodedImage>::write_json(JsonWriter& w, const Image& image) {
  auto bytes = encode_image_field(image);
  if (!bytes) {
    // The caller discards the partial text; keep the JSON well-formed regardless.
    w.fail(kImageFieldWriteError.data());
    w.out.append("[]");
    return;
  }
  Codec<Bytes>::write_json(w, *bytes);
}

bool Codec<ostrelin_shared::utils::DecodedImage>::read_json(JsonReader& r, Image& image) {
  Bytes bytes;
  if (!Codec<Bytes>::read_json(r, bytes)) return false;
  auto decoded = decode_image_field(bytes);
  // JSON passes on the decoder's own error, while the compact reader below reports its one general
  // deserialization error.
  if (!decoded) return r.fail(std::move(decoded).error());
  image = std::move(decoded).value();
  return true;
}

void Codec<ostrelin_shared::utils::DecodedImage>::write_compact(CompactWriter& w,
                                                                const Image& image) {
  auto bytes = encode_image_field(image);
  if (!bytes) {
    w.fail(kImageFieldWriteError.data());
    return;
  }
  put_bytes(w.out, bytes->data(), bytes->size());
}

bool Codec<ostrelin_shared::utils::DecodedImage>::read_compact(CompactReader& r, Image& image) {
  std::size_t n;
  if (!r.length(n)) return false;
  // Decodes straight from the reader's buffer without a copy; the cursor moves past the n bytes
  // only once they have proved to be a picture.
  auto decoded = decode_image_field(std::span(r.cursor(), n));
  if (!decoded) return r.fail(compact_errors::kDeserializeFailed);
  r.skip(n);
  image = std::move(decoded).value();
  return true;
}

void Codec<ostrelin_shared::utils::DecodedImage>::debug(std::string& out, const Image& image) {
  fmt::format_to(std::back_inserter(out), "DecodedImage({}x{} {})", image.width(), image.height(),
                 ostrelin_shared::utils::to_string(image.layout()));
}

}  // namespace wire
