#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kestrali_http_client/engine.hpp"

namespace engine = kestrali_http_client::engine;

namespace {

struct Case {
  const char* url;
  const char* host;  // null: refused
  int port;
  const char* path;
};

// Addresses as a caller may give them; a password holding an unencoded delimiter must never make
// its user name the host.
TEST(Target, AddressesAreTakenOrRefusedWhole) {
  const Case cases[] = {
      {"http://example.com", "example.com", 80, "/"},
      {"https://Example.COM:8443/a/b?c=d#f", "example.com", 8443, "/a/b?c=d"},
      {"http://u:p@127.0.0.1:9/files/a", "127.0.0.1", 9, "/files/a"},
      {"http://[::1]:9/x", "[::1]", 9, "/x"},
      {"http://dluser:DLPW6/x@127.0.0.1:9/files/a", nullptr, 0, nullptr},
      {"http://dluser:DLPW7?x@127.0.0.1:9/files/a", nullptr, 0, nullptr},
      {"http://dluser:DLPW8#x@127.0.0.1:9/files/a", nullptr, 0, nullptr},
      {"ftp://127.0.0.1/files/a", nullptr, 0, nullptr},
      {"http:///files/a", nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string why;
    const std::optional<engine::Target> t = engine::parse_target(c.url, why);
    if (!c.host) {
      EXPECT_FALSE(t);
      EXPECT_FALSE(why.empty());
      continue;
    }
    ASSERT_TRUE(t) << why;
    EXPECT_EQ(t->origin.host, c.host);
    EXPECT_EQ(t->origin.port, c.port);
    EXPECT_EQ(t->path, c.path);
  }
}

}  // namespace
