// Requests sent and waited for on the calling thread (HttpClient::perform): they complete (bodies
// sent from a source and received into a sink, connection reuse included); a thread that gives
// up stops its transfer half-way, whichever way the bytes flow, and the pool goes on serving.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrali_http_client/http.hpp"
#include "support/control_plane_sim.hpp"
#include "support/proxy_passwords.hpp"
#include "support/scoped_env.hpp"

namespace khc = kestrali_http_client;
namespace asio = boost::asio;

namespace {

// A body of `size` bytes made up as it is read.
class CountingSource final : public khc::BodySource {
 public:
  explicit CountingSource(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, char* out, std::size_t n) override {
    std::memset(out, 'p', n);
    sent = offset + n;
    return true;
  }
  std::atomic<std::uint64_t> sent{0};

 private:
  std::uint64_t size_;
};

class CountingSink final : public khc::ResponseSink {
 public:
  bool on_data(long, const char*, std::size_t size) override {
    received += size;
    return true;
  }
  std::atomic<std::uint64_t> received{0};
};

khc::Request get(const std::string& url) {
  khc::Request r;
  r.url = url;
  return r;
}

}  // namespace

TEST(Perform, TheCallingThreadGetsItsAnswers) {
  corvane_testing::ControlPlaneSim sim;
  sim.seed(boost::json::parse(R"({"files":{"/api/a":{"text":"first"},"/api/b":{"text":"second"},
      "/api/big":{"generate":{"size":3000000,"seed":1}}}})"));

  auto built = khc::ClientBuilder{}.build();
  ASSERT_TRUE(built);
  const khc::HttpClient client = *built;

  for (const char* path : {"a", "b"}) {
    auto got = client.perform(get(sim.base() + path), {});
    ASSERT_TRUE(got) << path;
    ASSERT_FALSE(got->error) << got->error->description;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, std::string(path) == "a" ? "first" : "second");
  }
  auto sink = std::make_shared<CountingSink>();
  auto big = client.perform(get(sim.base() + "big"), {}, sink);
  ASSERT_TRUE(big && !big->error);
  EXPECT_EQ(sink->received.load(), 3'000'000u);

  khc::Request part;
  part.method = "POST";
  part.url = sim.base() + "v1/upload/part?session_id=none&part_number=1";
  auto source = std::make_shared<CountingSource>(3 * 1024 * 1024 + 1);
  part.source = source;
  auto sent = client.perform(std::move(part), {});
  ASSERT_TRUE(sent && !sent->error);
  EXPECT_EQ(sent->status, 404);  // no such session: the body was read to its end all the same
  const auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].at("body_size").as_int64(), 3 * 1024 * 1024 + 1);
}

TEST(Perform, GivingUpStopsATransferHalfWay) {
  corvane_testing::ControlPlaneSim sim;
  sim.script("download", boost::json::array{boost::json::object{
                             {"status", 200}, {"body", std::string(25, 'x')}, {"trickle_ms", 40}}});
  auto built = khc::ClientBuilder{}.build();
  ASSERT_TRUE(built);
  const khc::HttpClient client = *built;

  // An answer arriving a byte at a time: given up once the first bytes are in.
  auto sink = std::make_shared<CountingSink>();
  auto answer = client.perform(
      get(sim.base() + "slow"), [&] { return sink->received > 0; }, sink);
  EXPECT_FALSE(answer);
  EXPECT_LT(sink->received.load(), 25u);

  // A body far larger than the socket buffers: given up while it is still going out. The
  // service never sees a whole request.
  constexpr std::uint64_t kSize = 128ull * 1024 * 1024;
  auto source = std::make_shared<CountingSource>(kSize);
  khc::Request part;
  part.method = "POST";
  part.url = sim.base() + "v1/upload/part?session_id=none&part_number=1";
  part.source = source;
  auto sent = client.perform(std::move(part), [&] { return source->sent > 0; });
  EXPECT_FALSE(sent);
  EXPECT_LT(source->sent.load(), kSize);
  const auto n = sim.requests().size();

  // The pool goes on serving.
  sim.control("/__sim/reset");
  sim.seed(boost::json::parse(R"({"files":{"/api/a":{"text":"after"}}})"));
  auto after = client.perform(get(sim.base() + "a"), {});
  ASSERT_TRUE(after && !after->error);
  EXPECT_EQ(after->body, "after");
  EXPECT_EQ(n, 1u);  // only the download, whose headers had been answered
}

// A proxy from the environment, with or without a scheme, readable or not: no failure shows any
// of its password.
TEST(Perform, NoProxyPasswordInAFailure) {
  const std::pair<const char*, const char*> uses[] = {{"http_proxy", "http://127.0.0.9:9/x"},
                                                      {"HTTPS_PROXY", "https://127.0.0.9:9/x"}};
  corvane_testing::ScopedEnv env;
  env.without_proxies().unset("NO_PROXY").unset("no_proxy");
  auto built = khc::ClientBuilder{}.build();
  ASSERT_TRUE(built);
  for (const auto& [name, url] : uses) {
    for (const auto& proxy : corvane_testing::proxy_settings_with_passwords()) {
      SCOPED_TRACE(std::string(name) + "=" + proxy.value);
      corvane_testing::ScopedEnv with_proxy;
      with_proxy.set(name, proxy.value);
      auto answer = built->perform(get(url), {});
      ASSERT_TRUE(answer && answer->error);
      const std::string& text = answer->error->description;
      EXPECT_EQ(corvane_testing::shown_part(text, proxy.password), "") << text;
      if (text.find("cannot be used") != std::string::npos) {
        EXPECT_NE(text.find(name), std::string::npos) << text;
        // A setting that cannot be read is final: the policy would read it the same way.
        EXPECT_EQ(answer->error->kind, khc::HttpError::Kind::request) << text;
      }
    }
  }
}

// Copies of one client on many threads, over HTTP/1.1 and HTTP/2 at once, some of them giving
// up half-way: every request not given up gets its own answer, and the copies outlive nothing.
TEST(Perform, CopiesOnManyThreadsOverBothProtocols) {
  corvane_testing::ControlPlaneSim sim(corvane_testing::ControlPlaneSim::Options{.tls = true});
  corvane_testing::ScopedEnv env;
  env.set("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[" + sim.ca_path() + "]");
  auto config = khc::config::HttpClientConfig::from_env();
  ASSERT_TRUE(config);
  auto built = khc::http::build_client(*config);
  ASSERT_TRUE(built);
  const std::string path = "v1/upload/part?session_id=none&part_number=1";
  const std::string urls[] = {
      sim.base() + path, "https://127.0.0.1:" + std::to_string(sim.port_of("h2")) + "/api/" + path};
  const auto post = [](const std::string& url) {
    khc::Request r = get(url);
    r.method = "POST";
    r.body = std::make_shared<const std::string>(1000, 'p');
    return r;
  };
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  {
    const khc::HttpClient client = std::move(*built);  // the copies become its last owners
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([copy = client, &urls, &failed, &post, t] {
        for (int i = 0; i < 20; ++i) {
          if (i % 5 == 4) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(i % 3);
            (void)copy.perform(post(urls[t % 2]),
                               [&] { return std::chrono::steady_clock::now() >= until; });
            continue;
          }
          auto r = copy.perform(post(urls[t % 2]), {});
          if (!r || r->error || r->status != 404) {
            ADD_FAILURE() << (r && r->error ? r->error->description
                              : r           ? std::to_string(r->status)
                                            : "no answer");
            ++failed;
          }
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
}
