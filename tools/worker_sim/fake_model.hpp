// The deterministic stand-in for a model, used by the local worker service and by the tests'
// in-process fake sessions: answers every request kind from its inputs alone (one token per
// Unicode code point, id = code point + 10; each turn opens with its role's id) and keeps the
// spawned model tags. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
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
  // A model that exists without a spawn, for sessions whose model objects are made directly.
  void add_model(std::string tag, bool scalar_head = false);

  static std::vector<std::uint32_t> tokenize(std::string_view text);
  static std::string detokenize(const std::vector<std::uint32_t>& tokens);
  // The id that opens every turn of a tokenized thread.
  static std::uint32_t role_id(std::string_view role);

 private:
  struct Model {
    bool scalar_head = false;
  };
  std::mutex mu_;
  std::map<std::string, Model> models_;
};

}  // namespace worker_sim
