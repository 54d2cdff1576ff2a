/*
 * Shortens long prompts for debug output and turns parsed JSON into a tool schema, passing a read
 * failure on as text.
 */
#include "shared/types/ostrelin.hpp"

namespace shared::types::ostrelin {

namespace request {

std::string truncate_string(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Backs up over UTF-8 continuation bytes: if a three-byte character starts at 99, a limit of 100
  // moves the cut to 99.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out.append("... (");
  wire::append_uint(out, text.size());
  out.append(" chars)");
  return out;
}

void debug_truncated_prompt(std::string& out, const std::string& prompt) {
  out.append(truncate_string(prompt, 100));
}

namespace tools {

wire::Result<Schema, std::string> schema_from_json_value(const wire::Json& value) {
  auto r = wire::read_json_value<Schema>(value);
  if (!r) return wire::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace tools
}  // namespace request
}  // namespace shared::types::ostrelin
