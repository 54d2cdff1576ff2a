// Throughput of the codecs on a command carrying 1,000,000 token ids and 1,000,000 floats.
#include <benchmark/benchmark.h>

#include <random>

#include "wire/codec.hpp"

namespace {

struct TrainLike {
  std::string model_tag = "model";
  std::vector<std::uint32_t> tokens;
  std::vector<float> loss_target;
};
constexpr auto wire_describe(wire::tag<TrainLike>) {
  return wire::record<TrainLike>("TrainLike", "bench",
                                 wire::field("model_tag", &TrainLike::model_tag),
                                 wire::field("tokens", &TrainLike::tokens),
                                 wire::field("loss_target", &TrainLike::loss_target));
}

const TrainLike& sample() {
  static const TrainLike t = [] {
    TrainLike v;
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> tok(0, 151'935);  // a typical vocabulary
    std::normal_distribution<float> val(0.0f, 1.0f);
    v.tokens.resize(1'000'000);
    v.loss_target.resize(1'000'000);
    for (auto& x : v.tokens) x = tok(rng);
    for (auto& x : v.loss_target) x = val(rng);
    return v;
  }();
  return t;
}

void BM_CompactEncode(benchmark::State& state) {
  const auto& v = sample();
  wire::Bytes out;
  for (auto _ : state) {
    out.clear();
    (void)wire::write_compact(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["token_ids/s"] =
      benchmark::Counter(1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(out.size()));
}

void BM_CompactDecode(benchmark::State& state) {
  const wire::Bytes bytes = wire::to_compact(sample());
  for (auto _ : state) {
    auto r = wire::read_compact<TrainLike>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.counters["token_ids/s"] =
      benchmark::Counter(1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}

// The parts separately: varint token ids and raw f32 lists.
void BM_CompactTokens(benchmark::State& state) {
  const auto& v = sample().tokens;
  wire::Bytes out;
  for (auto _ : state) {
    out.clear();
    (void)wire::write_compact(out, v);
    auto r = wire::read_compact<std::vector<std::uint32_t>>(out);
    benchmark::DoNotOptimize(r);
  }
  state.counters["token_ids/s (encode+decode)"] =
      benchmark::Counter(1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CompactFloats(benchmark::State& state) {
  const auto& v = sample().loss_target;
  wire::Bytes out;
  for (auto _ : state) {
    out.clear();
    (void)wire::write_compact(out, v);
    auto r = wire::read_compact<std::vector<float>>(out);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4'000'000 * 2);
}

void BM_JsonEncode(benchmark::State& state) {
  const auto& v = sample();
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)wire::write_json(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(out.size()));
}

void BM_JsonDecode(benchmark::State& state) {
  const std::string text = wire::to_json(sample());
  for (auto _ : state) {
    auto r = wire::read_json<TrainLike>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_CompactEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactTokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactFloats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDecode)->Unit(benchmark::kMillisecond);
