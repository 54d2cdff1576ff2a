// One pool run by whoever waits for it: blocking calls on many threads and calls awaited from a
// runtime's coroutines at once, some given up half-way, against a service that answers, one that
// never does, and clients whose last copy goes on whichever thread happens to hold it. Every
// request gets its own answer, nobody waits for ever, and nothing outlives what it uses (run
// these under ASan and TSan too).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrali_http_client/http.hpp"
#include "rt/runtime.hpp"
#include "support/control_plane_sim.hpp"
#include "support/scoped_env.hpp"

namespace khc = kestrali_http_client;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace lent_pool {

khc::Request get(const std::string& url) {
  khc::Request r;
  r.url = url;
  return r;
}

std::string seed_files(corvane_testing::ControlPlaneSim& sim, int n) {
  boost::json::object files;
  for (int i = 0; i < n; ++i)
    files["/api/f" + std::to_string(i)] =
        boost::json::object{{"text", "body-" + std::to_string(i)}};
  sim.seed(boost::json::object{{"files", files}});
  return sim.base() + "f";
}

struct Driven {
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(2, "lent-test");
  khc::HttpClient client;

  explicit Driven(std::optional<khc::config::SecondsDuration> timeout = std::nullopt) {
    khc::ClientBuilder b;
    b.timeout = timeout;
    b.driver = khc::IoDriver{runtime->executor(), runtime};
    auto built = b.build();
    if (!built) throw std::runtime_error("client");
    client = std::move(*built);
  }
};

// Waits for `flag` at most `bound`: a hang fails the test instead of the whole run.
template <class F>
bool eventually(F&& flag, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!flag()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Eight threads waiting in `perform` and sixteen coroutines awaiting `execute`, on one client,
// every seventh blocking call given up at a random moment: each answer is the one asked for, and
// the service saw no request more than was sent.
TEST(LentPool, BlockingAndAwaitedCallsShareThePool) {
  corvane_testing::ControlPlaneSim sim;
  const std::string base = seed_files(sim, 8);
  Driven d;
  const khc::HttpClient& client = d.client;
  std::atomic<int> wrong{0}, completed{0}, given_up{0}, awaited_done{0};
  constexpr int kThreads = 8, kPerThread = 30, kCoroutines = 16, kPerCoroutine = 10;

  for (int c = 0; c < kCoroutines; ++c) {
    asio::co_spawn(
        d.runtime->executor(),
        [&, c]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerCoroutine; ++i) {
            const int f = (c + i) % 8;
            auto r = co_await client.execute(get(base + std::to_string(f)));
            if (r.error || r.body != "body-" + std::to_string(f)) ++wrong;
            ++completed;
          }
          ++awaited_done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kPerThread; ++i) {
        const int f = (t * 3 + i) % 8;
        if (i % 7 == 6) {
          const auto until =
              std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 3000);
          auto r = client.perform(get(base + std::to_string(f)),
                                  [&] { return std::chrono::steady_clock::now() >= until; });
          if (!r) ++given_up;
          if (r && (r->error || r->body != "body-" + std::to_string(f))) ++wrong;
          continue;
        }
        auto r = client.perform(get(base + std::to_string(f)), {});
        if (!r || r->error || r->body != "body-" + std::to_string(f)) {
          ADD_FAILURE() << (r && r->error ? r->error->description : "no answer");
          ++wrong;
        }
        ++completed;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return awaited_done.load() == kCoroutines; }));
  EXPECT_EQ(wrong.load(), 0);
  const auto logged = sim.requests().size();
  EXPECT_GE(logged, static_cast<std::size_t>(completed.load()));
  EXPECT_LE(logged, static_cast<std::size_t>(kThreads * kPerThread + kCoroutines * kPerCoroutine));
}

// Over TLS on both protocols (HTTP/1.1 connections and one HTTP/2 connection carrying every
// thread's streams), blocking and awaited calls each open an upload and get a session of its own:
// no answer reaches two callers, and the service saw no request more than was sent.
TEST(LentPool, EachAnswerReachesOneCallerOverBothProtocols) {
  corvane_testing::ControlPlaneSim sim(corvane_testing::ControlPlaneSim::Options{.tls = true});
  corvane_testing::ScopedEnv env;
  env.set("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[" + sim.ca_path() + "]");
  auto config = khc::config::HttpClientConfig::from_env();
  ASSERT_TRUE(config);
  auto runtime = std::make_shared<rt::Runtime>(2, "lent-test");
  auto built = khc::http::build_client(*config, khc::IoDriver{runtime->executor(), runtime});
  ASSERT_TRUE(built);
  const khc::HttpClient client = std::move(*built);
  const std::string path = "v1/upload/init";
  const std::string urls[] = {
      sim.base() + path, "https://127.0.0.1:" + std::to_string(sim.port_of("h2")) + "/api/" + path};
  const auto init = [&](int which) {
    khc::Request r = get(urls[which % 2]);
    r.method = "POST";
    r.body = std::make_shared<const std::string>("{}");
    return r;
  };
  std::mutex mu;
  std::vector<std::string> sessions;
  std::atomic<int> wrong{0}, awaited_done{0};
  const auto take = [&](const khc::Response& r) {
    if (r.error || r.status != 200) {
      ++wrong;
      return;
    }
    std::lock_guard lock(mu);
    sessions.push_back(boost::json::parse(r.body).at("session_id").as_string().c_str());
  };
  constexpr int kThreads = 8, kPerThread = 20, kCoroutines = 8, kPerCoroutine = 10;
  for (int c = 0; c < kCoroutines; ++c) {
    asio::co_spawn(
        runtime->executor(),
        [&, c]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerCoroutine; ++i) take(co_await client.execute(init(c + i)));
          ++awaited_done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 6 == 5) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(i % 4);
          auto r = client.perform(init(t + i),
                                  [&] { return std::chrono::steady_clock::now() >= until; });
          if (r) take(*r);
          continue;
        }
        auto r = client.perform(init(t + i), {});
        if (r) {
          take(*r);
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return awaited_done.load() == kCoroutines; }));
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard lock(mu);
  const std::set<std::string> distinct(sessions.begin(), sessions.end());
  EXPECT_EQ(distinct.size(), sessions.size());
  const auto logged = sim.requests().size();
  EXPECT_GE(logged, sessions.size());
  EXPECT_LE(logged, static_cast<std::size_t>(kThreads * kPerThread + kCoroutines * kPerCoroutine));
}

// A service that accepts and never answers: every waiting thread leaves, by its time-out or by
// giving up, while an awaited call waits for the same; none is left behind.
TEST(LentPool, NobodyIsStuckBehindAStalledService) {
  corvane_testing::ControlPlaneSim sim;
  sim.script("download", boost::json::array{boost::json::object{
                             {"hang", true}, {"hang_secs", 5}, {"repeat", 100}}});
  Driven d(khc::config::SecondsDuration{1, 0});
  const khc::HttpClient& client = d.client;
  std::atomic<int> timed_out{0}, given_up{0}, other{0};
  std::atomic<bool> awaited{false};
  asio::co_spawn(
      d.runtime->executor(),
      [&]() -> asio::awaitable<void> {
        auto r = co_await client.execute(get(sim.base() + "stalled"));
        if (r.error && r.error->is_timeout()) ++timed_out;
        awaited = true;
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(50 * t);
      const bool gives_up = t % 4 == 0;
      auto r = client.perform(get(sim.base() + "stalled"), [&] {
        return gives_up && std::chrono::steady_clock::now() >= give_up_at;
      });
      if (!r) {
        ++given_up;
      } else if (r->error && r->error->is_timeout()) {
        ++timed_out;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return awaited.load(); }));
  EXPECT_EQ(given_up.load(), 4);
  EXPECT_EQ(timed_out.load(), 13);
  EXPECT_EQ(other.load(), 0);
}

// The last copy of a client let go on a thread of its runtime right after an awaited answer (the
// pool and the runtime then go there: the runtime's threads are joined by a reaper), on a thread
// whose blocking call has just ended while another copy is still in use elsewhere, and by the
// test while awaited calls it started are still in flight. Each runtime is gone in the end.
TEST(LentPool, TheLastCopyGoesOnAnyThread) {
  corvane_testing::ControlPlaneSim sim;
  const std::string base = seed_files(sim, 4);
  std::vector<std::weak_ptr<rt::Runtime>> runtimes;
  std::atomic<int> wrong{0};
  for (int round = 0; round < 20; ++round) {
    auto d = std::make_unique<Driven>();
    runtimes.push_back(d->runtime);
    auto runtime = std::move(d->runtime);
    auto client = std::make_shared<khc::HttpClient>(std::move(d->client));
    d.reset();
    // Blocking calls on copies, on threads of their own.
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([copy = *client, &base, &wrong, t] {
        for (int i = 0; i < 3; ++i) {
          auto r = copy.perform(get(base + std::to_string((t + i) % 4)), {});
          if (!r || r->error) ++wrong;
        }
      });
    }
    // Awaited calls, each coroutine holding a copy; the test's own copy and runtime go at once.
    for (int c = 0; c < 4; ++c) {
      asio::co_spawn(
          runtime->executor(),
          [copy = std::make_shared<khc::HttpClient>(*client), &base, &wrong,
           c]() mutable -> asio::awaitable<void> {
            auto r = co_await copy->execute(get(base + std::to_string(c)));
            if (r.error || r.body != "body-" + std::to_string(c)) ++wrong;
            copy.reset();  // perhaps the last one: the pool goes here, inside the coroutine
          },
          asio::detached);
    }
    client.reset();
    runtime.reset();
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  for (auto& w : runtimes) EXPECT_TRUE(eventually([&] { return w.expired(); }));
}

// Given up from a timer thread at random moments while others wait on the same pool: each caller
// gets back, the pool serves on, and a request given up is never answered to another caller.
TEST(LentPool, GivingUpInEveryPhaseUnderLoad) {
  corvane_testing::ControlPlaneSim sim;
  const std::string base = seed_files(sim, 8);
  sim.script("download",
             boost::json::array{boost::json::object{{"delay_ms", 30}, {"repeat", 100000}}});
  Driven d;
  const khc::HttpClient& client = d.client;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 100);
      for (int i = 0; i < 12; ++i) {
        const int f = (t + i) % 8;
        std::atomic<bool> stop{false};
        std::thread timer([&stop, delay = rng() % 40000] {
          std::this_thread::sleep_for(std::chrono::microseconds(delay));
          stop = true;
        });
        auto r = client.perform(get(base + std::to_string(f)), [&] { return stop.load(); });
        timer.join();
        if (r && (r->error || r->body != "body-" + std::to_string(f))) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  sim.control("/__sim/reset");
  seed_files(sim, 1);
  auto after = client.perform(get(base + "0"), {});
  ASSERT_TRUE(after && !after->error);
  EXPECT_EQ(after->body, "body-0");
}

// Forked again and again while threads of the parent wait for their requests (one of them
// running the pool): in the child a blocking call and an awaited one on the parent's client fail
// at once saying why, without touching the parent's pool, and the client goes; the child's own
// client works.
TEST(LentPool, AChildForkedWhileThreadsRunThePool) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // ThreadSanitizer takes the child's threads for the parent's; AddressSanitizer's allocator may
  // be left locked in the child by a thread of the parent allocating at the fork.
  GTEST_SKIP() << "a sanitizer cannot follow a child forked while threads allocate";
#endif
  corvane_testing::ControlPlaneSim sim;
  const std::string base = seed_files(sim, 4);
  auto d = std::make_unique<Driven>();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        auto r = d->client.perform(get(base + std::to_string((t + i) % 4)), {});
        if (!r || r->error) ++wrong;
      }
    });
  }
  std::vector<std::string> children;
  for (int n = 0; n < 20; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + n % 7));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
      children.push_back("fork failed");
      break;
    }
    if (pid == 0) {
      alarm(10);
      int failures = 0;
      const auto forked = [&](const khc::Response& r) {
        if (!r.error || r.error->description.find("forked") == std::string::npos) ++failures;
      };
      auto blocking = d->client.perform(get(base + "0"), {});
      if (blocking) forked(*blocking);
      rt::Runtime own(1, "child");
      forked(rt::block_on(own, d->client.execute(get(base + "0"))));
      d.reset();
      auto built = khc::ClientBuilder{}.build();
      auto mine = built ? built->perform(get(base + "1"), {}) : std::nullopt;
      if (!mine || mine->error || mine->body != "body-1") ++failures;
      std::fflush(stdout);
      _exit(failures);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      children.push_back("child " + std::to_string(n) +
                         (WIFEXITED(status) ? " failed" : " ended by a signal (hung?)"));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(children, std::vector<std::string>{});
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace lent_pool
