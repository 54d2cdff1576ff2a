// Session events of the worker connection: the client's job request, sent first on every
// connection, and the server's log lines, session id or error while resources are acquired.
// Plain values, described once for every wire backend and the protocol schema.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "wire/codec.hpp"

namespace ostrelin_shared::ostrelin_protocol {

struct JobRequest {
  wire::usize num_gpus;
  friend bool operator==(const JobRequest&, const JobRequest&) = default;
};

// Client session event.
struct CSE : wire::Enum<JobRequest> {
  using Enum::Enum;
};

// Server session event: `Log` and `Error` both carry text, so they are told apart by index.
struct SSE : wire::Enum<std::string, wire::Uuid, std::string> {
  using Enum::Enum;
  static constexpr std::size_t kLog = 0;
  static constexpr std::size_t kSessionId = 1;
  static constexpr std::size_t kError = 2;

  static SSE log(std::string text) { return SSE(std::in_place_index<kLog>, std::move(text)); }
  static SSE session_id(wire::Uuid id) { return SSE(std::in_place_index<kSessionId>, id); }
  static SSE error(std::string text) { return SSE(std::in_place_index<kError>, std::move(text)); }

  const std::string* log_text() const { return std::get_if<kLog>(&value); }
  const wire::Uuid* session() const { return std::get_if<kSessionId>(&value); }
  const std::string* error_text() const { return std::get_if<kError>(&value); }
};

constexpr auto wire_describe(wire::tag<JobRequest>) {
  return wire::record<JobRequest>("JobRequest", "ostrelin_shared::ostrelin_protocol",
                                  wire::field("num_gpus", &JobRequest::num_gpus));
}

constexpr auto wire_describe(wire::tag<CSE>) {
  return wire::enumeration<CSE>("CSE", "ostrelin_shared::ostrelin_protocol",
                                wire::payload_variant("JobRequest"));
}

constexpr auto wire_describe(wire::tag<SSE>) {
  return wire::enumeration<SSE>("SSE", "ostrelin_shared::ostrelin_protocol",
                                wire::payload_variant("Log"), wire::payload_variant("SessionId"),
                                wire::payload_variant("Error"));
}

}  // namespace ostrelin_shared::ostrelin_protocol
