// KestraliClient against the control-plane simulator over real HTTP on loopback: operations and
// their replies, envelope failures, retries, uploads, downloads, redirects and headers.
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include "kestrali_client/client.hpp"
#include "rt/runtime.hpp"
#include "shared_tracing/propagation.hpp"
#include "support/control_plane_sim.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "wire/base64.hpp"
#include "wire/uuid.hpp"

namespace kc = kestrali_client;
namespace json = boost::json;
using KE = kc::KestraliError;

namespace {

constexpr const char* kDatasetId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new corvane_testing::ControlPlaneSim();
    runtime_ = new rt::Runtime(2, "kestrali-test");
  }
  static void TearDownTestSuite() {
    delete runtime_;
    delete sim_;
  }
  void SetUp() override { sim_->control("/__sim/reset"); }
  void TearDown() override {
    if (check_violations_) {
      EXPECT_EQ(json::serialize(sim_->violations()), "[]");
    }
  }

  static kc::KestraliClient client(std::optional<kc::RetryPolicy> policy = std::nullopt,
                                   std::string base = {}, std::string key = "test-key") {
    const std::string text = base.empty() ? sim_->base() : base;
    auto c = kc::KestraliClient::with_retry_policy(boost::urls::url(*boost::urls::parse_uri(text)),
                                                   std::move(key), policy);
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  static kc::RetryPolicy small_policy(std::uint32_t retries = 5) {
    return {{0, 1'000'000}, {0, 8'000'000}, retries};
  }
  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return rt::block_on(*runtime_, std::move(task));
  }
  // A call made on the calling thread, which nothing interrupts.
  template <class T>
  static T done(std::optional<T> outcome) {
    if (!outcome) throw std::runtime_error("interrupted");
    return std::move(*outcome);
  }
  static void script(std::string_view route, json::array queue) {
    sim_->script(route, std::move(queue));
  }
  static json::object status(int code, std::string body = "", int repeat = 1) {
    return {{"status", code}, {"body", body}, {"repeat", repeat}};
  }
  // A body that is not valid UTF-8 travels base64-encoded to the simulator.
  static json::object raw(int code, std::string_view body) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
    return {{"status", code}, {"body_b64", wire::base64_encode({p, body.size()})}};
  }
  static std::size_t count(std::string_view route) {
    std::size_t n = 0;
    for (const auto& r : sim_->requests())
      if (r.at("route").as_string() == route) ++n;
    return n;
  }

  static corvane_testing::ControlPlaneSim* sim_;
  static rt::Runtime* runtime_;
  bool check_violations_ = true;
};

corvane_testing::ControlPlaneSim* ClientTest::sim_ = nullptr;
rt::Runtime* ClientTest::runtime_ = nullptr;

}  // namespace

TEST_F(ClientTest, ConstructionResolvesEndpointsAndSendsNothing) {
  auto c = client(std::nullopt, sim_->base());
  EXPECT_EQ(c.graphql_url().path(), "/api/graphql");
  EXPECT_EQ(client(std::nullopt, "http://127.0.0.1:9/api").graphql_url().path(), "/graphql");
  EXPECT_EQ(sim_->requests().size(), 0u);

  corvane_testing::ScopedEnv env;
  env.set("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "0");
  auto bad = kc::KestraliClient::with_retry_policy(*boost::urls::parse_uri(sim_->base()), "k", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Invalid http client configuration: Validation(", 0), 0u);
  env.set("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "1")
      .set("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[/nonexistent/extra.pem]");
  bad = kc::KestraliClient::with_retry_policy(*boost::urls::parse_uri(sim_->base()), "k", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().rfind(
          "Failed to build HTTP client: CertificateLoad { path: \"/nonexistent/extra.pem\"", 0),
      0u);
}

TEST_F(ClientTest, OperationsRoundTrip) {
  sim_->seed(json::parse(
      std::string(R"({"graphql":{
    "GetDataset":{"ds":{"id":")") +
      kDatasetId +
      R"(","key":"ds","name":"Data","kind":"PREFERENCE","downloadUrl":"files/d.jsonl"}},
    "GetModelConfig":{"m":{"id":")" +
      kDatasetId +
      R"(","key":"m","corvaneUrl":"corvane://m","computeConfig":{"tp":2,"maxSeqLen":4096,"kvCacheLen":8192},"externalProviderData":null}},
    "GetRecipe":{"r":{"id":")" +
      kDatasetId + R"(","key":null,"name":"R","jsonSchema":{"type":"object"},"downloadUrl":null}},
    "GetArtifact":{")" +
      kDatasetId + R"(":{"id":")" + kDatasetId + R"(","jobId":")" + kDatasetId +
      R"(","kind":"CHECKPOINT","metadata":{"a":1},"downloadUrl":"x"}},
    "GetGrader":{"g":{"id":")" +
      kDatasetId +
      R"(","key":"g","name":"G","graderType":"REMOTE","graderConfig":{"url":"u","__typename":"RemoteConfigOutput","version":"1","description":"d"}}}
  }})"));
  auto c = client();
  auto ds = run(c.get_dataset("ds", "proj"));
  ASSERT_TRUE(ds) << ds.error().to_string();
  EXPECT_EQ(ds->dataset->name, "Data");
  EXPECT_TRUE(ds->dataset->kind.is(kc::DatasetKindTag::Kind::PREFERENCE));
  auto missing = run(c.get_dataset("nope", "proj"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->dataset);

  auto model = run(c.execute_query<kc::GetModelConfig>({"m"}));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->model->compute_config->kv_cache_len, 8192);

  auto recipe = run(c.get_recipe("proj", "r"));
  ASSERT_TRUE(recipe);
  EXPECT_EQ(wire::to_json(recipe->custom_recipe->json_schema), R"({"type":"object"})");

  auto artifact = run(c.get_artifact("proj", *wire::parse_uuid(kDatasetId)));
  ASSERT_TRUE(artifact);
  EXPECT_TRUE(artifact->artifact->kind.is(kc::JobArtifactKindTag::Kind::CHECKPOINT));

  auto grader = run(c.get_grader("g", "proj"));
  ASSERT_TRUE(grader) << grader.error().to_string();
  EXPECT_EQ(std::get<2>(grader->grader.grader_config.value).url, "u");
  auto no_grader = run(c.get_grader("absent", "proj"));
  ASSERT_FALSE(no_grader);
  EXPECT_EQ(no_grader.error().to_string(),
            R"(GraphQL errors: [Error { message: "grader not found", locations: None, )"
            R"(path: Some([Key("grader")]), extensions: None }])");

  const auto job = *wire::parse_uuid(kDatasetId);
  auto update = run(c.update_job_progress(job, kc::job_event::Heartbeat{}));
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->update_job_progress.success);
  const auto log = sim_->log();
  EXPECT_EQ(json::serialize(log.at("events").at(kDatasetId).as_array()[0].at("event")),
            R"({"heartbeat":{"placeholder":null}})");

  for (const auto& r : sim_->requests()) {
    const auto& h = r.at("headers").as_object();
    EXPECT_EQ(h.at("Authorization").as_string(), "Bearer test-key");
    EXPECT_EQ(h.at("User-Agent").as_string(), "kestrali-client/0.13.1");
    EXPECT_EQ(h.at("Content-Type").as_string(), "application/json");
    EXPECT_EQ(r.at("path").as_string(), "/api/graphql");
  }
}

TEST_F(ClientTest, EnvelopeOutcomes) {
  auto c = client(small_policy());
  std::string html = "<html>";
  for (int i = 0; i < 600; ++i) html += "\xC3\xA9";  // 2-byte characters
  script("graphql",
         {status(200, R"({"data":null,"errors":[]})"), status(200, "{}"), status(200, html),
          status(204), status(400, R"({"errors":[{"message":"bad"}]})"),
          status(200, R"({"data":{"dataset":null},"errors":[{"message":"ignored"}]})"),
          raw(200, "{\"data\":{\"dataset\":{\"id\":\"" + std::string(kDatasetId) +
                       "\",\"name\":\"a\xFF\",\"kind\":\"PROMPT\",\"downloadUrl\":\"u\"}}}")});
  auto r = run(c.get_dataset("d", "p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "GraphQL errors: []");
  r = run(c.get_dataset("d", "p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "No data returned from GraphQL");
  r = run(c.get_dataset("d", "p"));
  ASSERT_FALSE(r);
  const auto* parse = r.error().get_if<KE::JsonParse>();
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->preview.size(), 6u + 494u * 2u);
  r = run(c.get_dataset("d", "p"));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().get_if<KE::JsonParse>(), nullptr);
  EXPECT_EQ(r.error().get_if<KE::JsonParse>()->preview, "");
  r = run(c.get_dataset("d", "p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            R"(HTTP status error: 400 Bad Request - {"errors":[{"message":"bad"}]})");
  r = run(c.get_dataset("d", "p"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->dataset);
  r = run(c.get_dataset("d", "p"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dataset->name, "a\xEF\xBF\xBD");
  EXPECT_EQ(count("graphql"), 7u);  // nothing retried
}

TEST_F(ClientTest, TransientStatusesAreRetried) {
  test_support::ScopedLogCapture events;
  auto c = client(small_policy(2));
  for (int code : {408, 429, 502, 503, 504, 500, 501, 404, 400}) {
    sim_->control("/__sim/reset");
    script("graphql", {status(code, "busy", 10)});
    auto r = run(c.get_dataset("d", "p"));
    ASSERT_FALSE(r);
    const bool transient = code != 500 && code != 501 && code != 404 && code != 400;
    EXPECT_EQ(count("graphql"), transient ? 3u : 1u) << code;
    EXPECT_EQ(r.error().to_string(), "HTTP status error: " + kc::status_text(code) + " - busy");
    // The same body on every attempt.
    const auto requests = sim_->requests();
    for (const auto& req : requests) EXPECT_EQ(req.at("body"), requests[0].at("body"));
  }
  EXPECT_EQ(events->events_of("kestrali_client").size(), 5u * 2u);

  sim_->control("/__sim/reset");
  script("graphql", {status(503, "", 2)});
  auto ok = run(c.update_job_progress(*wire::parse_uuid(kDatasetId), kc::job_event::Complete{}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(count("graphql"), 3u);

  // Without a policy: one attempt, no warning.
  sim_->control("/__sim/reset");
  script("graphql", {status(503, "", 5)});
  EXPECT_FALSE(run(client().get_dataset("d", "p")));
  EXPECT_EQ(count("graphql"), 1u);
  EXPECT_EQ(events->events_of("kestrali_client").size(), 5u * 2u + 2u);
}

TEST_F(ClientTest, NetworkFailures) {
  test_support::ScopedLogCapture events;
  // Nothing listens on port 9 of 127.0.0.1.
  auto refused = run(client(small_policy(1), "http://127.0.0.1:9/api/").get_dataset("d", "p"));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().get_if<KE::HttpMiddleware>(), nullptr);
  EXPECT_EQ(refused.error().retryable_summary(), "connection error");
  EXPECT_EQ(events->events_of("kestrali_client").size(), 1u);

  // The body breaks off: a read failure, not retried.
  script("graphql",
         {json::object{
             {"status", 200}, {"body", R"({"data":{"dataset":null}})"}, {"close_after", 5}}});
  auto cut = run(client(small_policy()).get_dataset("d", "p"));
  ASSERT_FALSE(cut);
  ASSERT_NE(cut.error().get_if<KE::Http>(), nullptr) << cut.error().to_string();
  EXPECT_EQ(count("graphql"), 1u);

  // Reset before answering: a send failure.
  script("graphql", {json::object{{"reset", true}}});
  auto reset = run(client().get_dataset("d", "p"));
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().get_if<KE::HttpMiddleware>(), nullptr) << reset.error().to_string();

  // A hung server meets the total time-out, which is retried.
  corvane_testing::ScopedEnv env;
  env.set("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "0.3");
  sim_->control("/__sim/reset");
  script("graphql", {json::object{{"hang", true}, {"hang_secs", 3}, {"repeat", 2}}});
  auto timed_out = run(client(small_policy(1)).get_dataset("d", "p"));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().retryable_summary(), "request timeout");
  EXPECT_EQ(count("graphql"), 2u);
  // Only the refused connection and the time-out were announced and tried again.
  const auto warnings = events->events_of("kestrali_client");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].fields.at("error_kind"), "connection error");
  EXPECT_EQ(warnings[1].fields.at("error_kind"), "request timeout");
}

TEST_F(ClientTest, ChunkedUpload) {
  auto c = client(small_policy());
  auto session = done(c.init_chunked_upload_blocking("text/csv", std::nullopt, 3, {}));
  ASSERT_TRUE(session) << session.error().to_string();
  std::string all;
  for (std::uint64_t part = 1; part <= 3; ++part) {
    auto bytes = std::make_shared<const std::string>(std::string(70'000 + part, char('a' + part)));
    all += *bytes;
    if (part == 2) script("upload_part", {status(503, "", 2)});
    auto r = done(c.upload_part_blocking(*session, part, bytes, {}));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  const auto log = sim_->log();
  const auto& s = log.at("sessions").at(*session).as_object();
  EXPECT_EQ(json::serialize(s.at("init")),
            R"({"content_type":"text/csv","metadata":null,"total_parts_count":3})");
  EXPECT_EQ(s.at("size").as_int64(), static_cast<std::int64_t>(all.size()));
  std::size_t parts = 0;
  for (const auto& r : log.at("requests").as_array()) {
    if (r.at("route").as_string() != "upload_part") continue;
    ++parts;
    EXPECT_EQ(r.at("headers").at("Content-Type").as_string(), "application/octet-stream");
    EXPECT_EQ(r.at("path").as_string(), "/api/v1/upload/part");
  }
  EXPECT_EQ(parts, 5u);
  EXPECT_EQ(log.at("requests").as_array()[0].at("path").as_string(), "/api/v1/upload/init");

  ASSERT_TRUE(run(c.abort_chunked_upload("a b&c")));
  auto requests = sim_->requests();
  EXPECT_EQ(requests.back().at("method").as_string(), "DELETE");
  EXPECT_EQ(requests.back().at("path").as_string(), "/api/v1/upload/abort");
  EXPECT_EQ(requests.back().at("body").as_string(), R"({"session_id":"a b&c"})");

  script("upload_part", {status(404, "gone")});
  auto r = done(c.upload_part_blocking("a b&c", 3, std::make_shared<const std::string>("x"), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to upload part 3: 404 Not Found - gone");
  EXPECT_EQ(sim_->requests().back().at("query").as_string(), "session_id=a+b%26c&part_number=3");

  // Any answer to an abort is done; an init answer without a session id is not retried.
  script("upload_abort", {status(500)});
  EXPECT_TRUE(run(c.abort_chunked_upload("s")));
  sim_->control("/__sim/reset");
  script("upload_init", {status(200, R"({"id":"x"})", 3)});
  auto no_session = done(c.init_chunked_upload_blocking("a/b", std::nullopt, 1, {}));
  ASSERT_FALSE(no_session);
  ASSERT_NE(no_session.error().get_if<KE::Http>(), nullptr);
  EXPECT_EQ(count("upload_init"), 1u);
  script("upload_init", {status(429, "slow down", 1)});
  sim_->control("/__sim/reset");
  script("upload_init", {status(429, "slow down", 10)});
  auto busy = done(client(small_policy(1)).init_chunked_upload_blocking("a/b", {}, 1, {}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(),
            "Failed to initialize chunked upload: 429 Too Many Requests - slow down");
  EXPECT_EQ(count("upload_init"), 2u);
}

// A part body read as it is sent: a byte pattern of a given size, unreadable from `fail_at`.
class PatternSource final : public kestrali_http_client::BodySource {
 public:
  PatternSource(std::uint64_t size, std::uint64_t fail_at) : size_(size), fail_at_(fail_at) {}
  static std::string bytes(std::uint64_t size) {
    std::string s(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
  }
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, char* out, std::size_t n) override {
    if (offset == 0) ++starts;
    if (offset + n > fail_at_) return false;
    const std::string all = bytes(offset + n);
    std::copy(all.begin() + static_cast<std::ptrdiff_t>(offset), all.end(), out);
    return true;
  }
  int starts = 0;  // how often the body was read from its beginning

 private:
  std::uint64_t size_;
  std::uint64_t fail_at_;
};

std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST_F(ClientTest, PartReadFromASourceAsItIsSent) {
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 5;  // more than one send buffer
  struct Case {
    const char* name;
    json::array script;
    int starts;  // reads from the beginning: one per request that carried the body
  };
  const Case cases[] = {
      {"plain", {}, 1},
      {"retried after a 503", {status(503)}, 2},
      {"redirected with 307, body sent again", {json::object{{"redirect", {{"status", 307}}}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->control("/__sim/reset");
    auto client_ = client(small_policy());
    auto session = done(client_.init_chunked_upload_blocking("a/b", std::nullopt, 1, {}));
    ASSERT_TRUE(session) << session.error().to_string();
    if (!c.script.empty()) script("upload_part", c.script);
    auto source = std::make_shared<PatternSource>(kSize, kSize);
    auto sent = done(client_.upload_part_blocking(*session, 1, source, {}));
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(source->starts, c.starts);
    const auto log = sim_->log();
    const auto& s = log.at("sessions").at(*session).as_object();
    EXPECT_EQ(s.at("size").as_int64(), static_cast<std::int64_t>(kSize));
    EXPECT_EQ(s.at("sha256").as_string(), sha256_hex(PatternSource::bytes(kSize)));
  }

  // A body that cannot be read fails the request at once: not retried, never complete.
  sim_->control("/__sim/reset");
  auto source = std::make_shared<PatternSource>(kSize, kSize / 2);
  auto failed = done(client(small_policy()).upload_part_blocking("s", 1, source, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "HTTP middleware error: error sending request: the request body could not be read");
  EXPECT_EQ(source->starts, 1);
  EXPECT_EQ(count("upload_part"), 0u);
}

TEST_F(ClientTest, Downloads) {
  sim_->seed(json::parse(R"({"files":{
    "/api/files/data.csv":{"text":"a,b\n1,2\n"},
    "/root.bin":{"text":"root"},
    "/api/big.bin":{"generate":{"size":5000000,"seed":7},"chunked":true},
    "/api/empty":{"text":""}}})"));
  auto c = client(small_policy());
  const std::filesystem::path dir = sim_->dir();
  ASSERT_TRUE(done(c.download_file_to_path_blocking("files/data.csv", dir / "a.csv", {})));
  EXPECT_EQ(read_file(dir / "a.csv"), "a,b\n1,2\n");
  ASSERT_TRUE(done(c.download_file_to_path_blocking("/root.bin", dir / "r", {})));
  EXPECT_EQ(read_file(dir / "r"), "root");
  ASSERT_TRUE(done(c.download_file_to_path_blocking(
      "http://127.0.0.1:" + std::to_string(sim_->port()) + "/api/files/data.csv?sig=1", dir / "q",
      {})));
  EXPECT_EQ(sim_->requests().back().at("query").as_string(), "sig=1");
  ASSERT_TRUE(done(c.download_file_to_path_blocking(
      "HTTP://127.0.0.1:" + std::to_string(sim_->port()) + "/root.bin", dir / "caps", {})));
  EXPECT_EQ(read_file(dir / "caps"), "root");

  write_file(dir / "empty", "old content");
  ASSERT_TRUE(done(c.download_file_to_path_blocking("empty", dir / "empty", {})));
  EXPECT_EQ(read_file(dir / "empty"), "");

  ASSERT_TRUE(done(c.download_file_to_path_blocking("big.bin", dir / "big", {})));
  EXPECT_EQ(std::filesystem::file_size(dir / "big"), 5'000'000u);

  write_file(dir / "keep", "untouched");
  auto missing = done(c.download_file_to_path_blocking("nope", dir / "keep", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "HTTP status error: 404 Not Found - no such file");
  EXPECT_EQ(read_file(dir / "keep"), "untouched");
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
  EXPECT_FALSE(done(c.download_file_to_path_blocking("nope", dir / "never", {})));
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));

  auto io = done(c.download_file_to_path_blocking("files/data.csv", dir / "no-such-dir" / "x", {}));
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().to_string().rfind("IO error: ", 0), 0u);
  auto bad_url = done(c.download_file_to_path_blocking("http://[::1", dir / "x", {}));
  ASSERT_FALSE(bad_url);
  EXPECT_NE(bad_url.error().get_if<KE::UrlParse>(), nullptr);

  for (const auto& r : sim_->requests()) {
    EXPECT_EQ(r.at("method").as_string(), "GET");
    EXPECT_EQ(r.at("headers").at("Authorization").as_string(), "Bearer test-key");
  }
}

TEST_F(ClientTest, DownloadTimeoutsRestartTheFile) {
  corvane_testing::ScopedEnv env;
  env.set("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "0.4");
  const std::string body(10'000, 'z');
  script("download", {json::object{{"status", 200},
                                   {"body", body},
                                   {"pause_after", 4000},
                                   {"pause_ms", 3000},
                                   {"repeat", 2}}});
  const std::filesystem::path dir = std::filesystem::path(sim_->dir()) / "timeouts";
  std::filesystem::create_directories(dir);
  const auto dest = dir / "partial";
  write_file(dest, "before");
  auto r = done(client(small_policy(1)).download_file_to_path_blocking("slow", dest, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().retryable_summary(), "request timeout");
  EXPECT_EQ(count("download"), 2u);
  // Neither attempt's part of the body reached the destination, nor stayed beside it.
  EXPECT_EQ(read_file(dest), "before");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(ClientTest, DownloadsReplaceTheDestinationOnlyWhenComplete) {
  const std::filesystem::path dir = std::filesystem::path(sim_->dir()) / "replace";
  std::filesystem::create_directories(dir);
  const auto dest = dir / "file";
  const std::string body(100'000, 'q');
  auto c = client();
  struct Case {
    const char* name;
    json::object behaviour;
  };
  const Case cases[] = {
      {"status", {{"status", 500}, {"body", "no"}}},
      {"cut short", {{"status", 200}, {"body", body}, {"close_after", 50'000}}},
      {"reset", {{"reset", true}}},
  };
  for (const auto& k : cases) {
    write_file(dest, "old");
    script("download", {k.behaviour});
    EXPECT_FALSE(done(c.download_file_to_path_blocking("x", dest, {}))) << k.name;
    EXPECT_EQ(read_file(dest), "old") << k.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << k.name;
  }
  sim_->seed(json::parse(R"({"files":{"/api/x":{"text":"new"}}})"));
  ASSERT_TRUE(done(c.download_file_to_path_blocking("x", dest, {})));
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  auto io = done(c.download_file_to_path_blocking("x", dir / "no-such-dir" / "y", {}));
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().to_string(), "IO error: No such file or directory (os error 2)");
}

TEST_F(ClientTest, DownloadAddressesAsABrowserTakesThem) {
  sim_->seed(json::parse(R"({"files":{
    "/api/files/a%20b%C3%A9.txt":{"text":"spaced"},
    "/other/x":{"text":"alt"}}})"));
  auto c = client();
  const std::filesystem::path dir = sim_->dir();
  ASSERT_TRUE(done(c.download_file_to_path_blocking(" files/a b\xc3\xa9.txt\n", dir / "s", {})));
  EXPECT_EQ(read_file(dir / "s"), "spaced");
  const std::string absolute =
      "http://127.0.0.1:" + std::to_string(sim_->port()) + "/api/files/a b\xc3\xa9.txt";
  ASSERT_TRUE(done(c.download_file_to_path_blocking(absolute, dir / "t", {})));
  EXPECT_EQ(read_file(dir / "t"), "spaced");

  // Another origin (host, or only the port) never sees the bearer token.
  ASSERT_TRUE(done(c.download_file_to_path_blocking(
      "http://127.0.0.2:" + std::to_string(sim_->alt_port()) + "/other/x", dir / "u", {})));
  EXPECT_EQ(read_file(dir / "u"), "alt");
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].at("headers").at("Authorization").as_string(), "Bearer test-key");
  EXPECT_EQ(requests[1].at("headers").at("Authorization").as_string(), "Bearer test-key");
  EXPECT_EQ(requests[2].at("listener").as_string(), "alt");
  EXPECT_FALSE(requests[2].at("headers").as_object().contains("Authorization"));
}

TEST_F(ClientTest, ControlCharactersInHeaderValuesSendNothing) {
  const std::string keys[] = {"sekrit\r\nX-Injected: 1", "sekrit\n", std::string("sek\0rit", 7),
                              "sekrit\x01", "sek\x7frit"};
  for (const auto& key : keys) {
    auto c = client(small_policy(), {}, key);
    auto r = run(c.update_job_progress(*wire::parse_uuid(kDatasetId), kc::job_event::Complete{}));
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find("API token"), std::string::npos) << text;
    EXPECT_EQ(text.find("sek"), std::string::npos) << text;
    EXPECT_FALSE(r.error().is_retryable());
    auto d = done(
        c.download_file_to_path_blocking("x", std::filesystem::path(sim_->dir()) / "never", {}));
    ASSERT_FALSE(d);
  }
  EXPECT_EQ(sim_->requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sim_->dir()) / "never"));
}

// A connection that breaks once the request has gone out may have delivered it: the call ends
// after that one attempt, on a pooled connection as on a new one, for a mutation as for a part.
TEST_F(ClientTest, AFailureAfterTheRequestWentOutIsNotRetried) {
  const auto job = *wire::parse_uuid(kDatasetId);
  const auto part = std::make_shared<const std::string>("part bytes");
  struct Case {
    const char* name;
    const char* route;
    json::object behaviour;
    bool reused;
  };
  const Case cases[] = {
      {"progress, reset, reused", "graphql", {{"reset", true}}, true},
      {"progress, closed, reused", "graphql", {{"close", true}}, true},
      {"progress, reset, new", "graphql", {{"reset", true}}, false},
      {"progress, closed, new", "graphql", {{"close", true}}, false},
      {"part, reset, reused", "upload_part", {{"reset", true}}, true},
      {"part, closed, reused", "upload_part", {{"close", true}}, true},
      {"part, closed, new", "upload_part", {{"close", true}}, false},
      // The service goes down as it closes: a resend could not even connect.
      {"progress, service down 0.4 s, reused", "graphql", {{"down_ms", 400}}, true},
      {"part, service down 0.4 s, reused", "upload_part", {{"down_ms", 400}}, true},
  };
  for (const auto& k : cases) {
    sim_->wait_listening();
    sim_->control("/__sim/reset");
    test_support::ScopedLogCapture events;
    auto c = client(small_policy());
    if (k.reused) {
      ASSERT_TRUE(run(c.update_job_progress(job, kc::job_event::MarkRunning{})));
    }
    const std::size_t before = count(k.route);
    script(k.route, {k.behaviour});
    // The error of the one call the case makes.
    auto failure = [&]() -> std::optional<kc::KestraliError> {
      if (std::string_view(k.route) == "upload_part") {
        auto r = done(c.upload_part_blocking("s-1", 1, part, {}));
        if (!r) return std::move(r).error();
      } else {
        auto r = done(c.update_job_progress_blocking(job, kc::job_event::Complete{}, {}));
        if (!r) return std::move(r).error();
      }
      return std::nullopt;
    }();
    ASSERT_TRUE(failure) << k.name;
    EXPECT_FALSE(failure->is_retryable()) << k.name;
    EXPECT_EQ(failure->retryable_summary(), "network error") << k.name;
    EXPECT_EQ(count(k.route), before + 1) << k.name;
    EXPECT_TRUE(events->events_of("kestrali_client").empty()) << k.name;
  }

  // The abort is never retried: one request, whatever happens to it.
  sim_->wait_listening();
  sim_->control("/__sim/reset");
  test_support::ScopedLogCapture events;
  auto c = client(small_policy());
  ASSERT_TRUE(run(c.update_job_progress(job, kc::job_event::MarkRunning{})));
  script("upload_abort", {json::object{{"reset", true}}});
  (void)run(c.abort_chunked_upload("s-1"));
  EXPECT_EQ(count("upload_abort"), 1u);
  EXPECT_TRUE(events->events_of("kestrali_client").empty());
}

// Over HTTP/2 the service can say a request was not processed: a stream refused, or one above
// a GOAWAY's last stream id. Such a request is sent again at once, not after the policy's
// back-off; one that may have been processed (the connection gone without GOAWAY, or a GOAWAY
// that covers its stream) is not.
TEST_F(ClientTest, OverHttp2OnlyARequestTheServiceDidNotProcessIsSentAgain) {
  corvane_testing::ControlPlaneSim h2sim(corvane_testing::ControlPlaneSim::Options{.tls = true});
  corvane_testing::ScopedEnv env;
  env.set("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[" + h2sim.ca_path() + "]");
  const std::string base = "https://127.0.0.1:" + std::to_string(h2sim.port_of("h2")) + "/api/";
  const auto job = *wire::parse_uuid(kDatasetId);
  const auto part = std::make_shared<const std::string>(300'000, 'p');
  struct Case {
    const char* name;
    const char* route;
    json::object behaviour;
    bool reused;
    bool sent_again;
  };
  const Case cases[] = {
      {"progress, refused, reused", "graphql", {{"refuse_stream", true}}, true, true},
      {"progress, refused, new", "graphql", {{"refuse_stream", true}}, false, true},
      {"progress, goaway below, reused", "graphql", {{"goaway", "below"}}, true, true},
      {"progress, goaway below, new", "graphql", {{"goaway", "below"}}, false, true},
      {"progress, goaway at, reused", "graphql", {{"goaway", "at"}}, true, false},
      {"progress, closed, reused", "graphql", {{"close", true}}, true, false},
      {"progress, reset, reused", "graphql", {{"reset", true}}, true, false},
      {"progress, stream cancelled, reused", "graphql", {{"cancel_stream", true}}, true, false},
      {"progress, closed, new", "graphql", {{"close", true}}, false, false},
      {"part, refused, reused", "upload_part", {{"refuse_stream", true}}, true, true},
      {"part, goaway below, reused", "upload_part", {{"goaway", "below"}}, true, true},
      {"part, goaway at, reused", "upload_part", {{"goaway", "at"}}, true, false},
      {"part, closed, reused", "upload_part", {{"close", true}}, true, false},
      {"part, reset, reused", "upload_part", {{"reset", true}}, true, false},
  };
  for (const auto& k : cases) {
    h2sim.control("/__sim/reset");
    test_support::ScopedLogCapture events;
    auto c = client(small_policy(), base);
    const bool is_part = std::string_view(k.route) == "upload_part";
    std::string session;
    if (is_part) {  // every part goes out on the connection its session's opening used
      auto opened = done(c.init_chunked_upload_blocking("a/b", std::nullopt, 1, {}));
      ASSERT_TRUE(opened) << k.name;
      session = *opened;
    } else if (k.reused) {
      ASSERT_TRUE(run(c.update_job_progress(job, kc::job_event::MarkRunning{}))) << k.name;
    }
    h2sim.script(k.route, {k.behaviour});
    std::optional<kc::KestraliError> failure;
    if (is_part) {
      auto r = done(c.upload_part_blocking(session, 1, part, {}));
      if (!r) failure = std::move(r).error();
    } else {
      auto r = done(c.update_job_progress_blocking(job, kc::job_event::Complete{}, {}));
      if (!r) failure = std::move(r).error();
    }
    // What reached the service: the request itself, and whether the service processed it.
    std::size_t arrived = 0, processed = 0;
    for (const auto& r : h2sim.requests()) {
      if (r.at("route").as_string() != k.route) continue;
      if (r.at("body").as_string().find("markRunning") != std::string::npos) continue;
      ++arrived;
      if (!r.as_object().contains("unprocessed")) ++processed;
    }
    const auto warnings = events->events_of("kestrali_client");
    if (k.sent_again) {
      EXPECT_FALSE(failure) << k.name << ": " << failure->to_string();
      EXPECT_EQ(arrived, 2u) << k.name;
      EXPECT_EQ(processed, 1u) << k.name;
      EXPECT_TRUE(warnings.empty()) << k.name;
    } else {
      EXPECT_TRUE(failure) << k.name;
      EXPECT_EQ(failure ? failure->retryable_summary() : "success", "network error") << k.name;
      EXPECT_FALSE(failure && failure->is_retryable()) << k.name;
      EXPECT_EQ(arrived, 1u) << k.name;
      EXPECT_TRUE(warnings.empty()) << k.name;
    }
  }
  EXPECT_EQ(json::serialize(h2sim.violations()), "[]");
}

namespace {

// The control-plane simulator with its HTTP/2 listener, trusted by the clients made meanwhile.
struct H2Service {
  corvane_testing::ControlPlaneSim sim{corvane_testing::ControlPlaneSim::Options{.tls = true}};
  corvane_testing::ScopedEnv env;
  H2Service() { env.set("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[" + sim.ca_path() + "]"); }
  std::string base(const std::string& listener = "h2") const {
    return "https://127.0.0.1:" + std::to_string(sim.port_of(listener)) + "/api/";
  }
  // The job-progress mutations that reached the service, by job id, in arrival order.
  std::map<std::string, std::vector<json::object>> mutations() {
    std::map<std::string, std::vector<json::object>> out;
    for (const auto& r : sim.requests()) {
      if (r.at("route").as_string() != "graphql") continue;
      const auto body = json::parse(r.at("body").as_string());
      out[std::string(body.at("variables").at("jobId").as_string())].push_back(r.as_object());
    }
    return out;
  }
  std::size_t events(const std::string& job) {
    const auto log = sim.log();
    const auto& events = log.at("events").as_object();
    return events.contains(job) ? events.at(job).as_array().size() : 0;
  }
};

std::optional<KE> failure_of(std::optional<kc::KResult<kc::update_job_progress::ResponseData>> r) {
  if (!r) throw std::runtime_error("interrupted");
  if (*r) return std::nullopt;
  return std::move(*r).error();
}

}  // namespace

// Two mutations in flight together on one HTTP/2 connection, which the service ends with both
// streams cancelled, GOAWAY and TLS close_notify at once. Each request learns what the GOAWAY
// said of its own stream: a stream at or below its last stream id may have been processed and is
// not sent again, one above it is. Both ways of waiting share the pool: a thread each, and an
// awaited call (as the heartbeat's) beside a blocking one. Timing varies, hence the rounds.
TEST_F(ClientTest, OverHttp2AGoawayJudgesEveryStreamOfItsConnection) {
  H2Service h2;
  const std::string jobs[] = {"11111111-2222-3333-4444-555555555555",
                              "22222222-3333-4444-5555-666666666666"};
  struct Case {
    const char* name;
    bool awaited_first;  // the first call awaited on the runtime, the second blocking
    const char* goaway;  // the GOAWAY's last stream id: the "highest" or the "lowest" of the two
  };
  const Case cases[] = {
      {"two threads, both processed", false, "highest"},
      {"two threads, the lower processed", false, "lowest"},
      {"awaited beside blocking, both processed", true, "highest"},
      {"awaited beside blocking, the lower processed", true, "lowest"},
  };
  for (const auto& k : cases) {
    for (int round = 0; round < 3; ++round) {
      const std::string name = std::string(k.name) + ", round " + std::to_string(round);
      h2.sim.control("/__sim/reset");
      test_support::ScopedLogCapture events;
      auto c = client(small_policy(), h2.base());
      ASSERT_TRUE(done(c.update_job_progress_blocking(*wire::parse_uuid(kDatasetId),
                                                      kc::job_event::MarkRunning{}, {})));
      h2.sim.script("graphql", {json::object{{"gather", 2}, {"goaway", k.goaway}, {"repeat", 2}}});
      std::optional<KE> failures[2];
      const auto call = [&](int i) {
        const auto job = *wire::parse_uuid(jobs[i]);
        if (k.awaited_first && i == 0) {
          auto r = run(c.update_job_progress(job, kc::job_event::Complete{}));
          if (!r) failures[i] = std::move(r).error();
        } else {
          failures[i] =
              failure_of(c.update_job_progress_blocking(job, kc::job_event::Complete{}, {}));
        }
      };
      std::thread first(call, 0);
      if (k.awaited_first) {  // the second goes out once the first is on the connection
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (h2.mutations()[jobs[0]].empty() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::thread second(call, 1);
      first.join();
      second.join();

      auto sent = h2.mutations();
      ASSERT_FALSE(sent[jobs[0]].empty() || sent[jobs[1]].empty()) << name;
      const int lower = sent[jobs[0]].front().at("stream").as_int64() <
                                sent[jobs[1]].front().at("stream").as_int64()
                            ? 0
                            : 1;
      const std::size_t warnings = events->events_of("kestrali_client").size();
      for (int i = 0; i < 2; ++i) {
        const bool processed = std::string_view(k.goaway) == "highest" || i == lower;
        const auto& arrived = sent[jobs[i]];
        EXPECT_EQ(h2.events(jobs[i]), 1u) << name << ", job " << i;
        if (processed) {
          EXPECT_EQ(arrived.size(), 1u) << name << ", job " << i;
          ASSERT_TRUE(failures[i]) << name << ", job " << i;
          EXPECT_FALSE(failures[i]->is_retryable()) << name << ", job " << i;
        } else {
          ASSERT_EQ(arrived.size(), 2u) << name << ", job " << i;
          EXPECT_TRUE(arrived[0].contains("unprocessed")) << name << ", job " << i;
          EXPECT_FALSE(arrived[1].contains("unprocessed")) << name << ", job " << i;
          EXPECT_FALSE(failures[i]) << name << ", job " << i << ": " << failures[i]->to_string();
        }
      }
      EXPECT_EQ(warnings, 0u) << name;  // the one above the GOAWAY went again at once
      EXPECT_EQ(json::serialize(h2.sim.violations()), "[]") << name;
    }
  }
}

// A request that went out on a new connection, was processed and then lost its connection must
// not pass for refused because an earlier request of the same client was refused.
TEST_F(ClientTest, OverHttp2ARefusalIsNotCarriedToALaterRequest) {
  H2Service h2;
  const auto job = *wire::parse_uuid(kDatasetId);
  test_support::ScopedLogCapture events;
  auto c = client(small_policy(), h2.base());
  ASSERT_TRUE(done(c.update_job_progress_blocking(job, kc::job_event::MarkRunning{}, {})));
  // Refused on the pooled connection, then sent again on a new one, which the service ends
  // after answering; the next request goes out on a third connection, which is reset once the
  // client waits for the answer.
  h2.sim.script("graphql",
                {json::object{{"refuse_stream", true}}, json::object{{"goaway", "after"}},
                 json::object{{"reset", true}, {"delay_ms", 100}}});
  ASSERT_FALSE(failure_of(
      c.update_job_progress_blocking(job, kc::job_event::ReportError{"refused first"}, {})));
  const auto lost = failure_of(c.update_job_progress_blocking(job, kc::job_event::Complete{}, {}));
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->is_retryable()) << lost->to_string();
  std::size_t completes = 0;
  for (const auto& r : h2.sim.requests())
    if (r.at("body").as_string().find("\"complete\"") != std::string::npos) ++completes;
  EXPECT_EQ(completes, 1u);
  EXPECT_TRUE(events->events_of("kestrali_client").empty());  // the refused one went at once
  EXPECT_EQ(json::serialize(h2.sim.violations()), "[]");
}

// Once the service answered a request (with a redirect), whatever happens to the redirect's
// follow-up, the request is not sent again: over HTTP/2 the follow-up's stream refused, over
// HTTP/1.1 its target refusing the connection.
TEST_F(ClientTest, ARedirectedRequestIsNotSentAgain) {
  H2Service h2;
  // A port that refuses connections: bound, never listening.
  const int closed_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(closed_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/x";
  struct Case {
    const char* name;
    const char* listener;
    json::object redirect;
    json::array follow_up;  // the script of the follow-up's route
  };
  const Case cases[] = {
      {"HTTP/2, follow-up refused",
       "h2",
       {{"status", 303}, {"path", "/api/v1/elsewhere"}},
       {json::object{{"refuse_stream", true}}}},
      {"HTTP/1.1, follow-up's target refuses connections",
       "tls_good",
       {{"status", 303}, {"to", "absolute"}, {"location", nowhere}},
       {}},
  };
  const auto job = *wire::parse_uuid(kDatasetId);
  for (const auto& k : cases) {
    h2.sim.control("/__sim/reset");
    test_support::ScopedLogCapture events;
    auto c = client(small_policy(), h2.base(k.listener));
    ASSERT_TRUE(done(c.update_job_progress_blocking(job, kc::job_event::MarkRunning{}, {})));
    h2.sim.script("graphql", {json::object{{"redirect", k.redirect}}});
    if (!k.follow_up.empty()) h2.sim.script("download", k.follow_up);
    const auto failure =
        failure_of(c.update_job_progress_blocking(job, kc::job_event::Complete{}, {}));
    EXPECT_TRUE(failure) << k.name;
    EXPECT_FALSE(failure && failure->is_retryable()) << k.name << ": " << failure->to_string();
    std::size_t posts = 0;
    for (const auto& r : h2.sim.requests())
      if (r.at("method").as_string() == "POST") ++posts;
    EXPECT_EQ(posts, 2u) << k.name;  // mark_running, then the redirected one
    EXPECT_TRUE(events->events_of("kestrali_client").empty()) << k.name;
  }
  ::close(closed_fd);
  EXPECT_EQ(json::serialize(h2.sim.violations()), "[]");
}

// A redirected request's transfer still reads its connection after the redirect's headers (the
// rest of that answer). Another mutation that joins the connection meanwhile is processed, its
// stream cancelled, GOAWAY naming it, close_notify: whichever of the two reads that, the
// mutation is not alone on the connection and is not sent again. Which transfer reads the
// connection varies, hence the rounds.
TEST_F(ClientTest, OverHttp2ATransferReadingARedirectsAnswerSharesItsConnection) {
  H2Service h2;
  h2.env.set("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "1");  // the redirected one may wait in vain
  const std::string redirected = "11111111-2222-3333-4444-555555555555";
  const std::string job = "22222222-3333-4444-5555-666666666666";
  for (int round = 0; round < 12; ++round) {
    h2.sim.control("/__sim/reset");
    test_support::ScopedLogCapture events;
    auto c = client(small_policy(), h2.base());
    ASSERT_TRUE(done(c.update_job_progress_blocking(*wire::parse_uuid(kDatasetId),
                                                    kc::job_event::MarkRunning{}, {})));
    h2.sim.script("graphql",
                  {json::object{{"redirect", json::object{{"status", 303}, {"path", "/api/x"}}},
                                {"open", true}},
                   json::object{{"gather", 1}}});
    std::thread first([&] {
      (void)c.update_job_progress_blocking(*wire::parse_uuid(redirected), kc::job_event::Complete{},
                                           {});
    });
    // The second joins the connection once the first's redirect arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h2.mutations()[redirected].empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto failure = failure_of(
        c.update_job_progress_blocking(*wire::parse_uuid(job), kc::job_event::Complete{}, {}));
    first.join();
    const std::string name = "round " + std::to_string(round);
    EXPECT_EQ(h2.mutations()[job].size(), 1u) << name;
    EXPECT_EQ(h2.events(job), 1u) << name;
    ASSERT_TRUE(failure) << name;
    EXPECT_FALSE(failure->is_retryable()) << name << ": " << failure->to_string();
  }
}

// Services close kept-alive connections once idle (a server's or load balancer's idle time-out).
// A call made after that never meets the closed connection: every call succeeds at once, each
// request reaches the service once, none is retried by the policy. Over HTTPS/1.1 the service's
// close shows as a TLS close_notify, which a peek for a byte would take for life. Calls awaited on
// the runtime and made on the calling thread, a body read from a source, and a redirect whose next
// hop finds its host's pooled connection closed too.
TEST_F(ClientTest, AConnectionTheServiceClosedWhileIdleIsNotUsed) {
  H2Service h2;
  struct Case {
    const char* name;
    corvane_testing::ControlPlaneSim* sim;
    std::string base;   // the service's API root
    std::string other;  // where its downloads are redirected: another pooled connection
    const char* how;    // how the service closes (on h2: GOAWAY, close_notify, FIN)
  };
  const std::string plain = sim_->base();
  const std::string alt = "http://127.0.0.2:" + std::to_string(sim_->port_of("alt")) + "/api/";
  const std::string tls = h2.base("tls_good");
  const std::string tls_plain = h2.sim.base();
  const Case cases[] = {
      {"HTTPS/1.1, close_notify and FIN", &h2.sim, tls, tls_plain, "notify"},
      {"HTTPS/1.1, FIN", &h2.sim, tls, tls_plain, "fin"},
      {"HTTPS/1.1, reset", &h2.sim, tls, tls_plain, "reset"},
      {"HTTP/1.1, FIN", sim_, plain, alt, "fin"},
      {"HTTP/1.1, reset", sim_, plain, alt, "reset"},
      {"HTTP/2, GOAWAY and close_notify", &h2.sim, h2.base(), tls, "notify"},
  };
  constexpr std::uint64_t kPart = 300'000;
  const std::filesystem::path dir = sim_->dir();
  const auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto& sim = *k.sim;
    sim.control("/__sim/reset");
    sim.seed(json::parse(R"({"files":{"/api/files/f":{"text":"moved"}}})"));
    const json::object closing{{"idle_close", k.how}, {"idle_ms", 30}, {"repeat", 100}};
    for (const char* route : {"graphql", "upload_init", "upload_part", "download"})
      sim.script(route, {closing});
    test_support::ScopedLogCapture events;
    auto c = client(small_policy(), k.base);
    const auto job = *wire::parse_uuid(kDatasetId);
    ASSERT_TRUE(done(c.update_job_progress_blocking(job, kc::job_event::MarkRunning{}, {})));
    idle();
    auto awaited = run(c.update_job_progress(job, kc::job_event::ReportError{"awaited"}));
    ASSERT_TRUE(awaited) << awaited.error().to_string();
    idle();
    auto blocking =
        done(c.update_job_progress_blocking(job, kc::job_event::ReportError{"blocking"}, {}));
    ASSERT_TRUE(blocking) << blocking.error().to_string();
    idle();
    auto session = done(c.init_chunked_upload_blocking("a/b", std::nullopt, 1, {}));
    ASSERT_TRUE(session) << session.error().to_string();
    idle();
    auto source = std::make_shared<PatternSource>(kPart, kPart);
    auto part = done(c.upload_part_blocking(*session, 1, source, {}));
    ASSERT_TRUE(part) << part.error().to_string();
    // The redirect's target has a pooled connection of its own, closed by the time the redirect
    // sends the next hop there.
    ASSERT_TRUE(done(c.download_file_to_path_blocking(k.other + "files/f", dir / "direct", {})));
    sim.script(
        std::string(k.base == tls     ? "tls_good"
                    : k.base == plain ? "main"
                                      : "h2") +
            ":download",
        {json::object{{"redirect",
                       {{"status", 303}, {"to", "absolute"}, {"location", k.other + "files/f"}}}}});
    idle();
    auto redirected = done(c.download_file_to_path_blocking("start", dir / "redirected", {}));
    ASSERT_TRUE(redirected) << redirected.error().to_string();
    EXPECT_EQ(read_file(dir / "redirected"), "moved");

    std::size_t mutations = 0, parts = 0, downloads = 0;
    for (const auto& r : sim.requests()) {
      const auto route = r.at("route").as_string();
      mutations += route == "graphql";
      parts += route == "upload_part";
      downloads += route == "download";
    }
    EXPECT_EQ(mutations, 3u);
    EXPECT_EQ(parts, 1u);
    EXPECT_EQ(downloads, 3u);
    const auto log = sim.log();
    EXPECT_EQ(log.at("events").at(kDatasetId).as_array().size(), 3u);
    const auto& uploaded = log.at("sessions").at(*session).as_object();
    EXPECT_EQ(uploaded.at("sha256").as_string(), sha256_hex(PatternSource::bytes(kPart)));
    EXPECT_EQ(source->starts, 1);
    EXPECT_TRUE(events->events_of("kestrali_client").empty());
    // The direct download and the redirect's next hop go to another port: no token sent there.
    for (const auto& v : sim.violations())
      if (!v.as_string().ends_with("Authorization is None")) ADD_FAILURE() << v;
  }
}

// A burst of concurrent calls leaves many kept-alive connections in the pool (more while another
// call is in flight), and the service closes them all once idle. The next call still succeeds with
// no retry left to the policy, and reaches the service once, awaited or made on the calling thread.
TEST_F(ClientTest, ManyConnectionsTheServiceClosedAtOnceAreNotUsed) {
  H2Service h2;
  const std::filesystem::path dir = sim_->dir();
  for (const bool awaited : {true, false}) {
    SCOPED_TRACE(awaited ? "awaited" : "on the calling thread");
    h2.sim.control("/__sim/reset");
    h2.sim.seed(json::parse(R"({"files":{"/api/files/f":{"text":"kept"}}})"));
    h2.sim.script("download", {json::object{{"delay_ms", 3000}}});
    h2.sim.script(
        "graphql",
        {json::object{
            {"idle_close", "notify"}, {"idle_ms", 30}, {"delay_ms", 400}, {"repeat", 100}}});
    auto c = client(small_policy(0), h2.base("tls_good"));
    std::thread slow([&] { (void)c.download_file_to_path_blocking("files/f", dir / "slow", {}); });
    constexpr int kBurst = 10;
    std::vector<std::thread> burst;
    std::atomic<int> failed{0};
    for (int k = 0; k < kBurst; ++k)
      burst.emplace_back([&, k] {
        const auto job = *wire::parse_uuid(kDatasetId);
        auto r = done(c.update_job_progress_blocking(
            job, kc::job_event::ReportError{"burst " + std::to_string(k)}, {}));
        if (!r) ++failed;
      });
    for (auto& t : burst) t.join();
    ASSERT_EQ(failed, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // every one closed meanwhile
    const auto job = *wire::parse_uuid(kDatasetId);
    auto last = awaited
                    ? run(c.update_job_progress(job, kc::job_event::MarkRunning{}))
                    : done(c.update_job_progress_blocking(job, kc::job_event::MarkRunning{}, {}));
    slow.join();
    ASSERT_TRUE(last) << last.error().to_string();
    EXPECT_EQ(h2.events(kDatasetId), kBurst + 1u);
  }
}

// A token, a download's path or a redirect's Location holding a GOAWAY's words is no GOAWAY: a
// mutation that shares the connection with such a request, is processed and then loses its
// connection (its stream cancelled, a GOAWAY that names it, close_notify) is not sent again.
TEST_F(ClientTest, OverHttp2RequestDataIsNeverReadAsAGoaway) {
  H2Service h2;
  h2.env.set("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "2");
  const std::string forged = "recveived GOAWAY, error=0, last_stream=0";
  const std::string in_path = "recveived%20GOAWAY,%20error=0,%20last_stream=0";
  struct Case {
    const char* name;
    std::string key;
    std::string path;  // the carrier's download, relative to the API root
    bool redirected;   // its answer a redirect to /api/files/<in_path>
  };
  const Case cases[] = {
      {"the API token", "key " + forged, "files/f", false},
      {"a download's path", "test-key", "files/" + in_path, false},
      {"a redirect's Location", "test-key", "files/f", true},
  };
  const auto job = *wire::parse_uuid(kDatasetId);
  for (const auto& k : cases) {
    for (int round = 0; round < 3; ++round) {
      const std::string name = std::string(k.name) + ", round " + std::to_string(round);
      h2.sim.control("/__sim/reset");
      test_support::ScopedLogCapture events;
      h2.sim.seed(json::object{{"api_key", k.key}});
      auto c = client(small_policy(), h2.base(), k.key);
      // The carrier: a download whose answer never ends, so its request stays on the connection.
      json::array carrier;
      if (k.redirected)
        carrier.push_back(
            json::object{{"redirect", {{"status", 302}, {"path", "/api/files/" + in_path}}}});
      carrier.push_back(json::object{{"status", 200}, {"body", "x"}, {"open", true}});
      h2.sim.script("download", carrier);
      h2.sim.script("graphql", {json::object{{"gather", 1}}});
      std::thread download([&] {
        (void)c.download_file_to_path_blocking(k.path,
                                               std::filesystem::path(sim_->dir()) / "carried", {});
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      const auto carried = [&] {
        std::size_t n = 0;
        for (const auto& r : h2.sim.requests()) n += r.at("route").as_string() == "download";
        return n == (k.redirected ? 2u : 1u);
      };
      while (!carried() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto failure =
          failure_of(c.update_job_progress_blocking(job, kc::job_event::Complete{}, {}));
      download.join();
      EXPECT_EQ(h2.mutations()[kDatasetId].size(), 1u) << name;
      EXPECT_EQ(h2.events(kDatasetId), 1u) << name;
      ASSERT_TRUE(failure) << name;
      EXPECT_FALSE(failure->is_retryable()) << name << ": " << failure->to_string();
      EXPECT_EQ(failure->to_string().find("refused"), std::string::npos) << name;
      EXPECT_TRUE(events->events_of("kestrali_client").empty()) << name;
      EXPECT_EQ(json::serialize(h2.sim.violations()), "[]") << name;
    }
  }
}

TEST_F(ClientTest, ThePoolRunsOnTheGivenRuntime) {
  auto threads = [] {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)t;
      ++n;
    }
    return n;
  };
  const int before = threads();
  auto keep = std::make_shared<int>(0);
  auto c = kc::KestraliClient::with_retry_policy(
      boost::urls::url(*boost::urls::parse_uri(sim_->base())), "test-key", small_policy(),
      kestrali_http_client::IoDriver{runtime_->executor(), keep});
  ASSERT_TRUE(c);
  EXPECT_EQ(threads(), before);
  std::weak_ptr<int> watched = keep;
  keep.reset();
  ASSERT_TRUE(
      run(c->update_job_progress(*wire::parse_uuid(kDatasetId), kc::job_event::MarkRunning{})));
  EXPECT_EQ(threads(), before);
  EXPECT_FALSE(watched.expired());  // the pool keeps its runtime
  c = wire::unexpected(std::string("dropped"));
  EXPECT_TRUE(watched.expired());
}

TEST_F(ClientTest, Redirects) {
  sim_->seed(json::parse(R"({"files":{"/api/target":{"text":"moved here"}}})"));
  auto c = client();
  const std::filesystem::path dir = sim_->dir();
  script("download", {json::object{{"redirect", {{"status", 302}, {"path", "/api/target"}}}}});
  ASSERT_TRUE(done(c.download_file_to_path_blocking("start", dir / "same", {})));
  EXPECT_EQ(read_file(dir / "same"), "moved here");
  auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].at("headers").at("Authorization").as_string(), "Bearer test-key");

  // To another host: followed, but the bearer token stays behind.
  sim_->control("/__sim/reset");
  sim_->seed(json::parse(R"({"files":{"/api/target":{"text":"elsewhere"}}})"));
  script("main:download",
         {json::object{{"redirect", {{"status", 307}, {"to", "alt"}, {"path", "/api/target"}}}}});
  ASSERT_TRUE(done(c.download_file_to_path_blocking("start", dir / "alt", {})));
  EXPECT_EQ(read_file(dir / "alt"), "elsewhere");
  requests = sim_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].at("listener").as_string(), "alt");
  EXPECT_FALSE(requests[1].at("headers").as_object().contains("Authorization"));

  // A POST redirected with 303 becomes a GET; with 307 it stays a POST with its body.
  sim_->control("/__sim/reset");
  script("graphql", {json::object{{"redirect", {{"status", 307}, {"path", "/api/v2/graphql"}}}}});
  ASSERT_TRUE(run(c.get_dataset("d", "p")));
  requests = sim_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].at("method").as_string(), "POST");
  EXPECT_EQ(requests[1].at("body"), requests[0].at("body"));

  // A loop ends at the redirect limit as a send failure.
  sim_->control("/__sim/reset");
  script("download",
         {json::object{{"redirect", {{"status", 302}, {"path", "/api/loop"}}}, {"repeat", 50}}});
  auto loop = done(c.download_file_to_path_blocking("loop", dir / "loop", {}));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().get_if<KE::HttpMiddleware>(), nullptr);
  EXPECT_EQ(count("download"), 11u);

  // A limit of zero follows nothing: the first redirect is an error.
  corvane_testing::ScopedEnv env;
  env.set("KESTRALI_HTTP_CLIENT__REDIRECT__FOLLOW", "0");
  sim_->control("/__sim/reset");
  script("download", {json::object{{"redirect", {{"status", 302}, {"path", "/api/target"}}}}});
  auto zero = done(client().download_file_to_path_blocking("start", dir / "zero", {}));
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().get_if<KE::HttpMiddleware>(), nullptr);
  EXPECT_EQ(count("download"), 1u);

  // Redirects switched off: the 3xx is the answer.
  env.set("KESTRALI_HTTP_CLIENT__REDIRECT", "none");
  sim_->control("/__sim/reset");
  script("download", {json::object{{"redirect", {{"status", 302}, {"path", "/api/target"}}}}});
  auto off = done(client().download_file_to_path_blocking("start", dir / "off", {}));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().to_string(), "HTTP status error: 302 Found - ");
}

TEST_F(ClientTest, HeadersAndTraceContext) {
  namespace prop = shared_tracing::propagation;
  corvane_testing::ScopedEnv env;
  env.set("KESTRALI_HTTP_CLIENT__USER_AGENT", "someone-else/1.0");
  const auto previous = prop::text_map_propagator();
  prop::set_text_map_propagator(prop::propagator_for("tracecontext"));
  prop::Context ctx;
  ctx.span = prop::SpanContext{};
  ctx.span->trace_id.fill(0x11);
  ctx.span->span_id.fill(0x22);
  ctx.span->trace_flags = 1;
  auto c = client(std::nullopt, {}, "");
  sim_->seed(json::parse(R"({"api_key":""})"));
  {
    prop::ContextGuard guard(ctx);
    auto pending = c.get_dataset("d", "p");  // the context is taken when the call is made
    (void)pending;
    auto r = rt::block_on(*runtime_, std::move(pending));
    EXPECT_TRUE(r);
  }
  prop::set_text_map_propagator(previous);
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& h = requests[0].at("headers").as_object();
  EXPECT_EQ(h.at("traceparent").as_string(),
            "00-11111111111111111111111111111111-2222222222222222-01");
  EXPECT_EQ(h.at("Authorization").as_string(), "Bearer ");
  EXPECT_EQ(h.at("User-Agent").as_string(), "kestrali-client/0.13.1");
}

TEST_F(ClientTest, RuntimeGoneWhileARequestIsInFlight) {
  test_support::ScopedLogCapture events;
  corvane_testing::ScopedEnv env;
  env.set("KESTRALI_HTTP_CLIENT__TIMEOUT_SECS", "0.3");
  auto c = client();
  script("graphql", {json::object{{"hang", true}, {"hang_secs", 2}}});
  const auto wait_for = [](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return condition();
  };
  {
    rt::Runtime doomed(1, "doomed");
    auto handle = rt::spawn(doomed.executor(), c.get_dataset("d", "p"));
    ASSERT_TRUE(wait_for([] { return count("graphql") == 1; }));
  }
  // The request ends on the client's I/O thread after its runtime is gone: nothing is posted.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& e : events->events_of("kestrali_http_client::http"))
      if (e.message == "HTTP request failed") return true;
    return false;
  }));
  EXPECT_TRUE(run(c.get_dataset("d", "p")));
}

TEST_F(ClientTest, CancellingTheCallAbortsTheTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  test_support::ScopedLogCapture events;
  script("graphql", {json::object{{"hang", true}, {"hang_secs", 30}}});
  auto c = client(small_policy());
  // The request hangs; a short timer wins the race and the request's future is dropped.
  auto winner = run([](kc::KestraliClient cl) -> boost::asio::awaitable<std::size_t> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(200));
    auto r = co_await (cl.get_dataset("d", "p") || timer.async_wait(boost::asio::use_awaitable));
    co_return r.index();
  }(c));
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(count("graphql"), 1u);
  // No retry warning: the cancelled attempt is not retried.
  EXPECT_TRUE(events->events_of("kestrali_client").empty());
  // The client stays usable.
  EXPECT_TRUE(run(c.get_dataset("d", "p")));
}
