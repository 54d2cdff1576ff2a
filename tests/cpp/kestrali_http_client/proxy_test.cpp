// The proxy of a request, read from the environment as Python's urllib reads it: either case of
// each name (lower case winning, an empty lower-case value removing the setting), no_proxy by
// domain and port, the forms a setting may take, and a setting that cannot be used named by its
// variable, never shown.
#include <gtest/gtest.h>

#include "kestrali_http_client/proxy.hpp"
#include "support/scoped_env.hpp"

namespace engine = kestrali_http_client::engine;

namespace {

engine::Origin origin(std::string scheme, std::string host, std::uint16_t port) {
  return {std::move(scheme), std::move(host), port};
}

}  // namespace

TEST(Proxy, ReadAsUrllibReadsIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    engine::Origin target;
    const char* want;  // "scheme://host:port", "" for none, or "error" for a setting refused
    const char* authorization = "";
  };
  const Case cases[] = {
      {"upper case for http",
       {{"HTTP_PROXY", "http://up:1"}},
       origin("http", "h", 80),
       "http://up:1"},
      {"lower case wins",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
       origin("http", "h", 80),
       "http://low:2"},
      {"an empty lower case removes it",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", ""}},
       origin("https", "h", 443),
       ""},
      {"by the target's scheme", {{"http_proxy", "http://p:1"}}, origin("https", "h", 443), ""},
      {"no scheme: http, its port",
       {{"https_proxy", "p:3128"}},
       origin("https", "h", 443),
       "http://p:3128"},
      {"https, its default port",
       {{"https_proxy", "https://p"}},
       origin("https", "h", 443),
       "https://p:443"},
      {"an IPv6 proxy",
       {{"https_proxy", "http://[::1]:8"}},
       origin("https", "h", 443),
       "http://[::1]:8"},
      {"credentials up to the last @",
       {{"https_proxy", "http://us%40r:pa@ss@p:1/"}},
       origin("https", "h", 443),
       "http://p:1",
       "Basic dXNAcjpwYUBzcw=="},
      {"no_proxy, a domain and its subdomains",
       {{"https_proxy", "http://p:1"}, {"NO_PROXY", "x.org, .example.com"}},
       origin("https", "api.example.com", 443),
       ""},
      {"no_proxy, not a suffix of a label",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}},
       origin("https", "notexample.com", 443),
       "http://p:1"},
      {"no_proxy with the port",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "h:8080"}},
       origin("http", "h", 8080),
       ""},
      {"no_proxy *",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}},
       origin("http", "h", 80),
       ""},
      {"lower-case no_proxy wins",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "h"}, {"no_proxy", "other"}},
       origin("http", "h", 80),
       "http://p:1"},
      {"socks", {{"https_proxy", "socks5h://u:secret@p:1"}}, origin("https", "h", 443), "error"},
      {"a port out of range",
       {{"https_proxy", "u:secret@p:99999"}},
       origin("https", "h", 443),
       "error"},
      {"no host", {{"https_proxy", "http://u:secret@"}}, origin("https", "h", 443), "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_testing::ScopedEnv env;
    env.without_proxies().unset("NO_PROXY").unset("no_proxy").unset("REQUEST_METHOD");
    for (const auto& [k, v] : c.env) env.set(k, v);
    const auto got = engine::proxy_for(c.target);
    if (std::string_view(c.want) == "error") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().find("secret"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find(c.env[0].first), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    if (std::string_view(c.want).empty()) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    const auto& p = **got;
    EXPECT_EQ(p.origin.scheme + "://" + p.origin.host_port(), c.want);
    EXPECT_EQ(p.authorization, c.authorization);
  }
}
