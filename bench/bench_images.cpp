// Throughput of the image paths a turn goes through: the QOI field codec both ways, PNG
// decoding (files, data URLs) and the PNG data URL given back to Python, on a 1024x1024
// photo-like picture (smooth gradients with noise).
#include <benchmark/benchmark.h>

#include <random>

#include "ostrelin_shared/utils/image_field.hpp"
#include "ostrelin_shared/utils/image_utils.hpp"
#include "ostrelin_shared/utils/png.hpp"
#include "ostrelin_shared/utils/qoi.hpp"

namespace {

using namespace ostrelin_shared::utils;

const DecodedImage& photo(PixelLayout layout) {
  static const auto make = [](PixelLayout l) {
    constexpr std::uint32_t side = 1024;
    const unsigned ch = channel_count(l);
    std::vector<std::uint8_t> samples(std::size_t{side} * side * ch);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        for (unsigned c = 0; c < ch; ++c) {
          const int base = c == 3 ? 255 : static_cast<int>((x * (c + 1) + y * (3 - c)) / 8 % 256);
          samples[(std::size_t{y} * side + x) * ch + c] =
              static_cast<std::uint8_t>(std::clamp(base + (c == 3 ? 0 : noise(rng)), 0, 255));
        }
      }
    }
    return *DecodedImage::from_samples(side, side, l, std::move(samples));
  };
  static const DecodedImage rgb = make(PixelLayout::Rgb8);
  static const DecodedImage rgba = make(PixelLayout::Rgba8);
  return layout == PixelLayout::Rgb8 ? rgb : rgba;
}

void set_bytes(benchmark::State& state, const DecodedImage& image) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(image.samples8().size()));
}

void BM_ImageFieldEncode(benchmark::State& state) {
  const auto& image = photo(static_cast<PixelLayout>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encode_image_field(image));
  set_bytes(state, image);
}
BENCHMARK(BM_ImageFieldEncode)
    ->Arg(static_cast<int>(PixelLayout::Rgb8))
    ->Arg(static_cast<int>(PixelLayout::Rgba8));

void BM_ImageFieldDecode(benchmark::State& state) {
  const auto& image = photo(static_cast<PixelLayout>(state.range(0)));
  const auto field = *encode_image_field(image);
  for (auto _ : state) benchmark::DoNotOptimize(decode_image_field(field));
  set_bytes(state, image);
  state.counters["qoi_bytes"] = static_cast<double>(field.size());
}
BENCHMARK(BM_ImageFieldDecode)
    ->Arg(static_cast<int>(PixelLayout::Rgb8))
    ->Arg(static_cast<int>(PixelLayout::Rgba8));

void BM_PngDecode(benchmark::State& state) {
  const auto& image = photo(PixelLayout::Rgb8);
  const auto png = *encode_png(image);
  for (auto _ : state) benchmark::DoNotOptimize(decode_png(png));
  set_bytes(state, image);
}
BENCHMARK(BM_PngDecode);

void BM_ImageToInlinedString(benchmark::State& state) {
  const auto& image = photo(PixelLayout::Rgb8);
  for (auto _ : state) benchmark::DoNotOptimize(image_utils::image_to_inlined_string(image));
  set_bytes(state, image);
}
BENCHMARK(BM_ImageToInlinedString)->Unit(benchmark::kMillisecond);

}  // namespace
