// Small pieces of URL text shared by the clients' address handling. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace wire {

// Whether the text starts with "scheme:" (a letter, then letters, digits, "+", "-" or ".").
bool has_url_scheme(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits and *-._ stay, a blank becomes "+",
// every other byte is %XX (upper-case hexadecimal).
std::string form_encode(std::string_view text);

// The text with the password of every URL in it ("scheme://user:password@host...") shown as
// "***", the way a client's repr shows its address; the rest of the text is unchanged. For log
// lines and error texts, which may quote an address or a message that does.
std::string hide_url_passwords(std::string_view text);

}  // namespace wire
