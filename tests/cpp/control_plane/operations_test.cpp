// The control-plane methods' work against the simulator: unsuccessful replies, model records
// out of range, the upload's abort, and a blocking call given up half-way.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>

#include "control_plane/operations.hpp"
#include "rt/runtime.hpp"
#include "support/control_plane_sim.hpp"
#include "wire/uuid.hpp"

namespace cp = control_plane;
namespace kc = kestrali_client;
namespace json = boost::json;

namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class OperationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new corvane_testing::ControlPlaneSim();
    runtime_ = std::make_shared<rt::Runtime>(2, "cp-test");
  }
  static void TearDownTestSuite() {
    runtime_.reset();
    delete sim_;
  }
  void SetUp() override { sim_->control("/__sim/reset"); }
  void TearDown() override { EXPECT_EQ(json::serialize(sim_->violations()), "[]"); }

  static kc::KestraliClient client(kc::RetryPolicy policy = kc::RetryPolicy{
                                       {0, 1'000'000}, {0, 4'000'000}, 3}) {
    auto c = kc::KestraliClient::with_retry_policy(
        boost::urls::url(*boost::urls::parse_uri(sim_->base())), "test-key", policy,
        kestrali_http_client::IoDriver{runtime_->executor(), runtime_});
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  static void script(std::string_view route, json::array queue) {
    sim_->script(route, std::move(queue));
  }
  static std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& r : sim_->requests()) out.emplace_back(r.at("route").as_string());
    return out;
  }
  template <class T>
  static T drive(boost::asio::awaitable<T> task) {
    return rt::block_on(*runtime_, std::move(task));
  }

  static corvane_testing::ControlPlaneSim* sim_;
  static std::shared_ptr<rt::Runtime> runtime_;
};

corvane_testing::ControlPlaneSim* OperationsTest::sim_ = nullptr;
std::shared_ptr<rt::Runtime> OperationsTest::runtime_;

}  // namespace

TEST_F(OperationsTest, AnUnsuccessfulMutationIsAFailure) {
  const auto job = *wire::parse_uuid(kId);
  // Awaited as a coroutine, or sent and awaited on the calling thread.
  const std::function<cp::Outcome<cp::Unit>()> senders[] = {
      [&] { return drive(cp::send_job_progress(client(), job, kc::job_event::Complete{})); },
      [&] { return *cp::send_job_progress_blocking(client(), job, kc::job_event::Complete{}); },
  };
  for (const auto& send : senders) {
    sim_->control("/__sim/reset");
    script("graphql",
           {json::object{
                {"body",
                 R"({"data":{"updateJobProgress":{"success":false,"message":"job is closed"}}})"}},
            json::object{
                {"body", R"({"data":{"updateJobProgress":{"success":false,"message":null}}})"}}});
    EXPECT_EQ(send().error, "Failed to update job progress: job is closed");
    EXPECT_EQ(send().error, "Failed to update job progress: the service reported no success");
    EXPECT_TRUE(send().ok());
  }
}

TEST_F(OperationsTest, HeartbeatCountsUnsuccessfulBeatsAsFailures) {
  const std::string refusal = R"({"data":{"updateJobProgress":{"success":false,"message":"no"}}})";
  script("graphql", {json::object{{"body", refusal}, {"repeat", 20}}});
  rt::CancellationToken token;
  auto ended = rt::spawn(runtime_->executor(),
                         cp::heartbeat_loop(client(), token, *wire::parse_uuid(kId), 0, nullptr));
  // Ten failed beats in a row end the loop by themselves.
  std::optional<rt::Joined<void>> joined;
  ASSERT_EQ(ended.recv_for(std::chrono::seconds(20), joined), rt::WaitStatus::ready);
  EXPECT_EQ(routes().size(), cp::kMaxHeartbeatFailures);
}

TEST_F(OperationsTest, ModelConfigIntegersOutsideU32Fail) {
  struct Case {
    const char* compute;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {R"({"tp":4294967295,"maxSeqLen":0,"kvCacheLen":1})", nullptr},
      {R"({"tp":-1,"maxSeqLen":1,"kvCacheLen":1})",
       "Failed to get model config: tp -1 is outside the range 0 to 4294967295"},
      {R"({"tp":1,"maxSeqLen":4294967296,"kvCacheLen":1})",
       "Failed to get model config: maxSeqLen 4294967296 is outside the range 0 to 4294967295"},
  };
  for (const auto& c : cases) {
    sim_->seed(json::parse(std::string(R"({"graphql":{"GetModelConfig":{"m":{"id":")") + kId +
                           R"(","key":"m","corvaneUrl":"u","computeConfig":)" + c.compute +
                           R"(,"externalProviderData":null}}}})"));
    auto r = drive(cp::fetch_model_config(client(), "m"));
    if (c.error) {
      EXPECT_EQ(r.error, c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.value->tp, 4294967295u);
    }
  }
}

TEST_F(OperationsTest, AnOpenUploadSessionIsAbortedOnceOnAnyFailure) {
  const std::filesystem::path dir = sim_->dir();
  const auto file = dir / "f.bin";
  std::ofstream(file, std::ios::binary) << std::string(5 * 1024 * 1024 + 1, 'x');
  auto c = client();

  // The file cannot be read once the session is open (a directory).
  auto unreadable = cp::upload_file(c, dir.string(), "text/plain");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->error, "Failed to read file chunk: Is a directory (os error 21)");
  EXPECT_EQ(routes(), (std::vector<std::string>{"upload_init", "upload_abort"}));

  // A part is refused, and the abort's connection is reset: still one abort.
  sim_->control("/__sim/reset");
  script("upload_part",
         {json::object{{"passthrough", true}}, json::object{{"status", 400}, {"body", "bad"}}});
  script("upload_abort", {json::object{{"reset", true}}});
  auto refused = cp::upload_file(c, file.string(), "x/y");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error,
            "Failed to upload part 2: Failed to upload part 2: 400 Bad Request - bad");
  EXPECT_EQ(routes(), (std::vector<std::string>{"upload_init", "upload_part", "upload_part",
                                                "upload_abort"}));

  // Nothing was opened: nothing to abort.
  sim_->control("/__sim/reset");
  auto missing = cp::upload_file(c, (dir / "none").string(), "x/y");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error, "Failed to get file metadata '" + (dir / "none").string() +
                                "': No such file or directory (os error 2)");
  EXPECT_TRUE(routes().empty());
}

TEST_F(OperationsTest, AnInterruptedCallAbandonsItsRequest) {
  script("graphql", {json::object{{"hang", true}, {"hang_secs", 30}}});
  std::atomic<int> asked{0};
  auto r = cp::recipe_download_url(client(), "p", "r", [&] { return ++asked >= 2; });
  EXPECT_FALSE(r);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(routes(), (std::vector<std::string>{"graphql"}));
  // The pool goes on serving other calls.
  sim_->control("/__sim/reset");
  auto after = cp::recipe_download_url(client(), "p", "r");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->error, "Recipe 'r' not found");
}

TEST_F(OperationsTest, ADownloadGivenUpHalfWayLeavesNothingBehind) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(sim_->dir()) / "dl";
  fs::create_directories(dir);
  const fs::path dest = dir / "d.bin";
  std::ofstream(dest) << "old";
  script("download",
         {json::object{{"status", 200}, {"body", std::string(50, 'x')}, {"trickle_ms", 40}}});
  // Given up once the answer's first bytes are written beside the destination.
  auto writing = [&] {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != dest) return true;
    return false;
  };
  auto r = cp::download_file(client(), "x", dest.string(), writing);
  EXPECT_FALSE(r);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{dest});
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST_F(OperationsTest, AnInterruptedUploadAbortsItsSessionOnce) {
  const auto file = std::filesystem::path(sim_->dir()) / "u.bin";
  std::ofstream(file, std::ios::binary) << std::string(5 * 1024 * 1024 + 1, 'x');
  auto c = client();
  auto saw = [&](std::string_view route) {
    const auto r = routes();
    return std::find(r.begin(), r.end(), route) != r.end();
  };
  struct Case {
    const char* name;
    json::object part;           // how the service treats the first part
    json::object abort;          // and the abort
    std::string_view stop_when;  // the route whose arrival makes the caller give up
  };
  const Case cases[] = {
      // While the part waits for its answer: the abort follows, waited for here.
      {"part in flight",
       {{"hang", true}, {"hang_secs", 5}},
       {{"passthrough", true}},
       "upload_part"},
      // A refused part, then given up while the abort waits for its answer: not sent again.
      {"during the abort", {{"status", 400}}, {{"hang", true}, {"hang_secs", 5}}, "upload_abort"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim_->control("/__sim/reset");
    script("upload_part", {k.part});
    script("upload_abort", {k.abort});
    auto r = cp::upload_file(c, file.string(), "x/y", [&] { return saw(k.stop_when); });
    EXPECT_FALSE(r);
    EXPECT_EQ(routes(), (std::vector<std::string>{"upload_init", "upload_part", "upload_abort"}));
  }
}

TEST_F(OperationsTest, AnInterruptedBlockingCallSendsNothingMore) {
  const auto job = *wire::parse_uuid(kId);
  // Given up while its request waits for the answer, and while it waits to try again: a wait
  // that ignored the question would end in an answer (the retry finds the script used up).
  const json::object behaviours[] = {{{"hang", true}, {"hang_secs", 30}},
                                     {{"status", 503}, {"body", "busy"}}};
  const kc::RetryPolicy slow{{10, 0}, {10, 0}, 1};
  for (const auto& behaviour : behaviours) {
    SCOPED_TRACE(json::serialize(behaviour));
    sim_->control("/__sim/reset");
    script("graphql", {behaviour});
    std::atomic<int> asked{0};
    auto r = cp::send_job_progress_blocking(client(slow), job, kc::job_event::Complete{},
                                            [&] { return ++asked >= 2; });
    EXPECT_FALSE(r);
    EXPECT_EQ(routes(), (std::vector<std::string>{"graphql"}));
    // The pool goes on serving other calls.
    auto after = cp::send_job_progress_blocking(client(), job, kc::job_event::Complete{});
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->ok()) << after->error;
  }
}
