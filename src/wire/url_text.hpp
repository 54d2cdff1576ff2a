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

// Whether a text is whole or was cut short (to fit a fixed-size buffer, say).
enum class TextEnd { whole, cut };

// The text with the password of every URL in it ("scheme://user:password@host...") shown as
// "***", the way a client's repr shows its address; the rest of the text is unchanged. For log
// lines and error texts, which may quote an address or a message that does. In a text cut
// inside an address, nothing of that address after its user name's ":" shows: its password may
// run to the cut. One pass over the text.
std::string hide_url_passwords(std::string_view text, TextEnd end = TextEnd::whole);

// The same for a text that is one address as a setting gives it, the scheme optional
// ("user:password@host:port"): the password runs from the first ":" after any "scheme://" to
// the last "@", whatever lies between; in a cut text, to the end.
std::string hide_address_password(std::string_view address, TextEnd end = TextEnd::whole);

}  // namespace wire
