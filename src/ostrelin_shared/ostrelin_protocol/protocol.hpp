// The worker service's protocol binding: the message types a transport connection carries,
// and the protocol schema text and hash that both peers compare when a session opens.
#pragma once

#include <string>

#include "ostrelin_shared/ostrelin_protocol/events.hpp"
#include "ostrelin_shared/requests/request.hpp"
#include "ostrelin_shared/responses/response.hpp"

namespace ostrelin_shared::ostrelin_protocol {

struct OstrelinProtocol {
  using ReqType = requests::Request;
  using RespType = responses::WorkerReply;
  using StreamReqType = requests::Request;
  using StreamItemType = responses::WorkerReply;
  using ClientEventType = CSE;
  using ServerEventType = SSE;

  // The six root schema documents of the binding, joined; rebuilt at every call.
  static std::string schema_text();
};

// The protocol schema text: `OstrelinProtocol::schema_text()`.
std::string schema_hash_text();

// SHA-1 of `schema_hash_text()` as 40 lower-case hexadecimal digits.
std::string schema_hash();

}  // namespace ostrelin_shared::ostrelin_protocol
