// A chat message as grader configurations carry it, and its dictionary form: a JSON object whose
// members follow the field order ("role", "content", "metadata"). Plain values; thread-compatible.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace recipe_dto::chat_dto {

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<boost::json::value> metadata;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// Absent metadata is null; present metadata is copied as stored, member order included.
boost::json::value to_json_value(const ChatMessage& message);

}  // namespace recipe_dto::chat_dto
