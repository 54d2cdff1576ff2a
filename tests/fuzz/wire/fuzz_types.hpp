// The reply-side shapes the wire readers are fuzzed with: every container, scalar and
// enumeration kind, nested, so one input exercises the whole generic reader.
#pragma once

#include "shared/types/ostrelin.hpp"

namespace fuzz {

// Declares the aggregate Nested and the enumeration Reply, which carries Nested as one of its
// payloads. Each has a wire_describe overload in the same namespace, where argument-dependent
// lookup on wire::tag<T> finds it. A shape and its description have to change together.
struct Nested {
  std::vector<std::pair<std::uint32_t, wire::Bytes>> patches;
  wire::StringMap<std::vector<float>> maps;
  std::optional<shared::types::ostrelin::Usage> usage;
  shared::types::ostrelin::Timings timings;
  std::vector<wire::RangeU32> ranges;
  wire::Json free;
  wire::isize signed_size;
};
constexpr auto wire_describe(wire::tag<Nested>) {
  return wire::record<Nested>(
      "Nested", "fuzz", wire::field("patches", &Nested::patches),
      wire::field("maps", &Nested::maps), wire::field("usage", &Nested::usage),
      wire::field("timings", &Nested::timings), wire::field("ranges", &Nested::ranges),
      wire::field("free", &Nested::free).in_memory(),
      wire::field("signed_size", &Nested::signed_size));
}

struct Unit {};
struct Reply : wire::Enum<std::vector<std::uint32_t>, std::string, Nested, Unit,
                          shared::types::ostrelin::FinishReason, shared::types::ostrelin::Schema> {
  using Enum::Enum;
};
// The variants carry names but no types, so order alone pairs them with the alternatives of Reply:
// "IntArray" is the vector, "Empty" the fourth, Unit. A new alternative needs its name at the same
// position.
constexpr auto wire_describe(wire::tag<Reply>) {
  return wire::enumeration<Reply>("Reply", "fuzz", wire::payload_variant("IntArray"),
                                  wire::payload_variant("Text"), wire::payload_variant("Nested"),
                                  wire::unit_variant("Empty"), wire::payload_variant("Finish"),
                                  wire::payload_variant("Schema"));
}

}  // namespace fuzz
