// The endpoint as a browser reads it, the text shown back, and the download addresses made
// from it.
#include <gtest/gtest.h>

#include "control_plane/endpoint.hpp"

namespace cp = control_plane;

TEST(Endpoint, ParsedAsABrowserReadsAnAddress) {
  struct Case {
    const char* text;
    const char* parsed;  // null: refused
    const char* error;
  };
  const Case cases[] = {
      {"http://example.com", "http://example.com/", nullptr},
      {"  https://Example.COM:443/base/\n", "https://example.com/base/", nullptr},
      {"http://h:8080/a b/\xc3\xa9?q=a b#f g", "http://h:8080/a%20b/%C3%A9?q=a%20b#f%20g", nullptr},
      {"http://h/a\tb\r\n", "http://h/ab", nullptr},
      {"http://h/100%", "http://h/100%25", nullptr},
      {"http://h/%41", "http://h/%41", nullptr},
      {"http:\\\\h\\x", "http://h/x", nullptr},
      {"example.com", nullptr, "relative URL without a base"},
      {" \n", nullptr, "relative URL without a base"},
      {"http://", nullptr, "empty host"},
      {"http://h:99999/", nullptr, "invalid port number"},
  };
  for (const auto& c : cases) {
    auto r = cp::parse_endpoint(c.text);
    if (c.parsed) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->buffer(), c.parsed) << c.text;
    } else if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(Endpoint, ApiRootAndShownText) {
  auto e = cp::parse_endpoint("https://user:s3cret@h.example:8443/x/y?q=1");
  ASSERT_TRUE(e);
  auto root = cp::api_root(*e);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->buffer(), "https://user:s3cret@h.example:8443/api/");
  EXPECT_EQ(cp::shown(*e), "https://user:***@h.example:8443/x/y?q=1");
  auto plain = cp::parse_endpoint("http://h/");
  EXPECT_EQ(cp::shown(*plain), "http://h/");
  EXPECT_EQ(cp::endpoint_text(*plain), "http://h");
  auto opaque = cp::parse_endpoint("mailto:a@b");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(cp::api_root(*opaque).error(), "relative URL with a cannot-be-a-base base");
}

TEST(Endpoint, DownloadAddresses) {
  struct Case {
    const char* download_url;
    const char* address;
  };
  const Case cases[] = {
      {"/files/a", "http://h/base/files/a"},
      {"files/a", "http://h/base/files/a"},
      {"", "http://h/base/"},
      {"https://cdn.example/x?sig=1", "https://cdn.example/x?sig=1"},
      {" HTTP://cdn.example/a b", "HTTP://cdn.example/a%20b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cp::download_address("http://h/base", c.download_url), c.address) << c.download_url;

  const auto parsed = cp::parse_download_url("http://h/a/../b c\xc3\xa9");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, "http://h/b%20c%C3%A9");
  EXPECT_FALSE(cp::parse_download_url("/no-host"));
  EXPECT_EQ(cp::with_recipe_format("http://h/d?x=1#f"), "http://h/d?x=1&format=recipe#f");
  EXPECT_EQ(cp::with_recipe_format("http://h/d"), "http://h/d?format=recipe");
}
