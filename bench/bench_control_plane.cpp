// Control-plane client: writing job-progress request bodies and reading large answers (a judge
// grader with many examples, an artifact with big metadata) straight into their records; hiding
// the passwords of the addresses in a long error or log text.
#include <string>

#include <benchmark/benchmark.h>

#include "kestrali_client/client.hpp"
#include "wire/url_text.hpp"
#include "wire/uuid.hpp"

namespace kc = kestrali_client;

namespace {

void BM_WriteUpdateJobProgressBody(benchmark::State& state) {
  const auto job = kc::Id{wire::uuid_v4()};
  kc::JobProgressEventInput event = kc::job_event::UpdateProgress{
      "training",
      {kc::TrainStageInfoInput{"https://monitor/x", 1000, 250,
                               std::vector<std::string>(32, "checkpoint-name")},
       std::nullopt}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = kc::write_body<kc::UpdateJobProgress>({job, event});
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteUpdateJobProgressBody);

std::string judge_answer(int examples) {
  std::string s =
      R"({"data":{"grader":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key":"k","name":"g",)"
      R"("graderType":"JUDGE","graderConfig":{"__typename":"JudgeConfigOutput",)"
      R"("model":{"key":"m","corvaneUrl":"u"},"criteria":"be right","userTemplate":"{x}",)"
      R"("systemTemplate":"sys","examples":[)";
  for (int i = 0; i < examples; ++i) {
    if (i) s += ',';
    s += R"({"input":[{"role":"user","content":"a question that is about this long, number )" +
         std::to_string(i) +
         R"("},{"role":"assistant","content":"an answer"}],"output":"PASS","pass":true,)"
         R"("reasoning":"because"})";
  }
  return s + "]}}}}";
}

void BM_ReadGraderAnswer(benchmark::State& state) {
  const std::string text = judge_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = kc::read_envelope<kc::GetGrader>(text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadGraderAnswer)->Arg(10)->Arg(1000);

void BM_ReadArtifactAnswer(benchmark::State& state) {
  std::string metadata = "{";
  for (int i = 0; i < state.range(0); ++i) {
    if (i) metadata += ',';
    metadata += "\"key" + std::to_string(i) + R"(":{"v":[1,2.5,"x"],"ok":true})";
  }
  metadata += '}';
  const std::string text =
      R"({"data":{"artifact":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("jobId":"67e55044-10b1-426f-9247-bb680e5fe0c8","kind":"CHECKPOINT","metadata":)" +
      metadata + R"(,"downloadUrl":"files/x"}}})";
  for (auto _ : state) {
    auto r = kc::read_envelope<kc::GetArtifact>(text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadArtifactAnswer)->Arg(10)->Arg(10000);

// Shape 0: one run of addresses whose ports are no number ("http://u:p/http://u:p/..."), each
// looking ahead for an "@"; 1: a log text with an address now and then. Size in KiB.
void BM_HideUrlPasswords(benchmark::State& state) {
  const std::string_view piece = state.range(0) == 0
                                     ? "http://u:p/"
                                     : "sent to https://user:secret@host.example:8443/api?x=1, "
                                       "which answered 503 after a while; ";
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(1)) * 1024) text += piece;
  for (auto _ : state) {
    auto shown = wire::hide_url_passwords(text);
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HideUrlPasswords)
    ->ArgsProduct({{0, 1}, {80, 400}})
    ->ArgNames({"shape", "KiB"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
