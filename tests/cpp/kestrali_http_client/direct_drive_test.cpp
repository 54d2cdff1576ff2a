// A thread that drives its own requests: with a pool whose runtime never runs, the requests a
// thread starts still complete, moved on by that thread alone, connection reuse included.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "kestrali_http_client/http.hpp"
#include "support/control_plane_sim.hpp"

namespace khc = kestrali_http_client;
namespace asio = boost::asio;

// GCC 12 pairs the inlined aligned_alloc of Asio's coroutine frames with their sized delete and
// warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

TEST(DirectDrive, TheStartingThreadAloneCompletesItsRequests) {
  corvane_testing::ControlPlaneSim sim;
  sim.seed(
      boost::json::parse(R"({"files":{"/api/a":{"text":"first"},"/api/b":{"text":"second"}}})"));

  asio::io_context idle;  // the pool's runtime: nobody runs it
  auto built = khc::ClientBuilder{.driver = khc::IoDriver{idle.get_executor(), nullptr}}.build();
  ASSERT_TRUE(built);
  const khc::HttpClient client = *built;

  asio::io_context loop;
  auto work = asio::make_work_guard(loop);  // a request in flight is no work the loop can see
  khc::DirectDrive direct;
  for (const char* path : {"a", "b"}) {
    std::optional<khc::Response> got;
    khc::Request r;
    r.url = sim.base() + path;
    asio::co_spawn(loop, client.execute(std::move(r)),
                   [&](std::exception_ptr, khc::Response response) { got = std::move(response); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!got && std::chrono::steady_clock::now() < deadline) {
      loop.poll();
      if (!got && !direct.wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
        loop.run_one_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(got) << path;
    ASSERT_FALSE(got->error) << got->error->description;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, std::string(path) == "a" ? "first" : "second");
  }
  EXPECT_EQ(sim.requests().size(), 2u);
}
