#include <cstdint>
#include <span>

#include "fuzz_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = wire::read_compact<fuzz::Reply>(std::span(data, size));
  if (r) {
    const wire::Bytes again = wire::to_compact(*r);
    auto back = wire::read_compact<fuzz::Reply>(again);
    if (!back) __builtin_trap();
  }
  return 0;
}
