// Small helpers shared by the request tests: hex text of compact bytes and tiny pictures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelin_shared/utils/decoded_image.hpp"
#include "wire/types.hpp"

namespace testutil {

// "0D 02 6D 31": upper-case pairs separated by single blanks.
inline std::string hex(const wire::Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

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
