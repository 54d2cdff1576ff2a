// Cost of preparing training and scoring requests from a serialized thread of a million
// tokens: spreading per-token vectors over the loss mask, the shift, and the reductions of a
// forward-pass reply.
#include <benchmark/benchmark.h>

#include <random>

#include "model_ops/scoring.hpp"
#include "model_ops/training.hpp"

namespace {

constexpr std::size_t kTokens = 1'000'000;

// Half the tokens carry weight, in runs like assistant turns between prompts.
const model_ops::Sample& sample() {
  static const model_ops::Sample s = [] {
    model_ops::Sample out;
    out.tokens.resize(kTokens);
    out.weights.resize(kTokens);
    for (std::size_t i = 0; i < kTokens; ++i) {
      out.tokens[i] = static_cast<std::uint32_t>(i % 151'936);
      out.weights[i] = (i / 512) % 2 == 1 ? 1.0f : 0.0f;
    }
    return out;
  }();
  return s;
}

std::vector<float> values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(-1.0f, 0.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::size_t weighted() {
  return model_ops::count_positive(sample().weights);
}

void BM_GrpoRequest(benchmark::State& state) {
  const auto traj = values(weighted(), 1), ref = values(weighted(), 2), adv = values(weighted(), 3);
  for (auto _ : state) {
    auto r = model_ops::single_loss_request("m", sample(),
                                            model_ops::loss::Grpo{traj, ref, adv, 0.2f, 0.01f});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}
BENCHMARK(BM_GrpoRequest)->Unit(benchmark::kMillisecond);

void BM_LogprobsSum(benchmark::State& state) {
  const auto reply = values(kTokens - 1, 4);
  for (auto _ : state) {
    auto sum = model_ops::weighted_logprob_sum(model_ops::shift_logprobs(reply), sample().weights);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}
BENCHMARK(BM_LogprobsSum)->Unit(benchmark::kMillisecond);

void BM_PositiveWeightValues(benchmark::State& state) {
  const auto reply = values(kTokens, 5);
  for (auto _ : state) {
    auto kept = model_ops::positive_weight_values(reply, sample().weights);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}
BENCHMARK(BM_PositiveWeightValues)->Unit(benchmark::kMillisecond);

}  // namespace
