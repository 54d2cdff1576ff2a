// Small helpers shared by the request tests: tiny pictures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelin_shared/utils/decoded_image.hpp"
#include "support/hex.hpp"
#include "wire/types.hpp"

namespace testutil {

using test_support::to_hex;

// A width x height picture of `layout` whose samples count up from `seed`.
inline ostrelin_shared::utils::DecodedImage picture(std::uint32_t width, std::uint32_t height,
                                                    ostrelin_shared::utils::PixelLayout layout,
                                                    unsigned seed = 1) {
  using namespace ostrelin_shared::utils;
  const std::size_t n = std::size_t{width} * height * channel_count(layout);
  if (is_16_bit(layout)) {
    std::vector<std::uint16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint16_t>((seed + i) * 4099);
    return *DecodedImage::from_samples(width, height, layout, std::move(s));
  }
  std::vector<std::uint8_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(seed + i * 37);
  return *DecodedImage::from_samples(width, height, layout, std::move(s));
}

}  // namespace testutil
