/*
 * Names codec errors and finds the first place where bytes stop being UTF-8. Both renderings of an
 * error take their prefix from one kind-to-name switch. utf8_error_cause steps through the input
 * one sequence at a time, and its empty result is what lets frame_from_binary go on to the JSON
 * reader.
 */
#include "nodra/frames.hpp"

#include <fmt/format.h>

#include "wire/text_format.hpp"

namespace nodra {

namespace {
std::string_view kind_name(SerializationDeserializationError::Kind k) {
  switch (k) {
    case SerializationDeserializationError::Kind::JsonError:
      return "JsonError";
    case SerializationDeserializationError::Kind::CompactError:
      return "CompactError";
    case SerializationDeserializationError::Kind::Utf8Error:
      return "Utf8Error";
  }
  return "JsonError";
}

// Length of the UTF-8 sequence starting at s[i] if it is valid, else 0; `incomplete` is set when
// the input ends inside an otherwise valid prefix.
std::size_t sequence_length(std::string_view s, std::size_t i, bool& incomplete,
                            std::size_t& bad_len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t need;
  // Narrowed after some lead bytes to refuse overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4): ED A0 80 fails at k = 1 because A0 exceeds 9F.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // Tested before the byte is read, so a cut-off sequence counts as incomplete only if its
    // earlier bytes all fitted.
    if (i + k >= s.size()) {
      incomplete = true;
      return 0;
    }
    const unsigned char x = b(i + k);
    const bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) {
      // Counts the bytes accepted before the mismatch: E2 82 41 gives 2, leaving out the 41.
      bad_len = k;
      return 0;
    }
  }
  return need;
}
}  // namespace

std::string SerializationDeserializationError::text() const {
  return fmt::format("{}: {}", kind_name(kind), cause);
}

std::string SerializationDeserializationError::debug() const {
  std::string out(kind_name(kind));
  out.push_back('(');
  wire::append_debug_string(out, cause);
  out.push_back(')');
  return out;
}

std::string utf8_error_cause(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool incomplete = false;
    std::size_t bad_len = 0;
    const std::size_t n = sequence_length(bytes, i, incomplete, bad_len);
    if (n == 0) {
      if (incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_len, i);
    }
    i += n;
  }
  return {};
}

}  // namespace nodra
