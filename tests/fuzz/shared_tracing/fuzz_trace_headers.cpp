// Incoming trace headers: whatever the three headers hold, extraction never fails hard, and what
// it accepts is written back in a form that extracts to the same context.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared_tracing/propagation.hpp"

using namespace shared_tracing::propagation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Three headers separated by line feeds: traceparent, tracestate, baggage.
  HeaderMap in;
  const char* names[] = {"traceparent", "tracestate", "baggage"};
  for (const char* name : names) {
    auto nl = input.find('\n');
    in.set(name, std::string(input.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  auto both = propagator_for("tracecontext,baggage");
  Context got = both->extract(in, {});
  HeaderMap out;
  both->inject(got, out);
  Context again = both->extract(out, {});
  if (again != got) std::abort();
  return 0;
}
