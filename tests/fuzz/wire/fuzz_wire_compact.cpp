#include <cstdint>
#include <span>

#include "fuzz_types.hpp"
#include "ostrelin_shared/requests/request.hpp"

namespace {

// Whatever reads must write, and its bytes must be a fixed point of read-then-write (compared
// as bytes, since NaN floats never compare equal).
template <class T>
void round_trip(std::span<const std::uint8_t> input) {
  auto r = wire::read_compact<T>(input);
  if (!r) return;
  wire::Bytes once;
  if (!wire::write_compact(once, *r)) __builtin_trap();
  auto back = wire::read_compact<T>(once, /*exact=*/true);
  if (!back) __builtin_trap();
  wire::Bytes twice;
  if (!wire::write_compact(twice, *back) || twice != once) __builtin_trap();
  (void)wire::debug_text(*back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  round_trip<fuzz::Reply>(input);
  round_trip<ostrelin_shared::requests::Request>(input);
  return 0;
}
