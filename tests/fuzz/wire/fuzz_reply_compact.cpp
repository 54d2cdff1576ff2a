// The whole WorkerReply reader over compact bytes. What reads must write back and read again
// to the same bytes, and its JSON form must read as well unless it holds a
// non-finite float.
#include <cstdint>
#include <span>

#include "ostrelin_shared/responses/response.hpp"

using ostrelin_shared::responses::WorkerReply;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = wire::read_compact<WorkerReply>(std::span(data, size));
  if (!r) return 0;
  (void)wire::debug_text(*r);

  const wire::Bytes canonical = wire::to_compact(*r);
  auto back = wire::read_compact<WorkerReply>(canonical, /*exact=*/true);
  if (!back || wire::to_compact(*back) != canonical) __builtin_trap();

  auto via_json = wire::read_json<WorkerReply>(wire::to_json(*r));
  if (!via_json && via_json.error().message != "invalid type: null, expected f32") __builtin_trap();
  return 0;
}
