// A small protocol binding for transport tests: a request enumeration, a reply envelope and the
// session events, shaped like the worker protocol's so the frame layouts can be checked byte for
// byte without the worker message catalogue.
#pragma once

#include <cstdint>
#include <string>

#include "nodra/frames.hpp"
#include "support/hex.hpp"
#include "wire/codec.hpp"

namespace tp {

struct Add {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  friend bool operator==(const Add&, const Add&) = default;
};
// The alternatives stand in the order in which wire_describe below names them: the string is Echo,
// the second is Add.
struct Req : wire::Enum<std::string, Add> {
  using Enum::Enum;
};

// The value has to stay the first alternative: the transport tests take index 0 as success and
// read it with std::get<0>.
struct Reply : wire::Enum<std::uint64_t, std::string> {  // Ok(value) | Err(text)
  using Enum::Enum;
};

struct JobRequest {
  std::uint64_t num_gpus = 0;
  friend bool operator==(const JobRequest&, const JobRequest&) = default;
};
struct CSE : wire::Enum<JobRequest> {
  using Enum::Enum;
};

struct LogLine {
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};
// The same shape as LogLine but a type of its own, so SSE can hold both and a value selects its
// alternative by type.
struct ErrorLine {
  std::string text;
  friend bool operator==(const ErrorLine&, const ErrorLine&) = default;
};
struct SSE : wire::Enum<LogLine, wire::Uuid, ErrorLine> {
  using Enum::Enum;
};

// An unqualified call with a wire::tag finds these functions through the tagged type's namespace,
// so each one stays in tp beside its type.
constexpr auto wire_describe(wire::tag<Add>) {
  return wire::record<Add>("Add", "tp", wire::field("a", &Add::a), wire::field("b", &Add::b));
}
constexpr auto wire_describe(wire::tag<Req>) {
  return wire::enumeration<Req>("Req", "tp", wire::payload_variant("Echo"),
                                wire::fields_variant("Add"));
}
constexpr auto wire_describe(wire::tag<Reply>) {
  return wire::enumeration<Reply>("Reply", "tp", wire::payload_variant("Ok"),
                                  wire::payload_variant("Err"));
}
constexpr auto wire_describe(wire::tag<JobRequest>) {
  return wire::record<JobRequest>("JobRequest", "tp",
                                  wire::field("num_gpus", &JobRequest::num_gpus));
}
constexpr auto wire_describe(wire::tag<CSE>) {
  return wire::enumeration<CSE>("CSE", "tp", wire::payload_variant("JobRequest"));
}
constexpr auto wire_describe(wire::tag<LogLine>) {
  // The described name is Log, not LogLine, the same as the variant's name in SSE.
  return wire::record<LogLine>("Log", "tp", wire::field("text", &LogLine::text)).as_transparent();
}
constexpr auto wire_describe(wire::tag<ErrorLine>) {
  return wire::record<ErrorLine>("Error", "tp", wire::field("text", &ErrorLine::text))
      .as_transparent();
}
constexpr auto wire_describe(wire::tag<SSE>) {
  return wire::enumeration<SSE>("SSE", "tp", wire::payload_variant("Log"),
                                wire::payload_variant("SessionId"), wire::payload_variant("Error"));
}

// Plain and streamed calls share one request type and one reply type, so the tests build both from
// the same Req and Reply values.
struct Protocol {
  using ReqType = Req;
  using RespType = Reply;
  using StreamReqType = Req;
  using StreamItemType = Reply;
  using ClientEventType = CSE;
  using ServerEventType = SSE;
  // A fixed text, not derived from the descriptions above, so a change to Req does not show here.
  static std::string schema_text() { return "{\n  \"title\": \"Req\"\n}"; }
};

using ClientMsg = nodra::ClientMessage<Protocol>;
using ServerMsg = nodra::ServerMessage<Protocol>;
using ClientFrame = nodra::Frame<ClientMsg>;
using ServerFrame = nodra::Frame<ServerMsg>;

using test_support::from_hex_text;
using test_support::to_hex;

}  // namespace tp
