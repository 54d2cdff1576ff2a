// Protocol identity check of a session opening: the SHA-1 of the text a worker sends, compared
// with `nodra::schema_hash<P>()` of the client's own binding. Header-only; any thread.
#pragma once

#include <string>
#include <string_view>

#include "wire/schema.hpp"

namespace nodra {

// SHA-1 of `bytes` as 40 lower-case hexadecimal digits.
inline std::string hash_schema(std::string_view bytes) {
  return wire::sha1_hex(bytes);
}

}  // namespace nodra
