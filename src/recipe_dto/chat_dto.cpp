/*
 * Writes one chat message as a three-member object, inserting in field order because Boost.JSON
 * objects iterate in insertion order.
 */
#include "recipe_dto/chat_dto.hpp"

#include <boost/json/object.hpp>

namespace recipe_dto::chat_dto {

boost::json::value to_json_value(const ChatMessage& message) {
  boost::json::object out;
  out.reserve(3);
  out.emplace("role", message.role);
  out.emplace("content", message.content);
  out.emplace("metadata", message.metadata ? *message.metadata : boost::json::value(nullptr));
  return out;
}

}  // namespace recipe_dto::chat_dto
