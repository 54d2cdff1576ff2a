/*
 * Builds the schema text from the six message types of the binding and hashes it; a change to one
 * of those types that alters the text also alters the hash.
 */
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"

#include "wire/schema.hpp"

namespace ostrelin_shared::ostrelin_protocol {

std::string OstrelinProtocol::schema_text() {
  return wire::schema_documents_text<ReqType, RespType, StreamReqType, StreamItemType,
                                     ClientEventType, ServerEventType>();
}

std::string schema_hash_text() {
  return OstrelinProtocol::schema_text();
}

std::string schema_hash() {
  return wire::sha1_hex(schema_hash_text());
}

}  // namespace ostrelin_shared::ostrelin_protocol
