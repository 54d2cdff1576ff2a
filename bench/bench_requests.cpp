// Cost of writing real commands: a training pass with a million tokens and image patches, a
// chat turn carrying a picture (QOI-encoded on every write), and the debug text that typed
// calls format before sending.
#include <benchmark/benchmark.h>

#include <random>

#include "ostrelin_shared/requests/request.hpp"

namespace {

namespace rq = ostrelin_shared::requests;

const rq::Request& train_request() {
  static const rq::Request r = [] {
    rq::TrainRequest t;
    t.model_tag = "model";
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> tok(0, 151'935);
    std::normal_distribution<float> val(0.0f, 1.0f);
    t.tokens.resize(1'000'000);
    t.loss_target.resize(1'000'000);
    for (auto& x : t.tokens) x = tok(rng);
    for (auto& x : t.loss_target) x = val(rng);
    for (std::uint32_t i = 0; i < 8; ++i)
      t.image_patches.emplace_back(i * 1000, rq::ImagePatch(std::vector<std::uint8_t>(3072, 7)));
    t.loss_qualifier = "kestrali.loss/ce";
    t.cum_lens = {0, 1'000'000};
    return rq::into_request(std::move(t));
  }();
  return r;
}

const rq::Request& chat_with_picture() {
  static const rq::Request r = [] {
    constexpr std::uint32_t side = 512;
    std::vector<std::uint8_t> px(side * side * 3);
    std::mt19937 rng(3);
    // Smooth gradients with a little noise, like a photograph rather than white noise.
    for (std::size_t i = 0; i < px.size(); ++i)
      px[i] = static_cast<std::uint8_t>((i / 3 % side) / 2 + (rng() & 3));
    auto image = *rq::DecodedImage::from_samples(
        side, side, ostrelin_shared::utils::PixelLayout::Rgb8, std::move(px));
    rq::Turn turn{"user",
                  {rq::TurnContentFragment::text("what is this?"),
                   rq::TurnContentFragment::image(std::move(image))}};
    return rq::into_request(rq::RecipeChatRequest{"model", {turn}, {}, false, std::nullopt});
  }();
  return r;
}

void BM_TrainRequestCompact(benchmark::State& state) {
  wire::Bytes out;
  for (auto _ : state) {
    out.clear();
    (void)rq::serialize_compact(train_request(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_TrainRequestCompact)->Unit(benchmark::kMillisecond);

void BM_TrainRequestJson(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)rq::serialize_json(train_request(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_TrainRequestJson)->Unit(benchmark::kMillisecond);

void BM_ChatWithPictureCompact(benchmark::State& state) {
  wire::Bytes out;
  for (auto _ : state) {
    out.clear();
    (void)rq::serialize_compact(chat_with_picture(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pixels/s"] =
      benchmark::Counter(512.0 * 512.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ChatWithPictureCompact)->Unit(benchmark::kMicrosecond);

void BM_TrainRequestDebugText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wire::debug_text(train_request()));
}
BENCHMARK(BM_TrainRequestDebugText)->Unit(benchmark::kMicrosecond);

}  // namespace
