#include "wire/url_text.hpp"

#include <string>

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
      // An address right after another's authority, or inside another's path.
      {"http://http://u:pw@h/", "http://http://u:***@h/"},
      {"ws://https://u:pw@h/", "ws://https://u:***@h/"},
      {"http://h/?next=http://u:pw@g", "http://h/?next=http://u:***@g"},
      {"http://h:1/http://u:pw@g", "http://h:1/http://u:***@g"},
      {"no address here", "no address here"},
      {"://u:p@h", "://u:***@h"},
      {"http://", "http://"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::hide_url_passwords(c.text), c.shown) << c.text;
}

// A text cut short (a fixed-size error buffer) may end inside a password, whatever follows it
// would have been: nothing of the address it ends in shows after its user name's ":".
TEST(UrlText, InATextCutShortNothingAfterTheUserNameOfItsLastAddressShows) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"failed: 'http://u:SECRETSECR", "failed: 'http://u:***"},
      {"failed: 'http://u:SECRET@SECR", "failed: 'http://u:***"},  // "@" in the password
      {"failed: 'http://u:SE/CRET", "failed: 'http://u:***"},
      {"failed: 'http://u:12/CRET", "failed: 'http://u:***"},  // digits before a "/"
      {"failed: 'http://u:SE CRET", "failed: 'http://u:***"},  // no "@" comes: a blank in it
      {"failed: 'http://u:", "failed: 'http://u:***"},
      {"failed: 'http://us", "failed: 'http://us"},
      {"failed: 'http://u@h:8080/pa", "failed: 'http://u@h:***"},
      {"failed: 'http://h/a:b", "failed: 'http://h/a:b"},  // no user information
      {"to http://h/?next=http://u:SECRET", "to http://h/?next=http://u:***"},
      // Addresses before the one cut keep their own rules.
      {"'http://a:p@b' and 'http://u:SECRET", "'http://a:***@b' and 'http://u:***"},
      {"'http://a:1/q' and 'http://u:SECRET", "'http://a:1/q' and 'http://u:***"},
      {"'http://a:p/q' and 'http://h:80'", "'http://a:***"},  // a port no number, no "@" after
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire::hide_url_passwords(c.text, wire::TextEnd::cut), c.shown) << c.text;
  }
  // The same texts whole: a password runs to its "@", a "/" ends an address without one.
  EXPECT_EQ(wire::hide_url_passwords("'http://u:SECRET@SECR"), "'http://u:***@SECR");
  EXPECT_EQ(wire::hide_url_passwords("'http://u:SE/CRET"), "'http://u:SE/CRET");
}

// One address as a setting holds it: a proxy's, quoted whole in an error text.
TEST(UrlText, TheOnePasswordOfAnAddressAsGivenIsHidden) {
  struct Case {
    const char* address;
    const char* whole;
    const char* cut;
  };
  const Case cases[] = {
      {"pu:pw@[bad", "pu:***@[bad", "pu:***"},
      {"http://pu:pw@[bad", "http://pu:***@[bad", "http://pu:***"},
      {"socks5h://pu:pw@h:1", "socks5h://pu:***@h:1", "socks5h://pu:***"},
      // Whatever the password holds, up to the last "@".
      {"pu:p w\"<>/?#'@x@h:99999", "pu:***@h:99999", "pu:***"},
      {"http://pu:a://b@h", "http://pu:***@h", "http://pu:***"},
      {"pu:a://b@h", "pu:***@h", "pu:***"},
      {"pu:pw", "pu:pw", "pu:***"},  // whole: a host and a port
      {"pu@h:1", "pu@h:1", "pu@h:***"},
      {"pu@[bad", "pu@[bad", "pu@[bad"},
      {"http://h", "http://h", "http://h"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire::hide_address_password(c.address), c.whole) << c.address;
    EXPECT_EQ(wire::hide_address_password(c.address, wire::TextEnd::cut), c.cut) << c.address;
  }
}

// Megabytes of addresses in one run, each needing a look ahead for an "@": any pass that goes
// back over the text for each of them would take many minutes here.
TEST(UrlText, LongTextsAreHiddenInOnePass) {
  std::string slashes;  // "http://u:p/http://u:p/...": ports that are no number, no "@"
  std::string schemes;  // "http://http://...": each address right after the one before
  while (slashes.size() < 4'000'000) slashes += "http://u:p/";
  while (schemes.size() < 4'000'000) schemes += "http://";
  EXPECT_EQ(wire::hide_url_passwords(slashes + " http://u:pw@h/"), slashes + " http://u:***@h/");
  EXPECT_EQ(wire::hide_url_passwords(schemes + "u:pw@h/"), schemes + "u:***@h/");
  EXPECT_EQ(wire::hide_url_passwords(slashes + "x@h/"), "http://u:***@h/");
}

}  // namespace
