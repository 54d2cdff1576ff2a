// The optimizer logs are the worker's text: reading them never fails hard, every accepted
// text yields unique names, and a refusal quotes the text it was given.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "model_ops/steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto logs = model_ops::parse_logs(text);
  if (!logs) {
    const std::string& e = logs.error();
    if (e.size() < text.size() + 1 || e.compare(e.size() - text.size() - 1, text.size(), text) != 0)
      std::abort();
    return 0;
  }
  std::set<std::string> names;
  for (const auto& [name, value] : *logs) {
    if (!names.insert(name).second) std::abort();
  }
  return 0;
}
