// The error value every reader returns: one message text, and for JSON text the position
// (line and column, both from 1) where the reader stopped. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wire {

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct DecodeError {
  std::string message;
  std::optional<Position> position;

  // The message, followed by " at line L column C" when it has a position.
  std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The compact reader's fixed fault texts.
namespace compact_errors {
inline constexpr const char* kEndOfBuffer = "Hit the end of buffer, expected more data";
inline constexpr const char* kBadVarint = "Found a varint that did not terminate within its width";
inline constexpr const char* kBadBool = "Found a bool that wasn't 0 or 1";
inline constexpr const char* kBadOptionTag = "Found an optional tag that wasn't 0 or 1";
inline constexpr const char* kBadUtf8 = "Tried to parse invalid utf-8";
inline constexpr const char* kDeserializeFailed = "Deserialization of a value failed";
inline constexpr const char* kDepthLimit = "Nested values deeper than 128 levels";
}  // namespace compact_errors

}  // namespace wire
