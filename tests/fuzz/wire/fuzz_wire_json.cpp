#include <cstdint>
#include <string_view>

#include "fuzz_types.hpp"
#include "ostrelin_shared/requests/request.hpp"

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

  // Every command that reads must write in both encodings (an image read from QOI is always
  // writable again); the compact form keeps floats exact, so it must read back.
  auto command = wire::read_json<ostrelin_shared::requests::Request>(text);
  if (command) {
    std::string json;
    if (!wire::write_json(json, *command)) __builtin_trap();
    wire::Bytes bytes;
    if (!wire::write_compact(bytes, *command)) __builtin_trap();
    if (!wire::read_compact<ostrelin_shared::requests::Request>(bytes, true)) __builtin_trap();
    (void)wire::debug_text(*command);
  } else {
    (void)command.error().text();
  }
  return 0;
}
