// Runtime primitives: every wait is bounded by a deadline, never a sleep.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/cancellation.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/timing.hpp"
#include "rt/wake_batch.hpp"

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// A child forked to try the end of the process may make threads while the parent still has a
// reaper of an earlier test finishing.
extern "C" const char* __tsan_default_options() {
  return "die_after_fork=0";
}

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kDeadline = 10s;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Runtime, NamedThreadsRunTasksAndBlockOnReturnsTheirValue) {
  rt::Runtime runtime(3, "corvane-client");
  EXPECT_FALSE(runtime.in_worker_thread());
  auto [name, in_worker] =
      rt::block_on(runtime, []() -> asio::awaitable<std::pair<std::string, bool>> {
        co_return std::pair{thread_name(), false};
      }());
  (void)in_worker;
  EXPECT_EQ(name, "corvane-client");
}

// Per-thread scheduling: whatever runs on one executor stays on one thread, even across
// suspensions; the executors handed out in turn cover every thread.
TEST(Runtime, PerThreadSchedulingKeepsAnExecutorsWorkOnOneThread) {
  rt::Runtime runtime(3, "corvane-client", rt::Runtime::Scheduling::per_thread);
  std::set<std::thread::id> all;
  for (int e = 0; e < 3; ++e) {
    auto ex = runtime.executor();
    auto ids = rt::block_on(runtime, [ex]() -> asio::awaitable<std::set<std::thread::id>> {
      std::set<std::thread::id> seen;
      for (int i = 0; i < 20; ++i) {
        seen.insert(co_await asio::co_spawn(
            ex,
            []() -> asio::awaitable<std::thread::id> {
              asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
              co_await t.async_wait(asio::use_awaitable);
              co_return std::this_thread::get_id();
            }(),
            asio::use_awaitable));
      }
      co_return seen;
    }());
    ASSERT_EQ(ids.size(), 1u);
    all.insert(*ids.begin());
  }
  EXPECT_EQ(all.size(), 3u);
}

TEST(Runtime, LongNamesAreCutToWhatAThreadNameHolds) {
  rt::Runtime runtime(2, "controle-plane-client");
  auto name =
      rt::block_on(runtime, []() -> asio::awaitable<std::string> { co_return thread_name(); }());
  EXPECT_EQ(name, "controle-plane-");
}

// The process's threads as the kernel lists them: id -> name. A thread that ends while being
// listed is left out.
std::map<std::string, std::string> process_threads() {
  std::map<std::string, std::string> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) threads.emplace(entry.path().filename().string(), name);
  }
  return threads;
}

// Whoever lists the process's threads right after a runtime is made (a caller counting its
// threads by name) must not find one still wearing the name it inherited from its creator.
// A thread names itself soon after it starts, so one construction rarely shows the gap: many
// do, with both schedulings. An unnamed thread would show this binary's name instead.
TEST(Runtime, EveryThreadCarriesItsNameOnceConstructed) {
  for (int round = 0; round < 300; ++round) {
    const auto before = process_threads();
    rt::Runtime runtime(
        3, "named-runtime",
        round % 2 ? rt::Runtime::Scheduling::per_thread : rt::Runtime::Scheduling::shared);
    std::vector<std::string> started;
    for (const auto& [id, name] : process_threads())
      if (!before.contains(id)) started.push_back(name);
    ASSERT_EQ(started, std::vector<std::string>(3, "named-runtime")) << "round " << round;
  }
}

TEST(Runtime, BlockOnRethrowsWhatTheTaskThrew) {
  rt::Runtime runtime(1, "t");
  EXPECT_THROW(rt::block_on(runtime,
                            []() -> asio::awaitable<void> {
                              throw std::runtime_error("boom");
                              co_return;
                            }()),
               std::runtime_error);
}

TEST(Runtime, JoinHandleReportsValueAndAbnormalEnd) {
  rt::Runtime runtime(2, "t");
  auto ok = rt::spawn(runtime.executor(), []() -> asio::awaitable<int> { co_return 7; }());
  auto bad = rt::spawn(runtime.executor(), []() -> asio::awaitable<void> {
    throw std::logic_error("went wrong");
    co_return;
  }());
  std::optional<rt::Joined<int>> a;
  std::optional<rt::Joined<void>> b;
  ASSERT_EQ(ok.recv_for(kDeadline, a), rt::WaitStatus::ready);
  ASSERT_EQ(bad.recv_for(kDeadline, b), rt::WaitStatus::ready);
  ASSERT_TRUE(a->ok());
  EXPECT_EQ(std::get<0>(a->outcome), 7);
  ASSERT_FALSE(b->ok());
  EXPECT_EQ(std::get<rt::JoinError>(b->outcome).description, "went wrong");
}

// Lets the last owner go on one of the runtime's own threads, so a reaper joins it; `busy_for`
// keeps its other thread in a handler that long first. The handler waits until post() has
// returned here: post() still touches the context after queueing, which must not be gone by
// then.
void let_go_on_its_own_thread(std::shared_ptr<rt::Runtime> runtime,
                              std::chrono::milliseconds busy_for) {
  rt::Latch busy, posted, dropped;
  if (busy_for > 0ms) {
    asio::post(runtime->executor(), [busy_for, busy]() mutable {
      busy.set();
      std::this_thread::sleep_for(busy_for);
    });
    ASSERT_TRUE(busy.wait_for(kDeadline));
  }
  asio::post(runtime->executor(), [runtime, posted, dropped]() mutable {
    (void)posted.wait_for(kDeadline);
    runtime.reset();
    dropped.set();
  });
  runtime.reset();
  posted.set();
  ASSERT_TRUE(dropped.wait_for(kDeadline));
}

TEST(Runtime, ShutdownFromItsOwnWorkerDoesNotDeadlock) {
  // The last owner lets go on a worker: the join moves to the reaper.
  let_go_on_its_own_thread(std::make_shared<rt::Runtime>(2, "t"), 0ms);
}

TEST(Runtime, ShutdownDestroysTasksSuspendedOnPrimitives) {
  // A task waiting on a channel that only the task itself keeps alive is stored in the wait:
  // the runtime's shutdown must still destroy it, with everything it holds.
  auto sentinel = std::make_shared<int>(1);
  std::weak_ptr<int> watch = sentinel;
  {
    rt::Runtime runtime(2, "t");
    auto [tx, rx] = rt::unbounded_channel<int>();
    rt::Latch waiting;
    asio::co_spawn(
        runtime.executor(),
        [](rt::Receiver<int> r, rt::Sender<int> keep, std::shared_ptr<int> held,
           rt::Latch w) -> asio::awaitable<void> {
          w.set();
          (void)co_await r.recv();
          (void)keep;
          (void)held;
        }(std::move(rx), std::move(tx), std::move(sentinel), waiting),
        asio::detached);
    ASSERT_TRUE(waiting.wait_for(kDeadline));
  }
  EXPECT_TRUE(watch.expired());
}

// The end of the process and forking change the whole process for good, so each case runs in
// a forked child of its own: the child ends with _exit, status 0 unless an assertion failed
// there, and an alarm ends it if it hangs. Empty when the child passed, else how it ended.
std::string in_child(const std::function<void()>& body, unsigned hang_seconds = 30) {
  // The child's own failures: the parent's, up to the fork, are copied into it.
  const auto* result = testing::UnitTest::GetInstance()->current_test_info()->result();
  const int parts_before = result->total_part_count();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    alarm(hang_seconds);
    body();
    std::fflush(stdout);
    _exit(result->total_part_count() > parts_before ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 0 ? "" : "child failed: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "child hung";
  if (WIFSIGNALED(status)) return std::string("child killed: ") + strsignal(WTERMSIG(status));
  return "child ended oddly";
}

bool thread_named(const std::string& name) {
  for (const auto& [id, n] : process_threads())
    if (n == name) return true;
  return false;
}

// Until no thread wears `name`; a reaper wears the name of the runtime thread that made it. Even
// a joined thread may still be listed for a moment: the join returns before the kernel has
// finished ending it.
bool gone_in_time(const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (thread_named(name) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  return !thread_named(name);
}

// The end of the process: every runtime alive stops, its suspended tasks never resume, and its
// threads are gone once stop_all returns, but for one still in a handler past the bound, which
// is let go with its runtime (still alive for it) rather than waited for. Owners dropping their
// runtimes afterwards return at once, even while that handler is still running.
TEST(StopAll, LeavesNoThreadAtWorkAndLetsABusyOneGo) {
  const auto end = [] {
    auto idle = std::make_shared<rt::Runtime>(2, "stop-idle", rt::Runtime::Scheduling::per_thread);
    auto busy = std::make_shared<rt::Runtime>(1, "stop-busy");
    std::atomic<bool> resumed{false};
    asio::co_spawn(
        idle->executor(),
        [&resumed]() -> asio::awaitable<void> {
          co_await rt::sleep_until(rt::deadline_after(300ms));
          resumed = true;
        },
        asio::detached);
    rt::Latch in_handler;
    std::atomic<bool> release{false};
    std::atomic<bool> ran_after{false};
    asio::post(busy->executor(), [&, in_handler]() mutable {
      in_handler.set();
      while (!release) std::this_thread::sleep_for(1ms);
    });
    asio::post(busy->executor(), [&ran_after] { ran_after = true; });
    ASSERT_TRUE(in_handler.wait_for(kDeadline));

    rt::Runtime::stop_all(50ms);
    EXPECT_TRUE(thread_named("stop-busy"));
    EXPECT_TRUE(gone_in_time("stop-idle"));

    idle.reset();
    busy.reset();  // its thread is still in the handler: a wait here would hang
    release = true;
    EXPECT_TRUE(gone_in_time("stop-busy"));
    EXPECT_FALSE(ran_after);
    std::this_thread::sleep_for(400ms);  // past the timer
    EXPECT_FALSE(resumed);
  };
  EXPECT_EQ(in_child(end), "");
}

// What a task abandoned in a runtime holds (a transfer, a handle, a log record) must not be
// destroyed once stop_all has returned: the exit handlers and static destructors run then. A
// witness in a suspended task's frame notes whether its destructor began or ended after that;
// it is slow, so a destruction that began earlier is still under way when stop_all looks.
std::atomic<bool> g_stop_all_returned{false};
std::atomic<bool> g_destruction_began{false};
std::atomic<int> g_late_destructions{0};

struct Witness {
  Witness() = default;
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;
  ~Witness() {
    g_destruction_began = true;
    if (g_stop_all_returned) ++g_late_destructions;
    std::this_thread::sleep_for(20ms);
    if (g_stop_all_returned) ++g_late_destructions;
  }
};

void abandon_witness(rt::Runtime& runtime) {
  rt::Latch suspended;
  asio::co_spawn(
      runtime.executor(),
      [](std::shared_ptr<Witness> held, rt::Latch s) -> asio::awaitable<void> {
        s.set();
        co_await rt::sleep_for(1h);
        (void)held;
      }(std::make_shared<Witness>(), suspended),
      asio::detached);
  ASSERT_TRUE(suspended.wait_for(kDeadline));
}

TEST(StopAll, NothingAbandonedIsDestroyedAfterItReturns) {
  struct Case {
    const char* name;
    int rounds;
    std::function<void(int round)> run;
  };
  const auto stop_all = [] {
    rt::Runtime::stop_all(2s);
    g_stop_all_returned = true;
  };
  const std::vector<Case> cases = {
      {"an owner lets go after stop_all", 1,
       [&](int) {
         auto runtime =
             std::make_shared<rt::Runtime>(2, "late-owner", rt::Runtime::Scheduling::per_thread);
         abandon_witness(*runtime);
         stop_all();
         runtime.reset();
       }},
      {"an owner's destruction is under way when stop_all begins", 1,
       [&](int) {
         auto runtime = std::make_shared<rt::Runtime>(1, "destroyed");
         abandon_witness(*runtime);
         std::thread owner([runtime = std::move(runtime)]() mutable { runtime.reset(); });
         const auto until = std::chrono::steady_clock::now() + kDeadline;
         while (!g_destruction_began && std::chrono::steady_clock::now() < until)
           std::this_thread::sleep_for(1ms);
         stop_all();
         owner.join();
       }},
      {"a reaper still joins a busy thread when stop_all returns", 1,
       [&](int) {
         auto runtime = std::make_shared<rt::Runtime>(2, "reaped-busy");
         abandon_witness(*runtime);
         let_go_on_its_own_thread(std::move(runtime), 400ms);
         rt::Runtime::stop_all(50ms);
         g_stop_all_returned = true;
         EXPECT_TRUE(gone_in_time("reaped-busy"));  // the handler ends, the reaper joins
       }},
      // The reaper joins at about the time stop_all looks: its destruction, if it starts
      // first, is waited for; otherwise it never happens.
      {"a reaper races stop_all", 20,
       [&](int round) {
         auto runtime = std::make_shared<rt::Runtime>(
             2, "reaped-race",
             round % 2 ? rt::Runtime::Scheduling::per_thread : rt::Runtime::Scheduling::shared);
         abandon_witness(*runtime);
         let_go_on_its_own_thread(std::move(runtime), 0ms);
         std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
         stop_all();
         EXPECT_TRUE(gone_in_time("reaped-race"));
       }},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      const auto outcome = in_child([&] {
        c.run(round);
        EXPECT_EQ(g_late_destructions, 0);
      });
      EXPECT_EQ(outcome, "") << c.name << ", round " << round;
    }
  }
}

// stop_all never waits for a join it does not own: another thread shutting a runtime down
// waits for a handler that is busy for seconds, and stop_all keeps its own bound regardless.
TEST(StopAll, KeepsItsBoundWhileAnotherThreadJoinsABusyRuntime) {
  struct Case {
    const char* name;
    // Starts the join elsewhere; the runtime's one handler is then busy.
    std::function<void(std::shared_ptr<rt::Runtime>, std::vector<std::thread>&)> join;
  };
  const std::vector<Case> cases = {
      {"a shutdown on another thread",
       [](std::shared_ptr<rt::Runtime> runtime, std::vector<std::thread>& threads) {
         threads.emplace_back([runtime] { runtime->shutdown(); });
       }},
      {"a reaper",
       [](std::shared_ptr<rt::Runtime> runtime, std::vector<std::thread>&) {
         let_go_on_its_own_thread(std::move(runtime), 0ms);
       }},
  };
  for (const auto& c : cases) {
    const auto outcome = in_child([&] {
      auto runtime = std::make_shared<rt::Runtime>(2, "joined-busy");
      std::atomic<bool> release{false}, saw_stop{false};
      rt::Latch busy;
      asio::post(runtime->executor(), [&, busy]() mutable {
        busy.set();
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (!release && std::chrono::steady_clock::now() < until) {
          if (rt::Runtime::stopping_here()) saw_stop = true;
          std::this_thread::sleep_for(1ms);
        }
      });
      ASSERT_TRUE(busy.wait_for(kDeadline));
      std::vector<std::thread> threads;
      c.join(std::move(runtime), threads);
      const auto seen = std::chrono::steady_clock::now() + kDeadline;
      while (!saw_stop && std::chrono::steady_clock::now() < seen) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(saw_stop);

      const auto before = std::chrono::steady_clock::now();
      rt::Runtime::stop_all(100ms);
      EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
      release = true;
      for (auto& t : threads) t.join();
      EXPECT_TRUE(gone_in_time("joined-busy"));
    });
    EXPECT_EQ(outcome, "") << c.name;
  }
}

// A second shutdown from another thread returns only once the first one's join is done: its
// caller may then free what the runtime's handlers use.
TEST(Runtime, ASecondShutdownWaitsForTheFirstOnesJoin) {
  auto runtime = std::make_shared<rt::Runtime>(1, "t");
  std::atomic<bool> release{false}, handler_done{false}, saw_stop{false};
  rt::Latch busy;
  asio::post(runtime->executor(), [&, busy]() mutable {
    busy.set();
    while (!release) {
      if (rt::Runtime::stopping_here()) saw_stop = true;
      std::this_thread::sleep_for(1ms);
    }
    handler_done = true;
  });
  ASSERT_TRUE(busy.wait_for(kDeadline));
  std::thread first([&] { runtime->shutdown(); });
  const auto seen = std::chrono::steady_clock::now() + kDeadline;
  while (!saw_stop && std::chrono::steady_clock::now() < seen) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(saw_stop);
  std::atomic<bool> second_returned{false};
  bool done_when_returned = false;
  std::thread second([&] {
    runtime->shutdown();
    done_when_returned = handler_done;
    second_returned = true;
  });
  const auto until = std::chrono::steady_clock::now() + 100ms;
  while (!second_returned && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  release = true;
  first.join();
  second.join();
  EXPECT_TRUE(done_when_returned);
}

// Once the process is ending, a second shutdown no longer waits for the first one's join: the
// handler it would wait for may be busy for good, and the end must not stall on it.
TEST(StopAll, LetsASecondShutdownReturnWhileTheFirstStillJoins) {
  const auto end = [] {
    auto runtime = std::make_shared<rt::Runtime>(1, "second-stop");
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto saw_stop = std::make_shared<std::atomic<bool>>(false);
    rt::Latch busy;
    asio::post(runtime->executor(), [release, saw_stop, busy]() mutable {
      busy.set();
      while (!*release) {
        if (rt::Runtime::stopping_here()) *saw_stop = true;
        std::this_thread::sleep_for(1ms);
      }
    });
    ASSERT_TRUE(busy.wait_for(kDeadline));
    std::thread first([runtime] { runtime->shutdown(); });
    const auto seen = std::chrono::steady_clock::now() + kDeadline;
    while (!*saw_stop && std::chrono::steady_clock::now() < seen) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(*saw_stop);
    rt::Runtime::stop_all(50ms);
    runtime->shutdown();  // the handler is still busy: a wait here would hang
    *release = true;
    first.join();
  };
  EXPECT_EQ(in_child(end, 10), "");
}

// A forked child inherits the parent's runtimes as memory only: their threads are in the
// parent, their contexts as those threads left them. They are left alone (a join would fail,
// a context's destructor could block on a condition another thread held), and the child's own
// runtimes work as usual, stop_all included. The fork is made from an ordinary thread and from
// one of a runtime's threads, which the child then no longer counts as that runtime's.
TEST(Fork, InheritedRuntimesAreLeftAloneAndTheChildsOwnWork) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer cannot follow a child that makes threads after forking a "
                    "process with threads: it mistakes them for the parent's";
  auto a = std::make_shared<rt::Runtime>(2, "parent-a", rt::Runtime::Scheduling::per_thread);
  auto b = std::make_shared<rt::Runtime>(1, "parent-b");
  abandon_witness(*a);
  const std::function<void()> child = [&] {
    EXPECT_TRUE(a->inherited());
    EXPECT_TRUE(b->inherited());
    EXPECT_FALSE(a->in_worker_thread());
    EXPECT_FALSE(rt::Runtime::stopping_here());
    {
      rt::Runtime own(2, "child-own");
      EXPECT_FALSE(own.inherited());
      EXPECT_EQ(
          rt::block_on(own, []() -> asio::awaitable<std::string> { co_return thread_name(); }()),
          "child-own");
    }
    EXPECT_TRUE(gone_in_time("child-own"));
    a.reset();
    rt::Runtime left(2, "child-left", rt::Runtime::Scheduling::per_thread);
    abandon_witness(left);
    // Inherited runtimes, whose threads never leave here, are not waited for.
    const auto before = std::chrono::steady_clock::now();
    rt::Runtime::stop_all(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    EXPECT_TRUE(gone_in_time("child-left"));
    b->shutdown();
    b.reset();
  };
  // The parent's other runtime threads are held in a handler while the process forks: the
  // child inherits them mid-handler, and none is inside the allocator then (a sanitizer's
  // allocator does not keep its locks over a fork as the C library's does).
  const auto forking_thread = a->executor();
  const auto other_thread = a->executor();
  const auto held_for_fork = [](std::vector<asio::io_context::executor_type> held,
                                const std::function<std::string()>& fork) {
    struct Hold {
      std::atomic<bool> release{false};
      std::atomic<std::size_t> holding{0};
    };
    auto hold = std::make_shared<Hold>();
    for (const auto& ex : held) {
      asio::post(ex, [hold] {
        ++hold->holding;
        while (!hold->release) std::this_thread::sleep_for(1ms);
      });
    }
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (hold->holding != held.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    auto outcome = hold->holding == held.size() ? fork() : "parent threads not held";
    hold->release = true;
    return outcome;
  };
  struct Case {
    const char* name;
    std::function<std::string()> fork_from;
  };
  const std::vector<Case> cases = {
      {"an ordinary thread",
       [&] {
         return held_for_fork({forking_thread, other_thread, b->executor()},
                              [&] { return in_child(child); });
       }},
      {"a runtime thread",
       [&] {
         return held_for_fork({other_thread, b->executor()}, [&] {
           // The body by pointer: a coroutine lambda's captures end with the expression.
           auto forked =
               rt::spawn(forking_thread,
                         [](const std::function<void()>* body) -> asio::awaitable<std::string> {
                           co_return in_child(*body);
                         }(&child));
           std::optional<rt::Joined<std::string>> out;
           if (forked.recv_for(60s, out) != rt::WaitStatus::ready || !out->ok())
             return std::string("no outcome");
           return std::get<0>(out->outcome);
         });
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fork_from(), "") << c.name;
  // The parent's runtimes are untouched by whatever the child did.
  EXPECT_FALSE(a->inherited());
  EXPECT_EQ(rt::block_on(*b, []() -> asio::awaitable<int> { co_return 5; }()), 5);
  a.reset();
  b.reset();
  EXPECT_TRUE(gone_in_time("parent-a"));
  EXPECT_TRUE(gone_in_time("parent-b"));
}

// ---------------------------------------------------------------------------------------------

// A lent runtime's context runs on the threads waiting for their work, one at a time: every
// thread's work is done, no two handlers ever overlap, and a thread whose work another ran
// returns as soon as it is done rather than at its deadline.
TEST(Lent, OneThreadRunsItAtATimeAndEachLeavesWhenItsWorkIsDone) {
  rt::Runtime lent{rt::Runtime::Lent{}};
  const auto waker = lent.waker();
  constexpr int kThreads = 6, kItems = 300;
  std::atomic<int> inside{0}, overlaps{0};
  std::atomic<bool> late{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        asio::post(lent.executor(), [&, done, waker] {
          if (inside.fetch_add(1) != 0) ++overlaps;
          inside.fetch_sub(1);
          done->store(true);
          waker();
        });
        const std::function<bool()> finished = [&done = *done] { return done.load(); };
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!finished()) ASSERT_TRUE(lent.lend(finished, until));
        if (std::chrono::steady_clock::now() >= until) late = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(late);
}

// Nothing runs a stopped or inherited context: a waiting thread is woken by the stop and every
// lend says no from then on; a handler may let the runtime go while it runs; the thread
// running the context cannot lend itself again from a handler.
TEST(Lent, StopWakesTheWaitingAndAHandlerMayLetTheRuntimeGo) {
  auto lent = std::make_shared<rt::Runtime>(rt::Runtime::Lent{});
  const std::function<bool()> never = [] { return false; };
  std::atomic<bool> in_handler{false}, release{false}, nested{true};
  asio::post(lent->executor(), [&] {
    nested = lent->lend(never, std::chrono::steady_clock::now() + 1s);
    in_handler = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  std::thread runner([&] { lent->lend(never, std::chrono::steady_clock::now() + kDeadline); });
  while (!in_handler) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(nested);
  std::atomic<bool> waiter_said{true};
  const auto before = std::chrono::steady_clock::now();
  std::thread waiter(
      [&] { waiter_said = lent->lend(never, std::chrono::steady_clock::now() + kDeadline); });
  std::this_thread::sleep_for(50ms);
  lent->shutdown();
  waiter.join();
  EXPECT_FALSE(waiter_said);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kDeadline / 2);
  release = true;
  runner.join();
  EXPECT_FALSE(lent->lend(never, std::chrono::steady_clock::now() + 1s));

  // The last owner let go inside a handler run by a lending thread.
  auto held = std::make_shared<rt::Runtime>(rt::Runtime::Lent{});
  std::atomic<bool> ran{false};
  rt::Runtime* raw = held.get();
  asio::post(held->executor(), [&held, &ran] {
    held.reset();
    ran = true;
  });
  raw->lend([&] { return ran.load(); }, std::chrono::steady_clock::now() + kDeadline);
  EXPECT_TRUE(ran);
}

// However a thread's run of the context ends, the context is handed on: a handler that throws
// reaches the lending thread, and the next thread runs what is queued after it. A handler that
// runs another lent runtime to its end still cannot lend its own again.
TEST(Lent, AThrowingHandlerOrANestedLendLeavesTheContextUsable) {
  rt::Runtime lent{rt::Runtime::Lent{}};
  const auto waker = lent.waker();
  std::atomic<bool> after{false};
  asio::post(lent.executor(), [] { throw std::runtime_error("handler failed"); });
  asio::post(lent.executor(), [&] {
    after = true;
    waker();
  });
  const std::function<bool()> ran_after = [&] { return after.load(); };
  std::thread first([&] {
    EXPECT_THROW(lent.lend(ran_after, std::chrono::steady_clock::now() + kDeadline),
                 std::runtime_error);
  });
  first.join();
  std::thread second(
      [&] { EXPECT_TRUE(lent.lend(ran_after, std::chrono::steady_clock::now() + kDeadline)); });
  second.join();
  EXPECT_TRUE(after);

  rt::Runtime other{rt::Runtime::Lent{}};
  std::atomic<bool> other_ran{false}, inner_done{false};
  std::atomic<int> nested_again{-1};
  asio::post(other.executor(), [&] { other_ran = true; });
  asio::post(lent.executor(), [&] {
    other.lend([&] { return other_ran.load(); }, std::chrono::steady_clock::now() + kDeadline);
    nested_again = lent.lend([] { return false; }, std::chrono::steady_clock::now() + 1s);
    inner_done = true;
    waker();
  });
  lent.lend([&] { return inner_done.load(); }, std::chrono::steady_clock::now() + kDeadline);
  EXPECT_TRUE(other_ran);
  EXPECT_EQ(nested_again.load(), 0);
}

// At the end of the process a thread in one of a lent runtime's handlers is waited for within
// the bound and runs nothing after it; in a forked child the parent's lent runtime says no.
TEST(Lent, StopAllWaitsForTheRunningThreadAndAForkedChildRunsNothing) {
  const auto end = [] {
    auto lent = std::make_shared<rt::Runtime>(rt::Runtime::Lent{});
    std::atomic<bool> in_handler{false}, ran_after{false};
    asio::post(lent->executor(), [&] {
      in_handler = true;
      std::this_thread::sleep_for(200ms);
    });
    asio::post(lent->executor(), [&] { ran_after = true; });
    std::thread runner(
        [&] { lent->lend([] { return false; }, std::chrono::steady_clock::now() + kDeadline); });
    while (!in_handler) std::this_thread::sleep_for(1ms);
    const auto before = std::chrono::steady_clock::now();
    rt::Runtime::stop_all(5s);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 100ms);  // the handler's end
    EXPECT_LT(waited, 4s);
    runner.join();
    EXPECT_FALSE(ran_after);
  };
  EXPECT_EQ(in_child(end), "");

  rt::Runtime parents{rt::Runtime::Lent{}};
  const std::function<void()> child = [&] {
    EXPECT_TRUE(parents.inherited());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(parents.lend([] { return false; }, std::chrono::steady_clock::now() + 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  };
  EXPECT_EQ(in_child(child), "");
}

TEST(Channel, KeepsOrderAcrossProducersAndEndsWhenSendersAreGone) {
  rt::Runtime runtime(3, "t");
  auto [tx, rx] = rt::unbounded_channel<int>();
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        ASSERT_TRUE(tx.send(std::move(v)));
      }
    });
  }
  tx.reset();
  auto seen = rt::block_on(runtime, [](rt::Receiver<int> r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await r.recv()) got.push_back(*v);
    co_return got;
  }(std::move(rx)));
  for (auto& t : producers) t.join();
  ASSERT_EQ(seen.size(), 3u * kPerProducer);
  // Per producer, values come out in the order they were sent.
  std::vector<int> last(3, -1);
  for (int v : seen) {
    int p = v / kPerProducer;
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
}

TEST(Channel, InterleavedBurstsKeepTheirOrder) {
  auto [tx, rx] = rt::unbounded_channel<std::unique_ptr<int>>();
  int next_sent = 0, next_taken = 0;
  // Bursts of every size, taken partly before the next one: values sent while older ones wait
  // come out after them, also across a burst far above the usual level and the shrink after.
  for (int burst : {1, 3, 2, 70, 5, 5000, 1, 0, 40}) {
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(next_sent++)));
    for (int i = 0; i < (burst + 1) / 2; ++i) {
      auto v = rx.try_recv();
      ASSERT_TRUE(v && *v);
      ASSERT_EQ(**v, next_taken++);
    }
  }
  while (auto v = rx.try_recv()) ASSERT_EQ(**v, next_taken++);
  EXPECT_EQ(next_taken, next_sent);
}

TEST(Channel, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  { auto gone = std::move(rx); }
  std::string v = "kept";
  EXPECT_FALSE(tx.send(std::move(v)));
  EXPECT_EQ(v, "kept");
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, BlockingReceiveHonoursItsDeadlineAndSeesTheEnd) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  std::optional<int> out;
  EXPECT_EQ(rx.recv_for(1ms, out), rt::WaitStatus::timed_out);
  std::thread t([tx = std::move(tx)]() mutable {
    int v = 5;
    (void)tx.send(std::move(v));
  });
  EXPECT_EQ(rx.recv_for(kDeadline, out), rt::WaitStatus::ready);
  EXPECT_EQ(out, 5);
  t.join();
  EXPECT_EQ(rx.recv_for(kDeadline, out), rt::WaitStatus::closed);
}

TEST(Channel, CancelledReceiveLosesNothing) {
  rt::Runtime runtime(2, "t");
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto strand = asio::make_strand(runtime.executor());
  // A receive that loses a race is cancelled; the value sent later is still there.
  auto r = rt::block_on(runtime, asio::co_spawn(
                                     strand,
                                     [&rx]() -> asio::awaitable<int> {
                                       auto first = co_await (rx.ready() || rt::sleep_for(1ms));
                                       co_return static_cast<int>(first.index());
                                     },
                                     asio::use_awaitable));
  EXPECT_EQ(r, 1);
  int v = 9;
  ASSERT_TRUE(tx.send(std::move(v)));
  std::optional<int> out;
  EXPECT_EQ(rx.recv_for(kDeadline, out), rt::WaitStatus::ready);
  EXPECT_EQ(out, 9);
}

TEST(Readiness, LosingARaceAfterBeingWokenLosesNothing) {
  // Each readiness wait is satisfied at once (a value is queued) but races an already-set latch
  // that completes first: nothing is taken, so the value is there for the next receive.
  rt::Runtime runtime(3, "t");
  auto [tx, rx] = rt::unbounded_channel<int>();
  for (int i = 0; i < 50; ++i) {
    int v = i;
    ASSERT_TRUE(tx.send(std::move(v)));
  }
  tx.reset();  // a lost value shows as a premature end, not a hang
  auto [otx, orx] = rt::oneshot<int>();
  ASSERT_TRUE(otx.send(7));
  rt::Latch won;
  won.set();
  auto strand = asio::make_strand(runtime.executor());
  auto got = rt::block_on(runtime, asio::co_spawn(
                                       strand,
                                       [&]() -> asio::awaitable<std::vector<int>> {
                                         std::vector<int> seen;
                                         for (int i = 0; i < 50; ++i) {
                                           (void)co_await (won.wait() || rx.ready());
                                           seen.push_back(rx.try_recv().value_or(-2));
                                         }
                                         (void)co_await (won.wait() || orx.ready());
                                         seen.push_back(orx.try_recv().value_or(-2));
                                         co_await rx.ready();  // the end
                                         co_return seen;
                                       },
                                       asio::use_awaitable));
  ASSERT_EQ(got.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(got[50], 7);
}

// ---------------------------------------------------------------------------------------------

TEST(Oneshot, DeliversToAnAsioWaiter) {
  rt::Runtime runtime(2, "t");
  auto [tx, rx] = rt::oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply")); });
  auto got = rt::block_on(runtime, rx.recv());
  t.join();
  EXPECT_EQ(got, "reply");
}

TEST(Oneshot, DroppedSenderReportsClosed) {
  rt::Runtime runtime(1, "t");
  auto [tx, rx] = rt::oneshot<int>();
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_complete());
  EXPECT_EQ(rt::block_on(runtime, rx.recv()), std::nullopt);
  std::optional<int> out;
  EXPECT_EQ(rx.recv_for(0s, out), rt::WaitStatus::closed);
}

TEST(Oneshot, SendAfterReceiverDroppedKeepsTheValue) {
  auto [tx, rx] = rt::oneshot<std::string>();
  { auto gone = std::move(rx); }
  std::string v = "late";
  EXPECT_FALSE(tx.send(std::move(v)));
  EXPECT_EQ(v, "late");
}

TEST(Oneshot, CompletionCallbackRunsOnceOnTheCompletingThreadOrAtOnce) {
  auto [tx, rx] = rt::oneshot<int>();
  std::atomic<int> calls{0};
  std::thread::id ran_on;
  rx.on_complete([&] {
    ++calls;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(calls, 0);
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(3)); });
  const auto sender_id = t.get_id();
  t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ran_on, sender_id);
  EXPECT_EQ(rx.try_recv(), 3);
  // Registered after completion: runs here, at once.
  rx.on_complete([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Oneshot, CallbackAlsoRunsWhenTheSenderIsDropped) {
  auto [tx, rx] = rt::oneshot<int>();
  bool called = false;
  rx.on_complete([&] { called = true; });
  { auto gone = std::move(tx); }
  EXPECT_TRUE(called);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Oneshot, DeadlineWaitTimesOut) {
  auto [tx, rx] = rt::oneshot<int>();
  std::optional<int> out;
  EXPECT_EQ(rx.recv_for(1ms, out), rt::WaitStatus::timed_out);
}

// ---------------------------------------------------------------------------------------------

TEST(Notify, KeepsOnePermitForALaterWait) {
  rt::Runtime runtime(1, "t");
  rt::Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  rt::block_on(runtime, n.notified());
  EXPECT_FALSE(n.wait_for(1ms));
}

TEST(Notify, WakesASuspendedWaiter) {
  rt::Runtime runtime(2, "t");
  rt::Notify n;
  auto h = rt::spawn(runtime.executor(), n.notified());
  std::optional<rt::Joined<void>> out;
  EXPECT_EQ(h.recv_for(5ms, out), rt::WaitStatus::timed_out);
  n.notify_one();
  EXPECT_EQ(h.recv_for(kDeadline, out), rt::WaitStatus::ready);
  EXPECT_TRUE(out->ok());
}

TEST(Latch, EveryWaitCompletesOnceSetEvenLaterOnes) {
  rt::Runtime runtime(2, "t");
  rt::Latch latch;
  auto early1 = rt::spawn(runtime.executor(), latch.wait());
  auto early2 = rt::spawn(runtime.executor(), latch.wait());
  latch.set();
  std::optional<rt::Joined<void>> out;
  EXPECT_EQ(early1.recv_for(kDeadline, out), rt::WaitStatus::ready);
  EXPECT_EQ(early2.recv_for(kDeadline, out), rt::WaitStatus::ready);
  rt::block_on(runtime, latch.wait());
  EXPECT_TRUE(latch.wait_for(0s));
  EXPECT_TRUE(latch.wait_for(0s));
}

// ---------------------------------------------------------------------------------------------

TEST(Cancellation, TokenWakesWaitersAndCallbacks) {
  rt::Runtime runtime(2, "t");
  rt::CancellationToken token;
  auto clone = token;
  int callbacks = 0;
  token.on_cancel([&] { ++callbacks; });
  auto h = rt::spawn(runtime.executor(), clone.cancelled());
  EXPECT_FALSE(token.is_cancelled());
  clone.cancel();
  clone.cancel();
  std::optional<rt::Joined<void>> out;
  EXPECT_EQ(h.recv_for(kDeadline, out), rt::WaitStatus::ready);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(callbacks, 1);
}

TEST(Cancellation, DropGuardCancelsUnlessDisarmed) {
  rt::CancellationToken a, b;
  { rt::DropGuard g(a); }
  EXPECT_TRUE(a.is_cancelled());
  {
    rt::DropGuard g(b);
    auto t = g.disarm();
    EXPECT_TRUE(t.has_value());
  }
  EXPECT_FALSE(b.is_cancelled());
}

TEST(Select, FirstToCompleteWinsAndTheOtherIsCancelled) {
  rt::Runtime runtime(3, "t");
  auto strand = asio::make_strand(runtime.executor());
  rt::CancellationToken token;
  auto r = rt::block_on(runtime, asio::co_spawn(
                                     strand,
                                     [token]() mutable -> asio::awaitable<std::size_t> {
                                       auto t2 = token;
                                       auto v = co_await (t2.cancelled() || rt::sleep_for(1ms));
                                       co_return v.index();
                                     },
                                     asio::use_awaitable));
  EXPECT_EQ(r, 1u);
  token.cancel();
  auto r2 = rt::block_on(runtime, asio::co_spawn(
                                      strand,
                                      [token]() mutable -> asio::awaitable<std::size_t> {
                                        auto v = co_await (token.cancelled() || rt::sleep_for(1h));
                                        co_return v.index();
                                      },
                                      asio::use_awaitable));
  EXPECT_EQ(r2, 0u);
}

TEST(Select, DeadlineOnOneWait) {
  rt::Runtime runtime(2, "t");
  auto strand = asio::make_strand(runtime.executor());
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto r = rt::block_on(runtime, asio::co_spawn(
                                     strand,
                                     [&rx]() -> asio::awaitable<bool> {
                                       auto v = co_await rt::with_deadline(rx.recv(),
                                                                           rt::deadline_after(1ms));
                                       co_return v.has_value();
                                     },
                                     asio::use_awaitable));
  EXPECT_FALSE(r);
  EXPECT_EQ(rt::deadline_after(std::chrono::steady_clock::duration::max()), rt::steady_time::max());
}

TEST(Interval, MissedTicksComeAtOnceWithoutShiftingTheSchedule) {
  rt::Runtime runtime(1, "t");
  // Four ticks are already due: they complete without waiting, one after another, and the
  // schedule stays on its grid instead of restarting from now.
  const auto start = std::chrono::steady_clock::now() - 70ms;
  auto next = rt::block_on(runtime, [start]() -> asio::awaitable<rt::steady_time> {
    rt::Interval iv(20ms, start);
    for (int i = 0; i < 4; ++i) co_await iv.tick();
    co_return iv.next_due();
  }());
  EXPECT_EQ(next, start + 80ms);
}

TEST(Interval, CancelledTickIsNotUsedUp) {
  rt::Runtime runtime(2, "t");
  auto strand = asio::make_strand(runtime.executor());
  auto due = rt::block_on(runtime,
                          asio::co_spawn(
                              strand,
                              []() -> asio::awaitable<std::pair<rt::steady_time, rt::steady_time>> {
                                rt::Interval iv(1h);
                                co_await iv.tick();  // immediate
                                const auto before = iv.next_due();
                                (void)co_await (iv.tick() || rt::sleep_for(1ms));
                                co_return std::pair{before, iv.next_due()};
                              },
                              asio::use_awaitable));
  EXPECT_EQ(due.first, due.second);
}

TEST(FakeClock, MovesOnlyWhenAdvanced) {
  rt::FakeClock clock;
  const auto t0 = clock.now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(121s);
  EXPECT_EQ(clock.now() - t0, 121s);
}

TEST(Timing, DefaultsAreTheTransportPeriods) {
  rt::Timing t;
  EXPECT_EQ(t.retry, 2s);
  EXPECT_EQ(t.ping, 5s);
  EXPECT_EQ(t.silence, 60s);
  EXPECT_EQ(t.close, 32s);
  EXPECT_EQ(t.missing, 120s);
}

}  // namespace

namespace {
struct Counted final : rt::Wakeable {
  explicit Counted(std::vector<int>& log, int id) : log(log), id(id) {}
  void wake_now() noexcept override { log.push_back(id); }
  std::vector<int>& log;
  int id;
};
}  // namespace

TEST(WakeBatch, HoldsWakeUpsOnlyInsideItsScopeOnItsThreadUntilReleased) {
  std::vector<int> log;
  rt::WakeBatch outer, inner;
  EXPECT_EQ(rt::WakeBatch::current(), nullptr);
  {
    rt::WakeBatch::Scope a(outer);
    EXPECT_EQ(rt::WakeBatch::current(), &outer);
    outer.hold(std::make_shared<Counted>(log, 1));
    {
      rt::WakeBatch::Scope b(inner);
      EXPECT_EQ(rt::WakeBatch::current(), &inner);
      inner.hold(std::make_shared<Counted>(log, 2));
    }
    EXPECT_EQ(rt::WakeBatch::current(), &outer);  // the nested scope gave the outer one back
    rt::WakeBatch* elsewhere = &outer;
    std::thread([&] { elsewhere = rt::WakeBatch::current(); }).join();
    EXPECT_EQ(elsewhere, nullptr);
    outer.hold(std::make_shared<Counted>(log, 3));
  }
  EXPECT_EQ(rt::WakeBatch::current(), nullptr);
  EXPECT_TRUE(log.empty());
  outer.release();
  EXPECT_EQ(log, (std::vector<int>{1, 3}));
  outer.release();  // nothing twice
  EXPECT_EQ(log, (std::vector<int>{1, 3}));
  {
    rt::WakeBatch batch;
    batch.hold(std::make_shared<Counted>(log, 4));
  }  // a batch that goes wakes what it held
  EXPECT_EQ(log, (std::vector<int>{1, 3, 4}));
  inner.release();
  EXPECT_EQ(log, (std::vector<int>{1, 3, 4, 2}));
}
