// UUID text forms: parsing of the hyphenated, simple, braced and "urn:uuid:" forms with the
// parser's fixed fault descriptions; hyphenated lower-case output; version 4 and 7 creation.
// Parsing and formatting are pure; creation uses OpenSSL's random generator (thread-safe).
#pragma once

#include <string>
#include <string_view>

#include "wire/result.hpp"
#include "wire/types.hpp"

namespace wire {

Result<Uuid, std::string> parse_uuid(std::string_view text);
std::string to_string(const Uuid& u);
void append_uuid(std::string& out, const Uuid& u);

Uuid uuid_v4();
// Time-ordered: 48-bit Unix milliseconds, then random bits; monotonic within the process.
Uuid uuid_v7();

}  // namespace wire
