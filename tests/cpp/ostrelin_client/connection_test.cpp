/*
 * Checks how session settings become the address and headers of a connection, using plain function
 * calls without any network. session_url() turns settings into a URL, and connection_uri() then
 * judges that URL, so a bad address can fail at either of two stages. form_encode() gives the
 * encoding expected of the query values. reconnection_uri() extends the first URL with the
 * session's id, and session_headers() works from the optional header map alone.
 */
#include "ostrelin_shared/client/connection.hpp"

#include <gtest/gtest.h>

namespace ostrelin_shared::client {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets only the address and the GPU count; the optional settings stay unset and so add nothing to
// the query.
SessionSettings base(std::uint64_t gpus = 4) {
  SessionSettings s;
  s.address = "ws://127.0.0.1:9000";
  s.num_gpus = gpus;
  return s;
}

TEST(FormEncode, KeepsUnreservedEncodesTheRest) {
  EXPECT_EQ(form_encode("a b&c"), "a+b%26c");
  EXPECT_EQ(form_encode("AZaz09*-._"), "AZaz09*-._");
  // Even the tilde is encoded, and a space becomes a plus sign: these are the rules for form data,
  // which differ from ordinary percent-encoding of URLs.
  EXPECT_EQ(form_encode("=+/?%#~"), "%3D%2B%2F%3F%25%23%7E");
  // A character outside ASCII is encoded byte by byte: the two UTF-8 bytes C3 A9 give %C3%A9, in
  // upper-case hex.
  EXPECT_EQ(form_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(form_encode(""), "");
}

struct UrlCase {
  const char* name;
  SessionSettings settings;
  const char* url;
};

TEST(SessionUrl, QueryPairsInOrder) {
  auto all = base(2);
  all.project = "p1";
  all.compute_pool = "default";
  all.job_id = "j 1";
  all.ttl_after_disconnect_s = 30;
  all.name = "run/1";
  auto spaced = base();
  spaced.project = "a b&c";
  auto with_query = base();
  with_query.address = "ws://h:1/?x=y";
  auto empty_query = base();
  empty_query.address = "wss://h/?";
  // A count of zero is still written out, unlike an unset option.
  auto no_ttl = base(0);
  no_ttl.project = "p1";
  no_ttl.compute_pool = "default";

  const UrlCase cases[] = {
      {"bare", base(), "ws://127.0.0.1:9000/api/v1/recipe?num_gpus=4"},
      {"all", all,
       "ws://127.0.0.1:9000/api/v1/recipe?project=p1&compute_pool=default&job_id=j+1&"
       "ttl_after_disconnect_s=30&name=run%2F1&num_gpus=2"},
      {"form encoded", spaced, "ws://127.0.0.1:9000/api/v1/recipe?project=a+b%26c&num_gpus=4"},
      {"existing query", with_query, "ws://h:1/?x=y/api/v1/recipe&num_gpus=4"},
      {"empty query", empty_query, "wss://h/?/api/v1/recipe&num_gpus=4"},
      {"zero gpus", no_ttl,
       "ws://127.0.0.1:9000/api/v1/recipe?project=p1&compute_pool=default&num_gpus=0"},
  };
  for (const auto& c : cases) {
    auto url = session_url(c.settings);
    ASSERT_TRUE(url) << c.name << ": " << url.error().description;
    EXPECT_EQ(*url, c.url) << c.name;
    EXPECT_TRUE(connection_uri(*url)) << c.name;
  }
}

TEST(SessionUrl, BadAddresses) {
  struct Bad {
    const char* address;
    bool uri;  // fails as a URI, after the URL parsed
    const char* description;
  };
  const Bad cases[] = {
      {"localhost", false, "relative URL without a base"},
      {"", false, "relative URL without a base"},
      {"127.0.0.1:9000", false, "relative URL without a base"},
      {"ws://h st", false, "invalid URL character"},
      {"ws://[::1", false, "invalid URL syntax"},
      {"ws://h:99999", false, "invalid port number"},
      {"ws:", true, "missing authority"},
  };
  // Cases with uri false must already fail in session_url(). The last one, \"ws:\", parses as a
  // URL and is refused only by connection_uri(), which marks its error with uri set.
  for (const auto& c : cases) {
    auto s = base();
    s.address = c.address;
    auto url = session_url(s);
    if (!c.uri) {
      ASSERT_FALSE(url) << c.address;
      EXPECT_FALSE(url.error().uri) << c.address;
      EXPECT_EQ(url.error().description, c.description) << c.address;
      continue;
    }
    ASSERT_TRUE(url) << c.address;
    auto uri = connection_uri(*url);
    ASSERT_FALSE(uri) << c.address;
    EXPECT_TRUE(uri.error().uri);
    EXPECT_EQ(uri.error().description, c.description) << c.address;
  }
}

TEST(SessionHeaders, UserAgentRules) {
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> map;
    Headers expected;
  };
  // The default user-agent is added only when a map is given and has no key spelled exactly
  // \"user-agent\". It goes in front of the map's entries: in the last case it precedes
  // \"User-Agent\", although upper case sorts first in the map.
  const Case cases[] = {
      {"no map: no header at all", std::nullopt, {}},
      {"empty map: user-agent only",
       std::map<std::string, std::string>{},
       {{"user-agent", "corvane-client/0.1.0"}}},
      {"own user-agent kept, no second",
       std::map<std::string, std::string>{{"user-agent", "mine/2"}, {"x-a", "1"}},
       {{"user-agent", "mine/2"}, {"x-a", "1"}}},
      {"other letter case is another name",
       std::map<std::string, std::string>{{"User-Agent", "mine/2"}},
       {{"user-agent", "corvane-client/0.1.0"}, {"User-Agent", "mine/2"}}},
  };
  for (const auto& c : cases) {
    auto s = base();
    s.headers = c.map;
    s.api_key = "secret";  // never among these: it is added after them
    EXPECT_EQ(session_headers(s), c.expected) << c.name;
  }
}

TEST(ReconnectionUri, AddsSessionIdAndJobIdOnce) {
  const std::string first = "ws://a/api/v1/recipe?project=p1&compute_pool=default&num_gpus=2";
  const std::string id = "0190b6a4-58c4-7c3e-9a6f-1c2d3e4f5a6b";
  // The flag alone decides about job_id: false appends one equal to the session id, true leaves it
  // out. The first URL contains no job_id in either call, so the function does not look for one.
  auto without_job = reconnection_uri(first, id, false);
  ASSERT_TRUE(without_job);
  EXPECT_EQ(*without_job, first + "&session_id=" + id + "&job_id=" + id);
  auto with_job = reconnection_uri(first, id, true);
  ASSERT_TRUE(with_job);
  EXPECT_EQ(*with_job, first + "&session_id=" + id);
  // Always built from the first URL: a second rewrite repeats nothing.
  EXPECT_EQ(*reconnection_uri(first, id, false), *without_job);
}

}  // namespace
}  // namespace ostrelin_shared::client
