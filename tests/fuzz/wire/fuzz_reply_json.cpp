// The whole WorkerReply reader over JSON text. What reads must write back in both encodings
// and read again to the same bytes; the only JSON text that may not read back is a
// non-finite float written as null.
#include <cstdint>
#include <string_view>

#include "ostrelin_shared/responses/response.hpp"

using ostrelin_shared::responses::WorkerReply;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = wire::read_json<WorkerReply>(text);
  if (!r) {
    (void)r.error().text();
    return 0;
  }
  (void)wire::debug_text(*r);

  const wire::Bytes compact = wire::to_compact(*r);
  auto via_compact = wire::read_compact<WorkerReply>(compact, /*exact=*/true);
  if (!via_compact || wire::to_compact(*via_compact) != compact) __builtin_trap();

  const std::string json = wire::to_json(*r);
  auto again = wire::read_json<WorkerReply>(json);
  if (again) {
    if (wire::to_json(*again) != json) __builtin_trap();
  } else if (again.error().message != "invalid type: null, expected f32") {
    __builtin_trap();
  }
  return 0;
}
