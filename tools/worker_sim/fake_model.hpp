// The local worker service's deterministic stand-in for a model: answers every request kind
// from its inputs alone (one token per Unicode code point, id = code point + 10) and keeps the
// spawned model tags. Not thread-safe: the worker service calls it from its io thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelin_shared/requests/request.hpp"
#include "ostrelin_shared/responses/response.hpp"

namespace worker_sim {

class FakeModel {
 public:
  // One reply for a plain request; the items of a stream request (the caller adds Finish).
  std::vector<ostrelin_shared::responses::WorkerReply> answer(
      const ostrelin_shared::requests::Request& request, bool stream);

  static std::vector<std::uint32_t> tokenize(std::string_view text);
  static std::string detokenize(const std::vector<std::uint32_t>& tokens);
  // The id that opens every turn of a tokenized thread.
  static std::uint32_t role_id(std::string_view role);

 private:
  struct Model {
    bool scalar_head = false;
  };
  std::map<std::string, Model> models_;
};

}  // namespace worker_sim
