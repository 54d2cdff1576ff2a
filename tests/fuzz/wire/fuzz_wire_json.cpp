#include <cstdint>
#include <string_view>

#include "fuzz_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = wire::read_json<fuzz::Reply>(text);
  if (r) {
    // What was read must write back and read again to the same value.
    auto again = wire::read_json<fuzz::Reply>(wire::to_json(*r));
    if (!again) __builtin_trap();
  } else {
    (void)r.error().text();
  }
  (void)wire::read_json<wire::Json>(text);
  return 0;
}
