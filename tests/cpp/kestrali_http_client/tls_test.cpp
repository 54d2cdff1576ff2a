// TLS trust and verification modes against the simulator's HTTPS listeners (test CA, another
// host's name, expired, self-signed), the root-store build and its log events.
#include <fstream>

#include <gtest/gtest.h>

#include "kestrali_http_client/http.hpp"
#include "rt/runtime.hpp"
#include "support/control_plane_sim.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace khc = kestrali_http_client;
using khc::error::Error;

namespace {

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    corvane_testing::ControlPlaneSim::Options options;
    options.tls = true;
    sim_ = new corvane_testing::ControlPlaneSim(options);
    runtime_ = new rt::Runtime(1, "tls-test");
  }
  static void TearDownTestSuite() {
    delete runtime_;
    delete sim_;
  }

  // Status of a GET to the named listener, or the failure's kind.
  static std::string get(const khc::HttpClient& client, const std::string& listener) {
    khc::Request r;
    r.url = "https://127.0.0.1:" + std::to_string(sim_->tls_port(listener)) + "/api/none";
    auto response = rt::block_on(*runtime_, client.execute(std::move(r)));
    if (response.error) {
      // A verdict on the certificate is final: not a connection failure, so never retried.
      if (response.error->description.find("TLS certificate verification failed: ") !=
          std::string::npos)
        return response.error->is_connect() ? "retryable verdict" : "unverified";
      return response.error->is_connect() ? "refused"
                                          : "other failure: " + response.error->description;
    }
    return std::to_string(response.status);
  }

  static khc::HttpClient build(const khc::config::HttpClientConfig& c) {
    auto client = khc::http::build_client(c);
    if (!client) throw std::runtime_error(client.error().debug());
    return std::move(*client);
  }

  static std::string temp_file(const std::string& name, const std::string& content) {
    const std::string path = sim_->dir() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  static corvane_testing::ControlPlaneSim* sim_;
  static rt::Runtime* runtime_;
};

corvane_testing::ControlPlaneSim* TlsTest::sim_ = nullptr;
rt::Runtime* TlsTest::runtime_ = nullptr;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(TlsTest, VerificationModes) {
  struct Case {
    bool invalid_hostnames;
    bool invalid_certs;
    const char* good;
    const char* wronghost;
    const char* expired;
    const char* selfsigned;
  };
  const Case cases[] = {
      {false, false, "404", "unverified", "unverified", "unverified"},
      {true, false, "404", "404", "unverified", "unverified"},
      {false, true, "404", "404", "404", "404"},
  };
  for (const auto& c : cases) {
    khc::config::HttpClientConfig config;
    config.additional_root_certs = {sim_->ca_path()};
    config.accept_invalid_hostnames = c.invalid_hostnames;
    config.accept_invalid_certs = c.invalid_certs;
    const auto client = build(config);
    SCOPED_TRACE(std::to_string(c.invalid_hostnames) + std::to_string(c.invalid_certs));
    EXPECT_EQ(get(client, "good"), c.good);
    EXPECT_EQ(get(client, "wronghost"), c.wronghost);
    EXPECT_EQ(get(client, "expired"), c.expired);
    EXPECT_EQ(get(client, "selfsigned"), c.selfsigned);
  }
  // The operating system's roots alone do not know the test CA.
  EXPECT_EQ(get(build({}), "good"), "unverified");
  // SSL_CERT_FILE replaces the system store.
  corvane_testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", sim_->ca_path()).unset("SSL_CERT_DIR");
  EXPECT_EQ(get(build({}), "good"), "404");
}

TEST_F(TlsTest, WarningsAndIgnoredRoots) {
  test_support::ScopedLogCapture events;
  khc::config::HttpClientConfig config;
  config.accept_invalid_certs = true;
  config.accept_invalid_hostnames = true;
  config.additional_root_certs = {"/nonexistent/ca.pem"};
  const auto client = build(config);
  EXPECT_EQ(get(client, "selfsigned"), "404");
  const auto logged = events->events_of("kestrali_http_client::tls");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, shared_tracing::Level::warn);
  EXPECT_EQ(logged[0].message, "TLS certificate verification is DISABLED");

  config.accept_invalid_certs = false;
  config.additional_root_certs = {sim_->ca_path()};
  build(config);
  const auto second = events->events_of("kestrali_http_client::tls");
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1].message, "loaded additional CA certificates");
  EXPECT_EQ(second[2].message, "TLS hostname verification is DISABLED");
}

TEST_F(TlsTest, AdditionalRootFiles) {
  test_support::ScopedLogCapture events;
  const std::string ca = slurp(sim_->ca_path());
  const std::string key_only = slurp(sim_->dir() + "/tls/ca.key");
  const std::string two = temp_file("two.pem", ca + slurp(sim_->dir() + "/tls/selfsigned.pem"));
  const std::string keys = temp_file("key.pem", key_only);
  const std::string garbage =
      temp_file("garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string broken =
      temp_file("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");

  khc::config::HttpClientConfig config;
  config.additional_root_certs = {two, keys};
  auto ok = khc::tls::build_tls_config(config);
  ASSERT_TRUE(ok) << ok.error().debug();
  auto logged = events->events_of("kestrali_http_client::tls");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, shared_tracing::Level::info);
  EXPECT_EQ(logged[0].fields.at("path"), two);
  EXPECT_EQ(logged[0].fields.at("count"), "2");
  EXPECT_EQ(logged[1].fields.at("count"), "0");

  config.additional_root_certs = {"/nonexistent/a.pem", two};
  auto missing = khc::tls::build_tls_config(config);
  ASSERT_FALSE(missing);
  const auto* load = std::get_if<Error::CertificateLoad>(&missing.error().value);
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->path, "/nonexistent/a.pem");
  EXPECT_EQ(missing.error().debug(),
            "CertificateLoad { path: \"/nonexistent/a.pem\", source: \"No such file or "
            "directory\" }");
  EXPECT_EQ(events->events_of("kestrali_http_client::tls").size(), 2u);  // `two` not read

  config.additional_root_certs = {garbage};
  auto bad = khc::tls::build_tls_config(config);
  ASSERT_FALSE(bad);
  const auto* tls = std::get_if<Error::TlsConfig>(&bad.error().value);
  ASSERT_NE(tls, nullptr) << bad.error().debug();
  EXPECT_EQ(tls->text.rfind("invalid certificate: ", 0), 0u);

  config.additional_root_certs = {broken};
  auto malformed = khc::tls::build_tls_config(config);
  ASSERT_FALSE(malformed);
  EXPECT_NE(std::get_if<Error::CertificateLoad>(&malformed.error().value), nullptr)
      << malformed.error().debug();
}

TEST_F(TlsTest, NoRootsForHostnameForgiveness) {
  corvane_testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", "/nonexistent/roots.pem").set("SSL_CERT_DIR", "/nonexistent");
  khc::config::HttpClientConfig config;
  config.accept_invalid_hostnames = true;
  auto r = khc::tls::build_tls_config(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "TlsConfig(\"no root trust anchors were provided\")");
  // Standard verification builds with an empty store; every handshake then fails.
  config.accept_invalid_hostnames = false;
  EXPECT_EQ(get(build(config), "good"), "unverified");
}

TEST_F(TlsTest, BadUserAgentFailsTheBuild) {
  khc::config::HttpClientConfig config;
  config.user_agent = "bad\nagent";
  auto r = khc::http::build_client(config);
  ASSERT_FALSE(r);
  EXPECT_NE(std::get_if<Error::ClientBuild>(&r.error().value), nullptr);
}
