// A worker call through the transport over a real loopback connection: tokenize("a") sent with
// the transport client and answered by the local worker service, run as its own process so
// that everything counted here is the client's. Sequential (one call at a time) and with 1,000
// calls in flight; per call: CPU time, context switches (getrusage) and heap allocations.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nodra/client/supervisor.hpp"
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"
#include "support/counting_new.hpp"

extern char** environ;

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void test_support::on_allocate(std::size_t) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

using namespace std::chrono_literals;
namespace op = ostrelin_shared::ostrelin_protocol;
using Protocol = op::OstrelinProtocol;
using Client = nodra::client::Client<Protocol>;
namespace rq = ostrelin_shared::requests;
namespace rs = ostrelin_shared::responses;

// The worker service as a child process on an ephemeral port.
class SimProcess {
 public:
  SimProcess() {
    const char* path = std::getenv("CORVANE_WORKER_SIM");
    std::string bin = path ? path : CORVANE_WORKER_SIM_PATH;
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string port_arg = "0";
    char* argv[] = {bin.data(), const_cast<char*>("--port"), port_arg.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start " + bin);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    unsigned port = 0;
    if (std::fscanf(out, "LISTENING %u", &port) != 1) throw std::runtime_error("no LISTENING");
    std::fclose(out);
    port_ = static_cast<std::uint16_t>(port);
  }
  ~SimProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

rq::Request tokenize_a() {
  return rq::Request(rq::FrontRequest(rq::FrontRequestWithTag(rq::TokenizeRequest{"model", "a"})));
}

// One session for the whole run: the transport client with the session opened.
struct Session {
  SimProcess sim;
  rt::Runtime runtime{3, "corvane-client"};
  std::optional<nodra::client::ClientHandle<Protocol>> handle;
  std::optional<rt::Receiver<nodra::client::MessageOrRaw<Protocol>>> events;

  Session() {
    nodra::client::Config c;
    c.uri = "ws://127.0.0.1:" + std::to_string(sim.port()) + "/api/v1/recipe?num_gpus=1";
    c.content_type = nodra::ContentType::Compact;
    auto [h, e] = Client::connect_with_sse(std::move(c), runtime);
    handle.emplace(std::move(h));
    events.emplace(std::move(e));
    if (!handle->notify(op::CSE(op::JobRequest{1}))) throw std::runtime_error("notify");
    for (;;) {
      std::optional<nodra::client::MessageOrRaw<Protocol>> ev;
      if (events->recv_for(10s, ev) != rt::WaitStatus::ready) throw std::runtime_error("no id");
      if (ev->message() && ev->message()->session()) break;
    }
  }
};

Session& session() {
  static Session s;
  return s;
}

bool call_once(const nodra::client::ClientHandle<Protocol>& h) {
  auto rx = h.request(tokenize_a());
  if (!rx) return false;
  std::optional<rs::WorkerReply> r;
  return rx->recv_for(10s, r) == rt::WaitStatus::ready;
}

struct Usage {
  double cpu_s;
  long switches;
  std::uint64_t allocations;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {secs(u.ru_utime) + secs(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw,
            g_allocations.load(std::memory_order_relaxed)};
  }
};

void report(benchmark::State& state, const Usage& before, std::uint64_t calls) {
  const Usage after = Usage::now();
  const double n = static_cast<double>(calls);
  state.counters["cpu_us_per_call"] = (after.cpu_s - before.cpu_s) * 1e6 / n;
  state.counters["ctx_switches_per_call"] =
      static_cast<double>(after.switches - before.switches) / n;
  state.counters["allocs_per_call"] =
      static_cast<double>(after.allocations - before.allocations) / n;
  state.counters["calls_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
}

void BM_RoundTripSequential(benchmark::State& state) {
  auto& s = session();
  for (int i = 0; i < 200; ++i) call_once(*s.handle);  // warm up
  const Usage before = Usage::now();
  std::uint64_t calls = 0;
  for (auto _ : state) {
    if (!call_once(*s.handle)) {
      state.SkipWithError("call failed");
      return;
    }
    ++calls;
  }
  report(state, before, calls);
}
BENCHMARK(BM_RoundTripSequential)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RoundTripInFlight(benchmark::State& state) {
  auto& s = session();
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  std::vector<rt::OneshotReceiver<rs::WorkerReply>> slots;
  slots.reserve(in_flight);
  const Usage before = Usage::now();
  std::uint64_t calls = 0;
  for (auto _ : state) {
    slots.clear();
    for (std::size_t i = 0; i < in_flight; ++i) {
      auto rx = s.handle->request(tokenize_a());
      if (!rx) {
        state.SkipWithError("queueing failed");
        return;
      }
      slots.push_back(std::move(*rx));
    }
    for (auto& rx : slots) {
      std::optional<rs::WorkerReply> r;
      if (rx.recv_for(30s, r) != rt::WaitStatus::ready) {
        state.SkipWithError("call failed");
        return;
      }
    }
    calls += in_flight;
  }
  report(state, before, calls);
}
BENCHMARK(BM_RoundTripInFlight)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
