// A protocol binding: the six message types one transport client carries, and the protocol
// identity hash both peers compare when a session opens. Stateless.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "nodra/schema_hash.hpp"

namespace nodra {

// P binds ReqType, RespType, StreamReqType, StreamItemType, ClientEventType, ServerEventType
// (each a described wire type) and gives its schema text: the six root schema documents in
// that order, each rendered as two-blank pretty JSON, concatenated.
template <class P>
concept Protocol = requires {
  typename P::ReqType;
  typename P::RespType;
  typename P::StreamReqType;
  typename P::StreamItemType;
  typename P::ClientEventType;
  typename P::ServerEventType;
  { P::schema_text() } -> std::convertible_to<std::string>;
};

// The protocol hash: SHA-1 of the schema text, rebuilt at every call.
template <Protocol P>
std::string schema_hash() {
  return hash_schema(P::schema_text());
}

}  // namespace nodra
