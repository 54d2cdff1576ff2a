// The protocol hash is computed at every session opening: build the six schema documents,
// render them, SHA-1 the text. Each stage on its own, then the whole.
#include <benchmark/benchmark.h>

#include "nodra/schema_hash.hpp"
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"

namespace {

namespace op = ostrelin_shared::ostrelin_protocol;

void BM_ProtocolSchemaHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(op::schema_hash());
}
BENCHMARK(BM_ProtocolSchemaHash)->Unit(benchmark::kMicrosecond);

void BM_BuildRequestDocument(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        wire::build_root_schema<op::OstrelinProtocol::ReqType>(wire::SchemaBuilder{}));
}
BENCHMARK(BM_BuildRequestDocument)->Unit(benchmark::kMicrosecond);

void BM_WriteRequestDocument(benchmark::State& state) {
  const wire::Json doc =
      wire::build_root_schema<op::OstrelinProtocol::ReqType>(wire::SchemaBuilder{});
  for (auto _ : state) benchmark::DoNotOptimize(wire::write_schema_text(doc));
}
BENCHMARK(BM_WriteRequestDocument)->Unit(benchmark::kMicrosecond);

void BM_Sha1OfSchemaText(benchmark::State& state) {
  const std::string text = op::schema_hash_text();
  for (auto _ : state) benchmark::DoNotOptimize(nodra::hash_schema(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Sha1OfSchemaText)->Unit(benchmark::kMicrosecond);

}  // namespace
