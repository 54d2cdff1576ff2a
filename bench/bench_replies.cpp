// Reading worker replies: a serialized thread of 100,000 tokens (with weights and patches) and
// an inference reply with 1,000,000 logits, in both encodings; and the wrong-kind message,
// which formats the reply's debug text.
#include <benchmark/benchmark.h>

#include <random>

#include "ostrelin_shared/responses/response.hpp"

namespace {

using namespace ostrelin_shared::responses;

const WorkerReply& serialized_thread() {
  static const WorkerReply r = [] {
    SerializedThread st;
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::uint32_t> tok(0, 151'935);
    st.tokens.resize(100'000);
    for (auto& t : st.tokens) t = tok(rng);
    st.weights.assign(st.tokens.size(), 1.0f);
    for (std::uint32_t i = 0; i < 8; ++i)
      st.image_patches.emplace_back(i * 1000, ImagePatch(wire::Bytes(3072, 7)));
    st.fragment_ranges.assign(100, std::vector<wire::RangeU32>{{0, 500}, {500, 1000}});
    return WorkerReply::ok(std::move(st));
  }();
  return r;
}

const WorkerReply& logits() {
  static const WorkerReply r = [] {
    std::mt19937 rng(13);
    std::normal_distribution<float> val(0.0f, 4.0f);
    std::vector<float> l(1'000'000);
    for (auto& x : l) x = val(rng);
    return WorkerReply::ok(InferenceResponse{"model", 0, 1, std::move(l)});
  }();
  return r;
}

template <const WorkerReply& (*Make)()>
void BM_ReadCompact(benchmark::State& state) {
  const wire::Bytes bytes = wire::to_compact(Make());
  for (auto _ : state) {
    auto r = wire::read_compact<WorkerReply>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}

template <const WorkerReply& (*Make)()>
void BM_ReadJson(benchmark::State& state) {
  const std::string text = wire::to_json(Make());
  for (auto _ : state) {
    auto r = wire::read_json<WorkerReply>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_WrongKindMessage(benchmark::State& state) {
  const Response reply = *serialized_thread().response();
  for (auto _ : state) {
    auto m = wrong_response_kind_message("GetModelInfoRequest { model_tag: \"m\" }", reply);
    benchmark::DoNotOptimize(m);
  }
}

}  // namespace

BENCHMARK(BM_ReadCompact<serialized_thread>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadJson<serialized_thread>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadCompact<logits>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadJson<logits>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WrongKindMessage)->Unit(benchmark::kMicrosecond);
