// HTTP/1.1 against a service scripted byte by byte: what a connection the service closed, an
// answer of an unusual shape or a redirect does to what is sent, and how often.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "kestrali_http_client/http.hpp"
#include "support/h2_test_server.hpp"
#include "support/scoped_env.hpp"

namespace khc = kestrali_http_client;

namespace {

// One request as read: its head and how many body bytes followed.
struct Seen {
  std::string head;
  std::size_t body = 0;
};

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A loopback listener handing each connection to `serve` (with the connection's number) on a
// thread of its own, over TLS when given a server context; counts connections and keeps every
// request read through `next`. A connection is closed when `serve` returns: with request bytes
// left unread, that is a reset, as from a service that stops reading.
class WireServer {
 public:
  struct Conn {
    int fd;
    int number;
    WireServer* server;
    std::string buf;
    SSL* ssl = nullptr;

    long recv(char* p, std::size_t n) {
      if (!ssl) return ::recv(fd, p, n, 0);
      const int got = SSL_read(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      return got > 0 ? got : -1;
    }
    void send(std::string_view bytes) {
      if (!ssl) return send_all(fd, bytes);
      while (!bytes.empty()) {
        const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    // Until the client has acknowledged every byte sent (at most a second): a reset sent next
    // (a close with request bytes unread) would otherwise drop what the kernel still held back.
    void flush() {
      for (int i = 0, queued = 1; i < 100 && queued > 0; ++i) {
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return;
        if (queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The next request's head and, with `body`, its Content-Length body; empty head at the end
    // of the stream.
    Seen next(bool body = true) {
      Seen s;
      char tmp[4096];
      for (;;) {
        if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
          s.head = buf.substr(0, end + 4);
          buf.erase(0, end + 4);
          break;
        }
        const auto n = recv(tmp, sizeof tmp);
        if (n <= 0) return {};
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      if (body) s.body = read_body(s.head).size();
      std::lock_guard lock(server->mu_);
      server->seen_.push_back(s);
      return s;
    }
    // The Content-Length body of the request whose head was read, as far as it came.
    std::string read_body(const std::string& head) {
      std::size_t want = 0;
      if (auto p = head.find("Content-Length: "); p != std::string::npos)
        want = std::stoul(head.substr(p + 16));
      char tmp[65536];
      while (buf.size() < want) {
        const auto n = recv(tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      std::string body = buf.substr(0, std::min(want, buf.size()));
      buf.erase(0, body.size());
      return body;
    }
  };
  using Serve = std::function<void(Conn&)>;

  explicit WireServer(Serve serve, boost::asio::ssl::context* tls = nullptr)
      : serve_(std::move(serve)), tls_(tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (int number = 1;; ++number) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        connections_ = number;
        std::lock_guard lock(mu_);
        open_.push_back(c);
        threads_.emplace_back([this, c, number] {
          Conn conn{c, number, this, {}};
          if (tls_) {
            // OpenSSL writes with write(2): a client gone is an error here, not the signal.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            conn.ssl = SSL_new(tls_->native_handle());
            SSL_set_fd(conn.ssl, c);
          }
          if (!conn.ssl || SSL_accept(conn.ssl) == 1) serve_(conn);
          {
            // Off the list before it is closed: the number may be reused at once.
            std::lock_guard held(mu_);
            std::erase(open_, c);
          }
          if (conn.ssl) SSL_free(conn.ssl);
          ::close(c);
          ++closed_;
        });
      }
    });
  }
  ~WireServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  std::string url(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  // Until `n` connections were closed by the service.
  void await_closed(int n) const {
    for (int i = 0; i < 500 && closed_ < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Serve serve_;
  boost::asio::ssl::context* tls_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::vector<Seen> seen_;
};

khc::HttpClient client() {
  auto built = khc::ClientBuilder{}.build();
  EXPECT_TRUE(built);
  return *built;
}

khc::Request request(const std::string& method, const std::string& url) {
  khc::Request r;
  r.method = method;
  r.url = url;
  if (method == "POST") r.body = std::make_shared<const std::string>("{\"x\":1}");
  return r;
}

std::size_t count(const std::vector<Seen>& seen, std::string_view method) {
  std::size_t n = 0;
  for (const auto& s : seen) n += s.head.starts_with(method);
  return n;
}

}  // namespace

// An answer of an unusual shape: it arrives whole, and the connection after it either serves
// the next request or is left, never making the next request fail or go out twice.
TEST(H1Wire, EveryAnswerShapeLeavesTheNextRequestWhole) {
  struct Case {
    const char* name;
    std::string answer;  // to the first request
    std::string body;    // what the first call reads
    int delay_close_ms;  // <0: keep the connection; else close this long after answering
  };
  const Case cases[] = {
      {"close right after, no Connection: close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "ok", 0},
      {"close a little after", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", 50},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       "ok", 0},
      {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", "", -1},
      {"304 with a length but no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
       "", -1},
      {"100 Continue first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", -1},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\n", "ok",
       -1},
      {"more body than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 500 X",
       "ok", -1},
      {"garbage pipelined after the answer",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "5\r\n\r\nwrong",
       "ok", -1},
      {"no length: the body ends with the connection", "HTTP/1.1 200 OK\r\n\r\nok", "ok", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server([&](WireServer::Conn& conn) {
      bool first = conn.number == 1;
      for (;;) {
        const Seen s = conn.next();
        if (s.head.empty()) return;
        if (first) {
          first = false;
          send_all(conn.fd, c.answer);
          if (c.delay_close_ms >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_close_ms));
            return;
          }
        } else {
          send_all(conn.fd, "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone");
        }
      }
    });
    const auto http = client();
    auto a = http.perform(request("GET", server.url("/a")), {});
    ASSERT_TRUE(a && !a->error) << (a && a->error ? a->error->description : "");
    EXPECT_EQ(a->body, c.body);
    // The close reaches the client before its next request: only a close racing the request
    // itself may fail it.
    if (c.delay_close_ms >= 0) server.await_closed(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto b = http.perform(request("POST", server.url("/b")), {});
    ASSERT_TRUE(b && !b->error) << (b && b->error ? b->error->description : "");
    EXPECT_EQ(b->status, 201);
    EXPECT_EQ(b->body, "done");
    EXPECT_EQ(count(server.seen(), "POST"), 1u);
  }
}

// A service that keeps an idle connection about a second (Keep-Alive: timeout=1) and closes it
// then: a request after that long goes out on a new connection, once.
TEST(H1Wire, AKeptAliveConnectionIsLeftBeforeItsTimeout) {
  WireServer server([](WireServer::Conn& conn) {
    for (;;) {
      const Seen s = conn.next();
      if (s.head.empty()) return;
      send_all(conn.fd, "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=1\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  const auto http = client();
  ASSERT_TRUE(http.perform(request("GET", server.url()), {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  auto b = http.perform(request("POST", server.url()), {});
  ASSERT_TRUE(b && !b->error) << (b && b->error ? b->error->description : "");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(count(server.seen(), "POST"), 1u);
}

// Redirects: a 307/308 sends its body again from the start, whatever the hop; credentials go
// to their own origin only; a loop, a Location of another scheme or one naming a user are
// refused plainly.
TEST(H1Wire, RedirectsKeepBodiesAndCredentialsWhereTheyBelong) {
  struct Source final : khc::BodySource {
    std::uint64_t size() const override { return 100000; }
    bool read(std::uint64_t offset, char* out, std::size_t n) override {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
      return true;
    }
  };
  WireServer other([](WireServer::Conn& conn) {
    for (;;) {
      const Seen s = conn.next();
      if (s.head.empty()) return;
      send_all(conn.fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthere");
    }
  });
  std::string location;
  WireServer first([&](WireServer::Conn& conn) {
    for (;;) {
      const Seen s = conn.next();
      if (s.head.empty()) return;
      const std::string to = s.head.starts_with("POST /loop") ? "/loop" : location;
      send_all(conn.fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + to +
                            "\r\nContent-Length: 0\r\n\r\n");
    }
  });
  const auto http = client();
  const auto post = [&](const std::string& path) {
    auto r = request("POST", first.url(path));
    r.body = nullptr;
    r.source = std::make_shared<Source>();
    r.headers.emplace_back("Authorization", "Bearer secret-token");
    return http.perform(std::move(r), {});
  };

  location = other.url("/there");
  auto moved = post("/x");
  ASSERT_TRUE(moved && !moved->error) << (moved && moved->error ? moved->error->description : "");
  EXPECT_EQ(moved->body, "there");
  auto at_other = other.seen();
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_EQ(at_other[0].body, 100000u);
  EXPECT_EQ(at_other[0].head.find("secret-token"), std::string::npos) << at_other[0].head;
  ASSERT_EQ(first.seen().size(), 1u);
  EXPECT_NE(first.seen()[0].head.find("secret-token"), std::string::npos);

  auto loop = post("/loop");
  ASSERT_TRUE(loop && loop->error);
  EXPECT_NE(loop->error->description.find("too many redirects"), std::string::npos);

  for (const std::string& to : {std::string("ftp://127.0.0.1/x"), std::string("file:///etc/x")}) {
    location = to;
    auto refused = post("/x");
    ASSERT_TRUE(refused && refused->error) << to;
    EXPECT_EQ(refused->error->kind, khc::HttpError::Kind::redirect) << to;
  }

  // A user named in the Location goes nowhere, not even to a proxy that sees whole addresses.
  WireServer proxy([](WireServer::Conn& conn) {
    for (;;) {
      const Seen s = conn.next();
      if (s.head.empty()) return;
      send_all(conn.fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  corvane_testing::ScopedEnv env;
  env.without_proxies().unset("NO_PROXY").unset("no_proxy");
  env.set("http_proxy", proxy.url());
  auto r = request("GET", "http://user:pa55word@example.invalid/p");
  auto via = http.perform(std::move(r), {});
  ASSERT_TRUE(via && !via->error) << (via && via->error ? via->error->description : "");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].head.find("pa55word"), std::string::npos) << proxy.seen()[0].head;
}

// A thread that gives up is let go at once whatever its request waits for: a handshake never
// answered, an answer that stalls, a redirect's next hop.
TEST(H1Wire, GivingUpReturnsAtOnceInEveryPhase) {
  WireServer silent([](WireServer::Conn& conn) {
    char b[1024];
    while (::recv(conn.fd, b, sizeof b, 0) > 0) {
    }
  });
  WireServer stalls([](WireServer::Conn& conn) {
    if (conn.next().head.empty()) return;
    send_all(conn.fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    char b[1024];
    while (::recv(conn.fd, b, sizeof b, 0) > 0) {
    }
  });
  WireServer redirects([&](WireServer::Conn& conn) {
    for (;;) {
      if (conn.next().head.empty()) return;
      send_all(conn.fd,
               "HTTP/1.1 302 Found\r\nLocation: " + silent.url() + "\r\nContent-Length: 0\r\n\r\n");
    }
  });
  const std::string urls[] = {
      "https://127.0.0.1:" + std::to_string(silent.port()) + "/",  // handshake never answered
      stalls.url(),
      redirects.url(),
  };
  const auto http = client();
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const auto asked = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    auto r = http.perform(request("GET", url),
                          [&] { return std::chrono::steady_clock::now() >= asked; });
    const auto late = std::chrono::steady_clock::now() - asked;
    EXPECT_FALSE(r) << (r && r->error ? r->error->description : "");
    EXPECT_LT(late, std::chrono::seconds(1));
  }
}

// Copies of one client on many threads, the last copy gone while requests are still in flight.
TEST(H1Wire, TheLastCopyMayGoWithRequestsInFlight) {
  WireServer slow([](WireServer::Conn& conn) {
    for (;;) {
      if (conn.next().head.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      send_all(conn.fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    {
      auto http = std::make_optional(client());
      for (int i = 0; i < 6; ++i) {
        threads.emplace_back([copy = *http, &slow, &stop] {
          while (!stop) {
            auto r = copy.perform(request("GET", slow.url()), [&] { return stop.load(); });
            (void)r;
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (auto& t : threads) t.join();
  }
}

// The connect and total time-outs end a request in each phase it can stall in, as time-outs.
TEST(H1Wire, TimeOutsEndEveryPhase) {
  WireServer silent([](WireServer::Conn& conn) {
    char b[1024];
    while (::recv(conn.fd, b, sizeof b, 0) > 0) {
    }
  });
  WireServer trickles([](WireServer::Conn& conn) {
    if (conn.next().head.empty()) return;
    send_all(conn.fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100; ++i) {
      send_all(conn.fd, "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      char b;
      if (::recv(conn.fd, &b, 1, MSG_DONTWAIT) == 0) return;
    }
  });
  WireServer redirects([&](WireServer::Conn& conn) {
    for (;;) {
      if (conn.next().head.empty()) return;
      send_all(conn.fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + silent.url() +
                            "\r\nContent-Length: 0\r\n\r\n");
    }
  });
  struct Case {
    std::string url;
    const char* text;
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + std::to_string(silent.port()) + "/", "connecting timed out"},
      {silent.url(), "operation timed out"},
      {trickles.url(), "error reading response body: operation timed out"},
      {redirects.url(), "operation timed out"},
  };
  khc::ClientBuilder builder;
  builder.connect_timeout = khc::config::SecondsDuration{0, 300'000'000};
  builder.timeout = khc::config::SecondsDuration{1, 0};
  auto http = builder.build();
  ASSERT_TRUE(http);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    auto r = http->perform(request("POST", c.url), {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_TRUE(r && r->error);
    EXPECT_TRUE(r->error->is_timeout()) << r->error->description;
    EXPECT_NE(r->error->description.find(c.text), std::string::npos) << r->error->description;
  }
}

// A proxy refusing a tunnel is named with its status however it words the refusal (a body
// after the head, as proxies asking for credentials send), and the refusal is final.
TEST(H1Wire, ATunnelRefusedIsNamedWithItsStatus) {
  struct Case {
    const char* answer;
    const char* status;
    khc::HttpError::Kind kind;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"p\"\r\nContent-Length: 12\r\n\r\nauth needed\n",
       "407", khc::HttpError::Kind::request},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "403", khc::HttpError::Kind::request},
      {"HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<html>no</html>", "403",
       khc::HttpError::Kind::request},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad", "502",
       khc::HttpError::Kind::connect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    WireServer proxy([&](WireServer::Conn& conn) {
      if (conn.next().head.empty()) return;
      send_all(conn.fd, c.answer);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    corvane_testing::ScopedEnv env;
    env.without_proxies().unset("NO_PROXY").unset("no_proxy");
    env.set("https_proxy", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
    const auto http = client();
    auto r = http.perform(request("POST", "https://example.invalid/x"), {});
    ASSERT_TRUE(r && r->error);
    const std::string& text = r->error->description;
    EXPECT_NE(text.find(std::string("with status ") + c.status), std::string::npos) << text;
    EXPECT_EQ(r->error->kind, c.kind) << text;
    EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
    EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
  }
}

// A service that answers while the request body is still on its way (a redirect or a refusal of
// an upload it will not read), with a body larger than the socket buffers between the two: the
// client's writes stall or fail once the service stops reading. A complete answer is the answer
// (a redirect followed, the body sent again whole), the connection it came on is not used again,
// and an answer cut off, or none, is a failure; the request is never sent again. An interim
// answer (100 Continue) leaves the body going out as usual.
TEST(H1Wire, AnAnswerWhileTheBodyGoesOutIsTheAnswer) {
  constexpr std::uint64_t kSize = 8 << 20;
  const auto at = [](std::uint64_t i) { return static_cast<char>('a' + i % 26); };
  struct Pattern final : khc::BodySource {
    std::function<char(std::uint64_t)> at;
    std::uint64_t size() const override { return kSize; }
    bool read(std::uint64_t offset, char* out, std::size_t n) override {
      for (std::size_t i = 0; i < n; ++i) out[i] = at(offset + i);
      return true;
    }
  };
  std::string whole(kSize, '\0');
  for (std::uint64_t i = 0; i < kSize; ++i) whole[i] = at(i);

  // Every path's script; each early answer comes after the head only.
  const auto serve = [&](WireServer::Conn& conn) {
    for (;;) {
      const Seen s = conn.next(false);
      if (s.head.empty()) return;
      const auto is = [&](std::string_view path) {
        return s.head.find(" " + std::string(path) + " ") != std::string::npos;
      };
      // Early answers (or none) on a connection the service then closes with the body unread:
      // a reset, once the answer has reached the client.
      const std::pair<const char*, const char*> early[] = {
          {"/redirect",
           "HTTP/1.1 307 Temporary Redirect\r\nLocation: /there\r\nConnection: close\r\n"
           "Content-Length: 0\r\n\r\n"},
          {"/refuse",
           "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 8\r\n\r\n"
           "too big\n"},
          {"/cut",
           "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 100\r\n\r\n"
           "too"},
          {"/drop", ""},
      };
      for (const auto& [path, answer] : early) {
        if (!is(path)) continue;
        conn.send(answer);
        conn.flush();
        return;
      }
      if (is("/refuse-keep")) {
        // Keeps the connection and reads what still comes, as a service that drains a body it
        // refused; the client must not send its next request after the unsent rest.
        conn.send("HTTP/1.1 413 Content Too Large\r\nContent-Length: 8\r\n\r\ntoo big\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        char b[65536];
        while (conn.recv(b, sizeof b) > 0) {
        }
        return;
      }
      // The whole body read, then the answer: how much arrived, and whether a large one is the
      // body sent.
      if (is("/continue")) conn.send("HTTP/1.1 100 Continue\r\n\r\n");
      const std::string body = conn.read_body(s.head);
      std::string answer = std::to_string(body.size());
      if (body.size() == kSize) answer += body == whole ? " intact" : " damaged";
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                answer);
    }
  };

  struct Case {
    const char* name;
    std::string path;
    bool source;       // the body read from a BodySource, else held whole
    int status;        // 0: the call fails, with `kind`
    std::string body;  // what the call reads
    bool kept;         // the connection carries the next request
    khc::HttpError::Kind kind = khc::HttpError::Kind::body;
  };
  const std::string sent = std::to_string(kSize) + " intact";
  const Case cases[] = {
      {"307 and Connection: close: followed, the body sent again whole", "/redirect", true, 200,
       sent, true},
      {"307 of a body held whole", "/redirect", false, 200, sent, true},
      {"413 and Connection: close: returned", "/refuse", true, 413, "too big\n", false},
      {"413 on a connection kept: returned, the connection left", "/refuse-keep", false, 413,
       "too big\n", false},
      {"413 cut off in its body: a failure", "/cut", true, 0, "", false},
      {"100 Continue, then the answer to the whole body", "/continue", true, 200, sent, true},
      // On the connection the last case left: part of the request went out, so it is not sent
      // again, on that connection or another.
      {"no answer, the connection closed: a failure", "/drop", true, 0, "", false,
       khc::HttpError::Kind::request},
  };

  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
  test_support::h2::self_signed(tls);
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "TLS" : "TCP");
    WireServer server(serve, secure ? &tls : nullptr);
    auto built = khc::ClientBuilder{
        .tls = khc::tls::TlsConfig{khc::tls::Verification::none, {}},
        .timeout = khc::config::SecondsDuration{
            30, 0}}.build();
    ASSERT_TRUE(built);
    const auto& http = *built;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto before = server.seen();
      auto r = request("POST", server.url(c.path));
      if (c.source) {
        auto p = std::make_shared<Pattern>();
        p->at = at;
        r.source = std::move(p);
        r.body = nullptr;
      } else {
        r.body = std::make_shared<const std::string>(whole);
      }
      auto answer = http.perform(std::move(r), {});
      ASSERT_TRUE(answer);
      if (c.status == 0) {
        ASSERT_TRUE(answer->error);
        EXPECT_EQ(answer->error->kind, c.kind) << answer->error->description;
      } else {
        ASSERT_FALSE(answer->error) << answer->error->description;
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
      }
      const auto after = server.seen();
      const auto sent_to = [&](std::string_view path) {
        return std::count_if(
            after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(),
            [&](const Seen& s) { return s.head.starts_with("POST " + std::string(path) + " "); });
      };
      EXPECT_EQ(sent_to(c.path), 1);
      EXPECT_EQ(sent_to("/there"), c.path == "/redirect" ? 1 : 0);

      // The next request: on the same connection only where the last exchange ended whole.
      const int connections = server.connections();
      auto next = http.perform(request("POST", server.url("/next")), {});
      ASSERT_TRUE(next && !next->error) << (next && next->error ? next->error->description : "");
      EXPECT_EQ(next->body, "7");
      EXPECT_EQ(server.connections(), connections + (c.kept ? 0 : 1));
    }
  }
}
