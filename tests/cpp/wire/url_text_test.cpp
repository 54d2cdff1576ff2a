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

}  // namespace
