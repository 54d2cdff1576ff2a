// Strict QOI decoding of arbitrary bytes, as the message readers do for image fields. Whatever
// decodes must re-encode to a file that decodes to the same picture, and the encoder must be
// stable on its own output.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ostrelin_shared/utils/qoi.hpp"

using namespace ostrelin_shared::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DecodeLimits limits{.max_alloc_bytes = 16u << 20};
  auto image = decode_qoi(std::span(data, size), limits);
  if (!image) return 0;
  auto encoded = encode_qoi(*image);
  if (!encoded) std::abort();
  auto again = decode_qoi(*encoded, limits);
  if (!again || !(*again == *image)) std::abort();
  auto encoded_again = encode_qoi(*again);
  if (!encoded_again || *encoded_again != *encoded) std::abort();
  return 0;
}
