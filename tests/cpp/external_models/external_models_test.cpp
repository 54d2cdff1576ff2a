#include "external_models/external_models.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "external_models/utils.hpp"
#include "support/scoped_env.hpp"

namespace external_models {
namespace {

using Parsed = std::optional<std::pair<std::string, std::string>>;
using Pair = std::pair<std::string, std::string>;

TEST(ParseUri, SchemeAndModel) {
  struct Case {
    const char* text;
    Parsed want;
  };
  const Case cases[] = {
      {"openai://model-a", Pair{"openai", "model-a"}},
      {"OpenAI://model-a", Pair{"openai", "model-a"}},
      {"google://models/model-b", Pair{"google", "models/model-b"}},
      {"google://model-b/", Pair{"google", "model-b"}},
      {"anthropic://model-c:8080", Pair{"anthropic", "model-c"}},
      {"anthropic://model-c:", Pair{"anthropic", "model-c"}},
      {"anthropic://model-c:0065535/x", Pair{"anthropic", "model-c/x"}},
      {"openai://model-a?temperature=0.1#frag", Pair{"openai", "model-a"}},
      {"openai://user:secret@model-a", Pair{"openai", "model-a"}},
      // Hosts of other schemes keep their case; those of the web schemes are folded.
      {"openai://Model-A/Path", Pair{"openai", "Model-A/Path"}},
      {"HTTPS://API.Example.COM/V1", Pair{"https", "api.example.com/V1"}},
      {"http://127.1/", Pair{"http", "127.0.0.1"}},
      {"http://0x7f.0.0.1:80", Pair{"http", "127.0.0.1"}},
      {"openai://127.0.0.1", Pair{"openai", "127.0.0.1"}},
      {"openai://[0:0:0:0:0:0:0:1]/m", Pair{"openai", "[::1]/m"}},
      {"openai://[2001:DB8:0:0:1:0:0:1]", Pair{"openai", "[2001:db8::1:0:0:1]"}},
      {"openai://[::ffff:192.168.0.1]", Pair{"openai", "[::ffff:c0a8:1]"}},
      {"google://m/a/./b/../c", Pair{"google", "m/a/c"}},
      {"google://m/a/..", Pair{"google", "m"}},
      {"google://m/a/%2E%2e/b/.", Pair{"google", "m/b/"}},
      {"google://m//x", Pair{"google", "m//x"}},
      {"  \topenai://mo\tdel-a\n ", Pair{"openai", "model-a"}},
      {"anthropic:model-c", std::nullopt},
      {"model-c", std::nullopt},
      {"", std::nullopt},
      {"openai://", std::nullopt},
      {"openai:///model-a", std::nullopt},
      {"openai://model a", std::nullopt},
      {"openai://[v1.x]", std::nullopt},
      {"openai://[::1", std::nullopt},
      {"anthropic://model-c:65536", std::nullopt},
      {"anthropic://model-c:80a", std::nullopt},
      {"http://300.1.1.1/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"https://ex%41mple.com", Pair{"https", "example.com"}},
      {"https://ex%2Fample.com", std::nullopt},
      {"file://localhost/etc", std::nullopt},
      {"1abc://x", std::nullopt},
      {"openai://:80", std::nullopt},
      {"openai://a:1:2", std::nullopt},
      {"openai://[::1]x", std::nullopt},
      // A host that merely starts like an IPv4 address is a name.
      {"http://1.2.3.4a/", Pair{"http", "1.2.3.4a"}},
      {"openai://1.2.3.4a", Pair{"openai", "1.2.3.4a"}},
      // Characters a browser would encode are encoded rather than refused.
      {"openai://mod\xc3\xa8le", Pair{"openai", "mod%C3%A8le"}},
      {"google://m/a b{c}", Pair{"google", "m/a%20b%7Bc%7D"}},
      {"https:example.com/x", Pair{"https", "example.com/x"}},
      {"https://h\\p", Pair{"https", "h/p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uri(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(TryFromUri, SchemesSelectProviders) {
  struct Case {
    const char* text;
    std::optional<std::pair<Providers, std::string>> want;
  };
  const Case cases[] = {
      {"anthropic://model-c", std::pair{Providers::Anthropic, std::string("model-c")}},
      {"openai://model-a", std::pair{Providers::OpenAI, std::string("model-a")}},
      {"oai://model-a", std::pair{Providers::OpenAI, std::string("model-a")}},
      {"OAI://model-a", std::pair{Providers::OpenAI, std::string("model-a")}},
      {"legacy-openai://model-a", std::pair{Providers::LegacyOpenAI, std::string("model-a")}},
      {"legacy-oai://model-a", std::pair{Providers::LegacyOpenAI, std::string("model-a")}},
      {"google://models/model-b", std::pair{Providers::Google, std::string("models/model-b")}},
      {"other://model-a", std::nullopt},
      {"openai2://model-a", std::nullopt},
      {"anthropic:model-c", std::nullopt},
      {"https://api.openai.com/v1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(try_from_uri(c.text), c.want) << c.text;
}

TEST(ProviderInfo, FixedDescriptions) {
  struct Case {
    Providers provider;
    const char* name;
    std::vector<std::string_view> schemes;
    const char* url;
    const char* key;
    const char* env_url;
  };
  const Case cases[] = {
      {Providers::Anthropic,
       "anthropic",
       {"anthropic"},
       "https://api.anthropic.com/v1/messages",
       "ANTHROPIC_API_KEY",
       "ANTHROPIC_PROVIDER_URL"},
      {Providers::OpenAI,
       "openai",
       {"openai", "oai"},
       "https://api.openai.com/v1/responses",
       "OPENAI_API_KEY",
       "OPENAI_PROVIDER_URL"},
      {Providers::LegacyOpenAI,
       "legacy-openai",
       {"legacy-openai", "legacy-oai"},
       "https://api.openai.com/v1/chat/completions",
       "OPENAI_API_KEY",
       "OPENAI_PROVIDER_URL"},
      {Providers::Google,
       "google",
       {"google"},
       "https://generativelanguage.googleapis.com/v1beta/",
       "GOOGLE_API_KEY",
       "GOOGLE_PROVIDER_URL"},
  };
  for (const auto& c : cases) {
    ProviderDescription d(c.provider);
    EXPECT_EQ(d.provider_name(), c.name);
    EXPECT_EQ(std::vector<std::string_view>(d.schemes().begin(), d.schemes().end()), c.schemes);
    auto url = d.url();
    EXPECT_EQ(url.buffer(), c.url);
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(d.env_api_key(), c.key);
    EXPECT_EQ(d.env_url(), c.env_url);
  }
  // The same host serves both generations of the one provider's API.
  EXPECT_EQ(ProviderDescription(Providers::OpenAI).url().host(),
            ProviderDescription(Providers::LegacyOpenAI).url().host());
}

TEST(ProviderInfo, SharedDescriptionFromAddress) {
  auto found = try_info_from_uri("legacy-oai://model-a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first->provider_name(), "legacy-openai");
  EXPECT_EQ(found->first->env_api_key(), "OPENAI_API_KEY");
  EXPECT_EQ(found->second, "model-a");
  EXPECT_FALSE(try_info_from_uri("other://model-a"));
}

TEST(OrEnv, ExplicitValueThenVariable) {
  corvane_testing::ScopedEnv env;
  env.set("GOOGLE_API_KEY", "from-env");
  EXPECT_EQ(utils::or_env(std::nullopt, "GOOGLE_API_KEY"), "from-env");
  EXPECT_EQ(utils::or_env("explicit", "GOOGLE_API_KEY"), "explicit");
  EXPECT_EQ(utils::or_env("", "GOOGLE_API_KEY"), "");
  env.set("GOOGLE_API_KEY", "");
  EXPECT_EQ(utils::or_env(std::nullopt, "GOOGLE_API_KEY"), "");
  env.set("GOOGLE_API_KEY", "\xc3(");
  EXPECT_EQ(utils::or_env(std::nullopt, "GOOGLE_API_KEY"), std::nullopt);
  env.unset("GOOGLE_API_KEY");
  EXPECT_EQ(utils::or_env(std::nullopt, "GOOGLE_API_KEY"), std::nullopt);
  EXPECT_EQ(utils::or_env("explicit", "GOOGLE_API_KEY"), "explicit");
}

}  // namespace
}  // namespace external_models
