// TLS trust and verification modes against the simulator's HTTPS listeners (test CA, another
// host's name, expired, self-signed), the root-store build and its log events.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "kestrali_http_client/http.hpp"
#include "kestrali_http_client/tls.hpp"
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

  // A self-signed CA named like the test CA ("/CN=Sim Test CA") with a key of its own: it
  // signed nothing the listeners present.
  static const std::string& decoy_ca() {
    static const std::string path = [] {
      const std::string d = sim_->dir() + "/decoy";
      std::filesystem::create_directories(d);
      const std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
          "-nodes -keyout " +
          d + "/decoy.key -out " + d + "/decoy.pem " +
          "-days 2 -subj '/CN=Sim Test CA' 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
      return d + "/decoy.pem";
    }();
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

void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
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

  // A file that never ends is refused at once, as an additional root or as the system's bundle
  // (whose failures are passed over), instead of being read until memory runs out.
  config.additional_root_certs = {"/dev/zero"};
  auto endless = khc::tls::build_tls_config(config);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().debug(),
            "CertificateLoad { path: \"/dev/zero\", source: \"not a regular file\" }");
  corvane_testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", "/dev/zero").unset("SSL_CERT_DIR");
  config.additional_root_certs = {two};
  EXPECT_TRUE(khc::tls::build_tls_config(config));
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

// The system roots as SSL_CERT_FILE and SSL_CERT_DIR name them: every regular file of a
// directory counts, whatever its name; a bundle's blocks that do not decode are skipped; a root
// that shares its subject with another (the decoy, which signed nothing) does not hide it,
// whichever comes first and whether it is a system root or an additional one.
TEST_F(TlsTest, SystemRootsFromFilesAndDirectories) {
  const std::string ca = slurp(sim_->ca_path());
  const std::string decoy = slurp(decoy_ca());
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string bundle;                  // SSL_CERT_FILE's content; empty: none
    std::vector<std::string> dir_files;  // SSL_CERT_DIR's files; empty: none
    bool link;                           // the directory's files are links to files elsewhere
    std::string additional;              // an additional root file's content; empty: none
    const char* good;
  };
  const Case cases[] = {
      {"bundle", ca, {}, false, "", "404"},
      {"bundle with a broken block first", garbage + ca, {}, false, "", "404"},
      {"decoy first in the bundle", decoy + ca, {}, false, "", "404"},
      {"decoy last in the bundle", ca + decoy, {}, false, "", "404"},
      {"decoy alone", decoy, {}, false, "", "unverified"},
      {"directory, plain name", "", {ca}, false, "", "404"},
      {"directory, links", "", {decoy, ca}, true, "", "404"},
      {"directory and bundle", decoy, {garbage, ca}, false, "", "404"},
      {"directory without the CA", "", {decoy, garbage}, false, "", "unverified"},
      {"decoy additional, CA in the system", ca, {}, false, decoy, "404"},
      {"CA additional, decoy in the system", decoy, {}, false, ca, "404"},
      {"decoy additional, CA in a directory", "", {ca}, false, decoy, "404"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = sim_->dir() + "/roots" + std::to_string(n++);
    std::filesystem::create_directories(base + "/dir");
    std::filesystem::create_directories(base + "/elsewhere");
    corvane_testing::ScopedEnv env;
    env.set("SSL_CERT_FILE", "").set("SSL_CERT_DIR", "");
    if (!c.bundle.empty()) {
      write(base + "/bundle.pem", c.bundle);
      env.set("SSL_CERT_FILE", base + "/bundle.pem");
    }
    for (std::size_t i = 0; i < c.dir_files.size(); ++i) {
      const std::string name = "cert" + std::to_string(i) + ".pem";
      if (c.link) {
        write(base + "/elsewhere/" + name, c.dir_files[i]);
        std::filesystem::create_symlink(base + "/elsewhere/" + name, base + "/dir/" + name);
        std::filesystem::create_symlink(base + "/dir/" + name, base + "/dir/link" + name);
      } else {
        write(base + "/dir/" + name, c.dir_files[i]);
      }
    }
    if (!c.dir_files.empty()) env.set("SSL_CERT_DIR", "/nonexistent:" + base + "/dir");
    khc::config::HttpClientConfig config;
    if (!c.additional.empty()) {
      write(base + "/additional.pem", c.additional);
      config.additional_root_certs = {base + "/additional.pem"};
    }
    const auto client = build(config);
    EXPECT_EQ(get(client, "good"), c.good);
    EXPECT_EQ(get(client, "selfsigned"), "unverified");
    EXPECT_EQ(get(client, "expired"), "unverified");
  }
}

// Each client reads the trust store anew: a changed root file is seen by the next client, and
// a client keeps the roots it was made with.
TEST_F(TlsTest, ChangedRootFileIsSeenByTheNextClient) {
  const std::string path = sim_->dir() + "/changing.pem";
  const std::string ca = slurp(sim_->ca_path());
  const std::string decoy = slurp(decoy_ca());
  corvane_testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", path).unset("SSL_CERT_DIR");
  struct Step {
    std::string content;
    const char* good;
  };
  // Same sizes in a row (the CA, then the CA's bytes again), a file emptied, one replaced by
  // another of the same subject.
  const Step steps[] = {{"", "unverified"},    {ca, "404"}, {ca, "404"},
                        {decoy, "unverified"}, {ca, "404"}, {"", "unverified"},
                        {decoy + ca, "404"}};
  std::vector<std::pair<khc::HttpClient, const char*>> made;
  for (const Step& step : steps) {
    write(path, step.content);
    made.emplace_back(build({}), step.good);
    for (std::size_t i = 0; i < made.size(); ++i)
      EXPECT_EQ(get(made[i].first, "good"), made[i].second) << "client " << i;
  }
}

// Clients made on several threads at once, each verifying on several threads at once through
// the one store it was made with.
TEST_F(TlsTest, ClientsMadeAndVerifyingOnSeveralThreads) {
  const std::string path = sim_->dir() + "/shared.pem";
  write(path, slurp(decoy_ca()) + slurp(sim_->ca_path()));
  corvane_testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", path).unset("SSL_CERT_DIR");
  constexpr int kThreads = 4;
  std::vector<std::string> verdicts(kThreads * kThreads);
  std::vector<std::thread> makers;
  for (int i = 0; i < kThreads; ++i) {
    makers.emplace_back([&, i] {
      const auto client = build({});
      std::vector<std::thread> callers;
      for (int j = 0; j < kThreads; ++j) {
        callers.emplace_back([&, j] {
          khc::Request r;
          r.url = "https://127.0.0.1:" + std::to_string(sim_->tls_port("good")) + "/api/none";
          auto answer = client.perform(std::move(r), {});
          verdicts[i * kThreads + j] = !answer         ? "interrupted"
                                       : answer->error ? answer->error->description
                                                       : std::to_string(answer->status);
        });
      }
      for (auto& t : callers) t.join();
    });
  }
  for (auto& t : makers) t.join();
  for (const auto& v : verdicts) EXPECT_EQ(v, "404");
}

// A subject's anchors reach the store together: a verification on another thread that finds the
// subject there asks no further, so it must find all of them, here the CA read after many
// lookalikes of its name.
TEST_F(TlsTest, AnchorsOfASubjectReachTheStoreTogether) {
  const std::string d = sim_->dir() + "/lookalikes";
  std::filesystem::create_directories(d);
  const std::string make =
      "cd " + d +
      " && for i in $(seq 40); do openssl req -x509 -newkey ec -pkeyopt "
      "ec_paramgen_curve:P-256 -nodes -keyout k$i.key -out c$i.pem -days 2 "
      "-subj '/CN=Sim Test CA' 2>/dev/null || exit 1; done; cat c*.pem > bundle.pem";
  ASSERT_EQ(std::system(make.c_str()), 0);
  write(d + "/bundle.pem", slurp(d + "/bundle.pem") + slurp(sim_->ca_path()));
  corvane_testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", d + "/bundle.pem").unset("SSL_CERT_DIR");
  FILE* f = std::fopen((sim_->dir() + "/tls/good.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_X509(f, nullptr, nullptr, nullptr),
                                                   &X509_free);
  std::fclose(f);
  ASSERT_TRUE(leaf);
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    auto store = khc::tls::build_root_store({});
    ASSERT_TRUE(store);
    std::vector<int> verdicts(kThreads, -1);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store->get(), leaf.get(), nullptr);
        start.arrive_and_wait();
        verdicts[i] = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
        X509_STORE_CTX_free(ctx);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i)
      EXPECT_EQ(verdicts[i], X509_V_OK)
          << "round " << round << ": " << X509_verify_cert_error_string(verdicts[i]);
  }
}
