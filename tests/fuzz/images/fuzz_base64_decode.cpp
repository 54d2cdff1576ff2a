// Strict Base64 (the data-URL payload): every accepted text is canonical, so encoding what it
// decodes to must give the text back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = wire::base64_decode(text);
  if (!decoded) return 0;
  if (wire::base64_encode(*decoded) != text) std::abort();
  return 0;
}
