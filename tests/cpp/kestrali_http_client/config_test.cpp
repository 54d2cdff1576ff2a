// HTTP client configuration read from KESTRALI_ variables: defaults, value syntax, wrong types,
// range checks and the application onto the builder.
#include <cmath>

#include <gtest/gtest.h>

#include "kestrali_http_client/config.hpp"
#include "kestrali_http_client/http.hpp"
#include "support/scoped_env.hpp"

namespace cfg = kestrali_http_client::config;
using kestrali_http_client::error::Error;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

cfg::HttpClientConfig ok(const Vars& vars) {
  auto r = cfg::HttpClientConfig::from_vars(vars);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r ? *r : cfg::HttpClientConfig{};
}

const Error::Config* config_error(const Vars& vars) {
  static thread_local std::optional<Error> last;
  auto r = cfg::HttpClientConfig::from_vars(vars);
  if (r) {
    ADD_FAILURE() << "expected a Config error for " << vars.front().first << "="
                  << vars.front().second;
    return nullptr;
  }
  last.emplace(std::move(r).error());
  const auto* e = std::get_if<Error::Config>(&last->value);
  EXPECT_NE(e, nullptr) << last->debug();
  return e;
}

std::vector<kestrali_http_client::error::FieldValidationError> validation(const Vars& vars) {
  auto r = cfg::HttpClientConfig::from_vars(vars);
  if (r) {
    ADD_FAILURE() << "expected a Validation error";
    return {};
  }
  const auto* v = std::get_if<Error::Validation>(&r.error().value);
  EXPECT_NE(v, nullptr) << r.error().debug();
  return v ? v->errors.http_client
           : std::vector<kestrali_http_client::error::FieldValidationError>{};
}

constexpr const char* kTimeout = "KESTRALI_HTTP_CLIENT__TIMEOUT_SECS";
constexpr const char* kConnect = "KESTRALI_HTTP_CLIENT__CONNECT_TIMEOUT_SECS";

}  // namespace

TEST(HttpClientConfig, DefaultsWithoutVariables) {
  const auto c = ok({{"PATH", "/bin"}, {"KESTRALI_API_KEY", "secret"}, {"KESTRALI_JOB_ID", "x"}});
  EXPECT_EQ(c, cfg::HttpClientConfig{});
  EXPECT_EQ(c.connect_timeout_secs, 5.0f);
  EXPECT_EQ(c.timeout_secs, 60.0f);
  EXPECT_EQ(c.user_agent, "kestrali/http-client");
  EXPECT_EQ(std::get<cfg::RedirectPolicy::follow>(c.redirect.value).count, 10u);
}

TEST(HttpClientConfig, ValuesThatRead) {
  EXPECT_EQ(ok({{kTimeout, "30"}}).timeout_secs, 30.0f);
  EXPECT_EQ(ok({{kTimeout, " 2.5 "}}).timeout_secs, 2.5f);
  EXPECT_EQ(ok({{kTimeout, "1.0e3"}}).timeout_secs, 1000.0f);
  EXPECT_EQ(ok({{"kestrali_http_client__timeout_secs", "7"}}).timeout_secs, 7.0f);
  EXPECT_EQ(ok({{"KESTRALI_HTTP_CLIENT__ACCEPT_INVALID_CERTS", "true"}}).accept_invalid_certs,
            true);
  EXPECT_EQ(ok({{"KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[/etc/ssl/extra.pem]"}})
                .additional_root_certs,
            std::vector<std::string>{"/etc/ssl/extra.pem"});
  EXPECT_EQ(ok({{"KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[a.pem, b.pem,]"}})
                .additional_root_certs,
            (std::vector<std::string>{"a.pem", "b.pem"}));
  EXPECT_TRUE(
      ok({{"KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[]"}}).additional_root_certs.empty());
  EXPECT_EQ(ok({{"KESTRALI_HTTP_CLIENT__USER_AGENT", "agent/1.0"}}).user_agent, "agent/1.0");
  EXPECT_EQ(ok({{"KESTRALI_HTTP_CLIENT__USER_AGENT", "my agent, build 7"}}).user_agent,
            "my agent, build 7");
  EXPECT_EQ(ok({{"KESTRALI_HTTP_CLIENT__REDIRECT", "none"}}).redirect.value.index(), 1u);
  EXPECT_EQ(std::get<0>(ok({{"KESTRALI_HTTP_CLIENT__REDIRECT__FOLLOW", "3"}}).redirect.value).count,
            3u);
  EXPECT_EQ(std::get<0>(ok({{"KESTRALI_HTTP_CLIENT__REDIRECT__FOLLOW", "0"}}).redirect.value).count,
            0u);
  EXPECT_EQ(std::get<0>(ok({{"KESTRALI_HTTP_CLIENT__REDIRECT__NONE", "x"}}).redirect.value).count,
            10u);
  // A trailing "__" yields an empty level: the variable is skipped.
  EXPECT_EQ(ok({{"KESTRALI_HTTP_CLIENT__TIMEOUT_SECS__", "bad"}}).timeout_secs, 60.0f);
  EXPECT_EQ(ok({{"KESTRALI_HTTP_CLIENT__TIMEOUT_SEC", "misspelt"}}).timeout_secs, 60.0f);
}

TEST(HttpClientConfig, WholeRecordForms) {
  const auto dict = ok({{"KESTRALI_HTTP_CLIENT", "{timeout_secs=10}"}});
  EXPECT_EQ(dict.timeout_secs, 10.0f);
  EXPECT_EQ(dict.connect_timeout_secs, 5.0f);
  EXPECT_EQ(dict.user_agent, "kestrali/http-client");

  const auto list = ok({{"KESTRALI_HTTP_CLIENT", "[1.0, 2.0, false, false]"}});
  EXPECT_EQ(list.connect_timeout_secs, 1.0f);
  EXPECT_EQ(list.timeout_secs, 2.0f);
  EXPECT_EQ(list.accept_invalid_hostnames, false);
  EXPECT_EQ(list.user_agent, "kestrali/http-client");
  EXPECT_EQ(std::get<0>(list.redirect.value).count, 10u);

  const auto* e = config_error({{"KESTRALI_HTTP_CLIENT", "5"}});
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->error.kind.find("expected struct HttpClientConfig"), std::string::npos);
  e = config_error({{"KESTRALI_HTTP_CLIENT", "[1.0, 2.0, false]"}});
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->error.kind.find("struct HttpClientConfig with 7 elements"), std::string::npos);
}

TEST(HttpClientConfig, WrongKindsAreConfigErrors) {
  const Vars cases[] = {
      {{kTimeout, "1e3"}},
      {{kTimeout, ""}},
      {{kTimeout, "abc"}},
      {{"KESTRALI_HTTP_CLIENT__ACCEPT_INVALID_HOSTNAMES", "TRUE"}},
      {{"KESTRALI_HTTP_CLIENT__ACCEPT_INVALID_HOSTNAMES", "True"}},
      {{"KESTRALI_HTTP_CLIENT__ACCEPT_INVALID_CERTS", "1"}},
      {{"KESTRALI_HTTP_CLIENT__ACCEPT_INVALID_CERTS", ""}},
      {{"KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "/etc/ssl/extra.pem"}},
      {{"KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", ""}},
      {{"KESTRALI_HTTP_CLIENT__USER_AGENT", "123"}},
      {{"KESTRALI_HTTP_CLIENT__USER_AGENT", "true"}},
      {{"KESTRALI_HTTP_CLIENT__REDIRECT", "follow"}},
      {{"KESTRALI_HTTP_CLIENT__REDIRECT", "None"}},
      {{"KESTRALI_HTTP_CLIENT__REDIRECT", "3"}},
      {{"KESTRALI_HTTP_CLIENT__REDIRECT__FOLLOW", "-1"}},
      {{"KESTRALI_HTTP_CLIENT__REDIRECT__FOLLOW", "1.5"}},
      {{"KESTRALI_HTTP_CLIENT__REDIRECT__FOLLOW", "many"}},
  };
  for (const auto& vars : cases) {
    const auto* e = config_error(vars);
    if (!e) continue;
    EXPECT_EQ(e->error.source, "`" + vars[0].first + "` environment variable");
  }
  const auto* e = config_error({{kTimeout, "abc"}});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error.path, "http_client.timeout_secs");
  EXPECT_EQ(e->error.kind, R"(invalid type: found string "abc", expected f32)");
  e = config_error({{"KESTRALI_HTTP_CLIENT__REDIRECT", "sometimes"}});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error.kind, "unknown variant `sometimes`, expected `follow` or `none`");
}

TEST(HttpClientConfig, RangeChecks) {
  for (const char* value : {"0", "-1", "0.0"}) {
    const auto errors = validation({{kTimeout, value}});
    ASSERT_EQ(errors.size(), 1u) << value;
    EXPECT_EQ(errors[0].key, "timeout_secs");
    EXPECT_EQ(errors[0].code, "range");
    EXPECT_EQ(errors[0].exclusive_min, 0.0);
    EXPECT_EQ(errors[0].value, std::stof(value));
  }
  const auto both = validation({{kTimeout, "0"}, {kConnect, "0"}});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].key, "connect_timeout_secs");
  EXPECT_EQ(both[1].key, "timeout_secs");
  // Beyond what a duration can hold: refused, not wrapped.
  EXPECT_EQ(validation({{kTimeout, "1.0e20"}}).size(), 1u);
  EXPECT_EQ(validation({{kTimeout, "1.0e39"}}).size(), 1u);
  // A wrong type elsewhere wins over a range failure.
  EXPECT_NE(config_error({{kTimeout, "0"}, {kConnect, "x"}}), nullptr);

  auto r = cfg::HttpClientConfig::from_vars({{kTimeout, "0"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(),
            "Validation(ValidationErrors({\"http_client\": Struct(ValidationErrors({"
            "\"timeout_secs\": Field([ValidationError { code: \"range\", message: None, params: "
            "{\"exclusive_min\": Number(0.0), \"value\": Number(0.0)} }])}))}))");
}

TEST(HttpClientConfig, SecondsToDuration) {
  const auto tiny = ok({{kTimeout, "0.0000000001"}});
  auto d = cfg::seconds_to_duration(*tiny.timeout_secs);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->secs, 0u);
  EXPECT_EQ(d->nanos, 0u);
  d = cfg::seconds_to_duration(2.5f);
  EXPECT_EQ(d->secs, 2u);
  EXPECT_EQ(d->nanos, 500'000'000u);
  EXPECT_FALSE(cfg::seconds_to_duration(INFINITY));
  EXPECT_FALSE(cfg::seconds_to_duration(1.0e20f));
}

TEST(HttpClientConfig, ApplySetsBuilder) {
  cfg::HttpClientConfig c;
  c.accept_invalid_certs = true;
  c.user_agent.reset();
  c.redirect.value = cfg::RedirectPolicy::none{};
  kestrali_http_client::ClientBuilder b;
  b.user_agent = "keep";
  auto applied = c.apply(b);
  ASSERT_TRUE(applied);
  ASSERT_TRUE(applied->tls);
  EXPECT_EQ(applied->tls->verification, kestrali_http_client::tls::Verification::none);
  EXPECT_EQ(applied->user_agent, "keep");
  EXPECT_FALSE(applied->follow_redirects);
  EXPECT_EQ(applied->timeout->secs, 60u);
  EXPECT_EQ(applied->connect_timeout->secs, 5u);
}

TEST(HttpClientConfig, FromProcessEnvironment) {
  corvane_testing::ScopedEnv env;
  env.set(kTimeout, "12").set("KESTRALI_HTTP_CLIENT__USER_AGENT", "ag\xFFnt");
  auto c = cfg::HttpClientConfig::from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->timeout_secs, 12.0f);
  EXPECT_EQ(c->user_agent, "ag\xEF\xBF\xBDnt");
  env.set(kTimeout, "-2");
  EXPECT_FALSE(cfg::HttpClientConfig::from_env());
}
