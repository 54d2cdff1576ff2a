// Protocol identity: both peers render the six root schema documents of a protocol binding
// and compare the SHA-1 of the joined text. Header-only; pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "wire/schema.hpp"

namespace nodra {

// SHA-1 of `bytes` as 40 lower-case hexadecimal digits.
inline std::string hash_schema(std::string_view bytes) {
  return wire::sha1_hex(bytes);
}

// The protocol schema text of binding P: the documents of its request, reply, stream request,
// stream item, client event and server event types, in this order, with nothing between them.
// Rebuilt at every call.
template <class P>
std::string protocol_schema_text() {
  return wire::schema_documents_text<typename P::ReqType, typename P::RespType,
                                     typename P::StreamReqType, typename P::StreamItemType,
                                     typename P::ClientEventType, typename P::ServerEventType>();
}

template <class P>
std::string protocol_schema_hash() {
  return hash_schema(protocol_schema_text<P>());
}

}  // namespace nodra
