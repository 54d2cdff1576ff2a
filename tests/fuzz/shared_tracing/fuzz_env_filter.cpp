// Filter directive texts come from the environment: any text parses to a filter (with its
// complaints) and the filter answers for any target, inside or outside spans.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared_tracing/filter.hpp"

using namespace shared_tracing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = EnvFilter::parse(input);
  if (parsed.filter.directives().empty()) std::abort();
  for (const auto& e : parsed.errors) {
    if (e.description.empty()) std::abort();
  }
  SpanData span{Level::info, "kestrali_client", "request", {text("method", "POST")}};
  const SpanData* spans[] = {&span};
  for (auto level : {Level::trace, Level::info, Level::error}) {
    parsed.filter.enabled(level, "corvane_client::client", {});
    parsed.filter.enabled(level, input, spans);
  }
  parsed.filter.span_enabled(span, {});
  return 0;
}
