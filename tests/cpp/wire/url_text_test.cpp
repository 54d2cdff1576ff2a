#include "wire/url_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UrlText, SchemeIsALetterThenSchemeCharactersThenAColon) {
  struct Case {
    const char* text;
    bool scheme;
  };
  const Case cases[] = {
      {"http://h", true},   {"HTTPS://h", true}, {"a+b-c.d:x", true}, {"c:\\dir", true},
      {"x:", true},         {"//h/p", false},    {":x", false},       {"1http://h", false},
      {"ht tp://h", false}, {"h_t:x", false},    {"host", false},     {"", false},
      {"/a:b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::has_url_scheme(c.text), c.scheme) << c.text;
}

TEST(UrlText, EveryPasswordOfAnAddressInATextIsHidden) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"https://apiuser:PASSWORD@host/api/graphql", "https://apiuser:***@host/api/graphql"},
      {"http://u:p@h", "http://u:***@h"},
      {"http://:p@h:8080/", "http://:***@h:8080/"},
      {"http://u:@h/", "http://u:***@h/"},
      {"http://u@h/", "http://u@h/"},        // a user without a password stays
      {"http://h/a@b:c", "http://h/a@b:c"},  // "@" in the path is no user information
      {"http://h?x=u:p@y", "http://h?x=u:p@y"},
      {"http://u:p%40q@h/", "http://u:***@h/"},
      {"http://u:p@q@h/", "http://u:***@h/"},  // the host follows the last "@"
      {"http://u:p@h\\x", "http://u:***@h\\x"},
      // The sub-delimiters a user information may hold unencoded.
      {"http://u:p'w@h/", "http://u:***@h/"},
      {"http://u:a!$&'()*+,;=b@h/", "http://u:***@h/"},
      // An unencoded "/", "?" or "#" in a password: what precedes it is no host and port.
      {"http://u:p/w@h/x", "http://u:***@h/x"},
      {"http://u:p?w@h/x?q", "http://u:***@h/x?q"},
      {"http://u:p#w@h/x said http://v:q\\w@g", "http://u:***@h/x said http://v:***@g"},
      {"http://h:8080/a@b", "http://h:8080/a@b"},
      {"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
      {"http://h:/a@b", "http://h:/a@b"},
      {"http://u:p/w", "http://u:p/w"},
      // Error texts quoting addresses, one or several, quoted or not.
      {"Issue another request to this URL: 'https://a:s3cret@alt:1/x?q'",
       "Issue another request to this URL: 'https://a:***@alt:1/x?q'"},
      {"to 'http://a:s3cret@alt' and 'ws://k:l@m'.", "to 'http://a:***@alt' and 'ws://k:***@m'."},
      {"from \"ftp://x:y@h\" to <http://u:v@g> and ws://k:l@m",
       "from \"ftp://x:***@h\" to <http://u:***@g> and ws://k:***@m"},
      {"no address here", "no address here"},
      {"://u:p@h", "://u:***@h"},
      {"http://", "http://"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::hide_url_passwords(c.text), c.shown) << c.text;
}

}  // namespace
