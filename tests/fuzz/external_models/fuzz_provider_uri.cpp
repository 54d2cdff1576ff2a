// Model addresses are user input: parsing never fails hard, and an accepted address written
// back as "scheme://model" parses to the same scheme and model.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "external_models/external_models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = external_models::parse_uri(text);
  if (!parsed) return 0;
  auto again = external_models::parse_uri(parsed->first + "://" + parsed->second);
  if (again != parsed) std::abort();
  external_models::try_info_from_uri(text);
  return 0;
}
