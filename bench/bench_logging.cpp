// Cost of logging on the paths that run for every message: an event the filter drops, an event
// formatted into a line, and writing the trace context into a request's headers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string_view>

#include "shared_tracing/console.hpp"
#include "shared_tracing/propagation.hpp"

namespace {

using namespace shared_tracing;

std::shared_ptr<ConsoleSubscriber> make_subscriber(std::string_view filter, std::size_t* bytes) {
  return std::make_shared<ConsoleSubscriber>(
      EnvFilter::parse(filter).filter,
      ConsoleSubscriber::Options{
          .ansi = true,
          .clock = [] { return std::chrono::system_clock::time_point{}; },
          .sink = [bytes](std::string_view line) { *bytes += line.size(); }});
}

void BM_EventFiltered(benchmark::State& state) {
  std::size_t bytes = 0;
  testing::ScopedSubscriber scope(make_subscriber("info,nodra=warn,corvane_client=debug", &bytes));
  for (auto _ : state) {
    event(Level::debug, "nodra::client", "frame received",
          {{"seq", std::uint64_t{42}}, text("kind", "Ack")});
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_EventFiltered);

void BM_EventWritten(benchmark::State& state) {
  std::size_t bytes = 0;
  testing::ScopedSubscriber scope(make_subscriber("info", &bytes));
  for (auto _ : state) {
    event(Level::info, "ostrelin_shared::client", "request sent",
          {{"seq", std::uint64_t{42}}, text("model", "model-a"), display("addr", "127.0.0.1:80")});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EventWritten);

void BM_InjectTraceContext(benchmark::State& state) {
  auto p = propagation::propagator_for("tracecontext,baggage");
  propagation::Context ctx;
  ctx.span = propagation::SpanContext{{1, 2, 3}, {4, 5, 6}, 1, false, {}};
  ctx.baggage.insert("job", "0b5c7e1a");
  for (auto _ : state) {
    propagation::HeaderMap headers;
    p->inject(ctx, headers);
    benchmark::DoNotOptimize(headers);
  }
}
BENCHMARK(BM_InjectTraceContext);

}  // namespace
