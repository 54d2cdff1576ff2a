// Name lookups: each on a thread of its own, so one that hangs (a name server that never answers)
// holds up no other request, and a request waiting for one ends when it would have ended anyway
// (its time-outs, a caller giving up, cancellation) while the lookup goes on in the background.
// The addresses and failures are what Asio's resolver gives; abandoned lookups that finish
// after their client is gone touch nothing of it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrali_http_client/http.hpp"
#include "kestrali_http_client/resolve.hpp"
#include "support/scoped_env.hpp"

namespace khc = kestrali_http_client;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Failures the stand-in lookup gives for these names.
struct FailingName {
  const char* host;
  int status;
  boost::system::error_code expected;
};
const FailingName kFailingNames[] = {
    {"noname.test", EAI_NONAME, asio::error::host_not_found},
    {"nodata.test", EAI_NODATA, asio::error::host_not_found},
    {"again.test", EAI_AGAIN, asio::error::host_not_found_try_again},
    {"fail.test", EAI_FAIL, asio::error::no_recovery},
    {"memory.test", EAI_MEMORY, asio::error::no_memory},
    {"service.test", EAI_SERVICE, asio::error::service_not_found},
    {"system.test", EAI_SYSTEM, {EMFILE, asio::error::get_system_category()}},
};

// What the stand-in lookup shares with the tests. Never freed: a lookup thread may outlive a test.
struct Names {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int hanging = 0;  // lookups inside a hang now
  int begun = 0;    // hangs begun since the test started
  addrinfo hints{};
};
Names& names() {
  static Names* n = new Names;
  return *n;
}

// Names starting "hangs" wait until released, then fail as a name server that never answered;
// "listed.test" gives ::1, 127.0.0.2 and 127.0.0.1 in that order; "soon-<n>…" is localhost after
// n µs; the failing names fail; any other name is looked up for real.
int stand_in_lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
  const std::string h = host ? host : "";
  Names& n = names();
  {
    std::lock_guard lock(n.mu);
    n.hints = *hints;
  }
  if (h.starts_with("hangs")) {
    std::unique_lock lock(n.mu);
    ++n.hanging;
    ++n.begun;
    n.cv.notify_all();
    n.cv.wait(lock, [&] { return n.released; });
    --n.hanging;
    n.cv.notify_all();
    return EAI_AGAIN;
  }
  if (h.starts_with("soon-")) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::atoi(h.c_str() + 5)));
    return ::getaddrinfo("localhost", service, hints, out);
  }
  for (const FailingName& f : kFailingNames) {
    if (h == f.host) {
      errno = EMFILE;
      return f.status;
    }
  }
  if (h == "listed.test") {
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo** tail = out;
    for (const char* a : {"::1", "127.0.0.2", "127.0.0.1"}) {
      if (const int s = ::getaddrinfo(a, service, &numeric, tail)) return s;
      while (*tail) tail = &(*tail)->ai_next;
    }
    return 0;
  }
  return ::getaddrinfo(host, service, hints, out);
}

// A loopback listener answering every request "ok" on a connection of its own.
class OkServer {
 public:
  OkServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string_view answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~OkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
  }
  std::string url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_) + "/";
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
};

khc::Request get_from(const std::string& url) {
  khc::Request r;
  r.url = url;
  return r;
}

khc::HttpClient client_with(khc::ClientBuilder b) {
  auto built = b.build();
  if (!built) throw std::runtime_error("client");
  return *built;
}

using Resolved = wire::Result<khc::engine::Endpoints, boost::system::error_code>;

// Through optional: use_future needs a default-constructible result.
asio::awaitable<std::optional<Resolved>> resolve_once(std::string host, std::uint16_t port) {
  khc::engine::Gate gate;
  co_return co_await khc::engine::resolve(host, port, gate);
}

// `resolve` run on an io_context of the calling thread.
Resolved resolve_here(const std::string& host, std::uint16_t port) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, resolve_once(host, port), asio::use_future);
  ioc.run();
  return *done.get();
}

class Resolve : public ::testing::Test {
 protected:
  Resolve() {
    env_.without_proxies();
    std::lock_guard lock(names().mu);
    names().released = false;
    names().begun = 0;
    khc::engine::set_lookup_for_testing(&stand_in_lookup);
  }
  ~Resolve() override {
    release();
    khc::engine::set_lookup_for_testing(nullptr);
  }

  // Every hanging lookup let go; returns once none is inside its hang.
  static void release() {
    Names& n = names();
    std::unique_lock lock(n.mu);
    n.released = true;
    n.cv.notify_all();
    n.cv.wait_for(lock, std::chrono::seconds(10), [&] { return n.hanging == 0; });
  }
  // Until `count` hangs began (since the test started).
  static void await_hangs(int count) {
    Names& n = names();
    std::unique_lock lock(n.mu);
    ASSERT_TRUE(n.cv.wait_for(lock, std::chrono::seconds(10), [&] { return n.begun >= count; }));
  }
  static int hanging() {
    std::lock_guard lock(names().mu);
    return names().hanging;
  }
  static int begun() {
    std::lock_guard lock(names().mu);
    return names().begun;
  }

  corvane_testing::ScopedEnv env_;
};

}  // namespace

// The addresses, their order and the failures are Asio's resolver's, for names and for the
// address forms only getaddrinfo reads (no host at all: the loopback addresses).
TEST_F(Resolve, AgreesWithAsiosResolver) {
  for (const char* host : {"localhost", "127.0.0.1", "::1", "127.1", "0x7f.0.0.1", "",
                           "::ffff:127.0.0.1", "fe80::1%lo"}) {
    SCOPED_TRACE(host);
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    const auto expected = resolver.resolve(host, "8443", ec);
    const Resolved got = resolve_here(host, 8443);
    ASSERT_EQ(got.has_value(), !ec) << ec.message();
    if (ec) {
      EXPECT_EQ(got.error(), ec);
      continue;
    }
    std::vector<tcp::endpoint> want;
    for (const auto& e : expected) want.push_back(e.endpoint());
    EXPECT_EQ(*got, want);
  }
}

TEST_F(Resolve, KeepsTheListsOrderAndReadsFailuresAsAsioDoes) {
  const Resolved listed = resolve_here("listed.test", 443);
  ASSERT_TRUE(listed);
  const std::vector<tcp::endpoint> want = {{asio::ip::make_address("::1"), 443},
                                           {asio::ip::make_address("127.0.0.2"), 443},
                                           {asio::ip::make_address("127.0.0.1"), 443}};
  EXPECT_EQ(*listed, want);
  {
    std::lock_guard lock(names().mu);
    EXPECT_EQ(names().hints.ai_family, AF_UNSPEC);
    EXPECT_EQ(names().hints.ai_socktype, SOCK_STREAM);
    EXPECT_EQ(names().hints.ai_flags, 0);  // as Asio's resolve(host, service) asks
  }
  for (const FailingName& f : kFailingNames) {
    SCOPED_TRACE(f.host);
    const Resolved failed = resolve_here(f.host, 443);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), f.expected);
  }

  // Through the client: a failure to connect, naming the host and the resolver's reason.
  const auto client = client_with({});
  const auto r = client.perform(get_from("http://noname.test:1/"), {});
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->kind, khc::HttpError::Kind::connect);
  EXPECT_EQ(r->error->description,
            "error sending request: could not resolve noname.test: " +
                boost::system::error_code(asio::error::host_not_found).message());
}

// A lookup that hangs holds up no other request of the client: they are answered while it
// hangs, and its own request, given up then, ends at once, the lookup still hanging.
TEST_F(Resolve, AHangingLookupHoldsUpNoOtherRequest) {
  OkServer server;
  // Held up behind the hanging lookup, the other requests would fail at this time-out.
  const auto client = client_with({.connect_timeout = khc::config::SecondsDuration{10, 0}});
  std::atomic<bool> others_answered{false};
  std::atomic<bool> first_done{false};
  std::optional<khc::Response> first;
  std::jthread waiting([&] {
    first =
        client.perform(get_from(server.url("hangs.test")), [&] { return others_answered.load(); });
    first_done = true;
  });
  await_hangs(1);
  for (const char* host : {"localhost", "127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto r = client.perform(get_from(server.url(host)), {});
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->error) << r->error->description;
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_FALSE(first_done.load());
  others_answered = true;
  waiting.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(hanging(), 1);
}

// However a request waiting for a name is ended, its wait ends then, with the usual outcome,
// while the lookup goes on.
TEST_F(Resolve, AWaitForANameEndsAsTheRequestDoes) {
  enum class End { connect_timeout, timeout, given_up, cancelled };
  struct Case {
    const char* name;
    End end;
    std::optional<khc::HttpError> expected;  // none: no answer (given up)
  };
  const Case cases[] = {
      {"connect time-out", End::connect_timeout,
       khc::HttpError{khc::HttpError::Kind::timeout,
                      "error sending request: connecting timed out"}},
      {"total time-out", End::timeout,
       khc::HttpError{khc::HttpError::Kind::timeout, "error sending request: operation timed out"}},
      {"given up", End::given_up, std::nullopt},
      {"cancelled", End::cancelled,
       khc::HttpError{khc::HttpError::Kind::cancelled, "request cancelled"}},
  };
  OkServer server;
  int hangs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    khc::ClientBuilder b;
    if (c.end == End::connect_timeout)
      b.connect_timeout = khc::config::SecondsDuration{0, 200'000'000};
    if (c.end == End::timeout) b.timeout = khc::config::SecondsDuration{0, 200'000'000};
    const auto client = client_with(b);
    const std::string url = server.url("hangs-" + std::to_string(hangs) + ".test");
    std::optional<khc::Response> r;
    if (c.end == End::cancelled) {
      asio::io_context ioc;
      asio::cancellation_signal cancel;
      auto done = asio::co_spawn(ioc, client.execute(get_from(url)),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
      auto work = asio::make_work_guard(ioc);
      std::thread runner([&] { ioc.run(); });
      await_hangs(hangs + 1);
      asio::post(ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
      r = done.get();
      work.reset();
      runner.join();
    } else {
      const int before = hangs;
      r = client.perform(get_from(url), [&] { return c.end == End::given_up && begun() > before; });
    }
    ++hangs;
    EXPECT_EQ(begun(), hangs);
    if (!c.expected) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r && r->error);
      EXPECT_EQ(r->error->kind, c.expected->kind);
      EXPECT_EQ(r->error->description, c.expected->description);
    }
    EXPECT_EQ(hanging(), hangs);  // every lookup so far still hangs
    // The client goes on serving.
    const auto after = client.perform(get_from(server.url("localhost")), {});
    ASSERT_TRUE(after && !after->error);
  }
}

// Many lookups started and abandoned, some finishing as their client goes away, the client's
// runtime (or the caller's io_context, with walks suspended in it) destroyed before the rest
// finish: nothing of what is gone is touched.
TEST_F(Resolve, AbandonedLookupsOutliveTheirClients) {
  OkServer server;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) {
      // The client's own runtime; the requests give up at their first look.
      const auto client = client_with({});
      std::vector<std::thread> threads;
      for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&, i] {
          const std::string host = (i % 2 ? "soon-" + std::to_string(15'000 + i * 1'000)
                                          : "hangs-" + std::to_string(i)) +
                                   "-" + std::to_string(round) + ".test";
          (void)client.perform(get_from(server.url(host)), [] { return true; });
        });
      }
      for (auto& t : threads) t.join();
    } else {
      // The caller's io_context, destroyed with the walks suspended in their lookups while
      // those that hang are let go at the same time.
      auto ioc = std::make_unique<asio::io_context>();
      {
        const auto client = client_with({.driver = khc::IoDriver{ioc->get_executor(), nullptr}});
        for (int i = 0; i < 12; ++i) {
          const std::string host =
              (i % 2 ? "soon-" + std::to_string(i * 800) : "hangs-" + std::to_string(i)) + "-" +
              std::to_string(round) + ".test";
          asio::co_spawn(*ioc, client.execute(get_from(server.url(host))), asio::detached);
        }
        ioc->run_for(std::chrono::milliseconds(5));
      }
      std::thread letting_go([] { release(); });
      ioc.reset();
      letting_go.join();
      std::lock_guard lock(names().mu);
      names().released = false;
    }
  }
  release();
  // A client made after all that works.
  const auto client = client_with({});
  const auto r = client.perform(get_from(server.url("localhost")), {});
  ASSERT_TRUE(r && !r->error);
}

// A forked child has none of its parent's lookup threads: a walk there waiting for one is
// ended by its gate without waiting for the lookup, and new lookups work. The parent's own wait
// ends when its lookup does.
TEST_F(Resolve, AForkedChildNeverWaitsForItsParentsLookups) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork";
#endif
#endif
  asio::io_context ioc;
  khc::engine::Gate gate;
  std::optional<Resolved> outcome;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        outcome = co_await khc::engine::resolve("hangs.test", 80, gate);
      },
      asio::detached);
  ioc.poll();
  await_hangs(1);
  ioc.notify_fork(asio::execution_context::fork_prepare);
  const pid_t child = ::fork();
  if (child == 0) {
    ioc.notify_fork(asio::execution_context::fork_child);
    int status = 0;
    gate.stop(khc::engine::StopReason::cancelled);
    ioc.run_for(std::chrono::seconds(5));
    if (!outcome || *outcome || outcome->error() != asio::error::operation_aborted) status |= 1;
    ioc.restart();
    const Resolved fresh = resolve_here("localhost", 80);
    if (!fresh || fresh->empty()) status |= 2;
    ::_exit(status);
  }
  ioc.notify_fork(asio::execution_context::fork_parent);
  ASSERT_GT(child, 0);
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child waited";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  release();
  ioc.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), asio::error::host_not_found_try_again);
}
