// The HTTP/2 connection and the scripted test server over loopback sockets: plain TCP (prior
// knowledge) and TLS with ALPN "h2".
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "kestrali_http_client/h2_connection.hpp"
#include "support/h2_test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = kestrali_http_client::engine;
namespace h2 = test_support::h2;

// Drives client HTTP/2 connections against the scripted server and checks what each stream
// received. A connection callback hands over a stream, the connection starts on it, and requests
// are submitted with one recorder each; a recorder's `end` becoming set is what marks its request
// as finished. The fixture runs both sides on one io_context pumped by the test thread, while the
// later tests move the server, then the client too, onto other threads. Each test drops its
// connection before it stops the server.
struct Recorder : engine::H2StreamEvents {
  int status = 0;
  std::string body;
  std::optional<engine::StreamEnd> end;
  void on_head(int s, engine::Headers) override { status = s; }
  bool on_data(const char* d, std::size_t n) override {
    body.append(d, n);
    return true;
  }
  void on_end(engine::StreamEnd e, std::uint32_t) override { end = e; }
};

class H2SocketTest : public ::testing::Test {
 protected:
  template <class P>
  void run_until(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and `run_for` would then return at once
      // without running anything, so each slice restarts it.
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(pred());
  }

  // Takes over the stream and runs three uploads at once on it. Their 300,000 bytes exceed
  // HTTP/2's initial connection window of 65,535, so they finish only if the server's window
  // updates are obeyed.
  void exchange(std::unique_ptr<engine::Stream> stream) {
    ASSERT_TRUE(stream);
    auto connection = engine::H2Connection::start(std::move(stream));
    std::vector<std::shared_ptr<Recorder>> recs;
    for (const char* path : {"/a", "/b", "/c"}) {
      auto rec = std::make_shared<Recorder>();
      engine::H2Request request{"POST", "https", "127.0.0.1", path, {}, nullptr, nullptr};
      request.body = std::make_shared<const std::string>(std::string(100000, 'q'));
      ASSERT_TRUE(connection->submit(request, rec).has_value());
      recs.push_back(rec);
    }
    run_until([&] {
      return std::all_of(recs.begin(), recs.end(), [](auto& r) { return r->end.has_value(); });
    });
    for (const auto& rec : recs) {
      EXPECT_EQ(rec->end, engine::StreamEnd::complete);
      EXPECT_EQ(rec->status, 200);
      // The handler from SetUp answers with the number of body bytes it got, so this proves the
      // whole upload arrived.
      EXPECT_EQ(rec->body, "100000");
    }
    EXPECT_EQ(server.connections(), 1u);
    for (const char* path : {"/a", "/b", "/c"}) EXPECT_EQ(server.processed(path), 1u);
    // Once the test's own reference is gone, pending handlers may still hold the connection;
    // pumping until the weak pointer expires shows that they let go and no ownership cycle
    // remains.
    std::weak_ptr<engine::H2Connection> weak = connection;
    connection->close(false);
    connection.reset();
    run_until([&] { return weak.expired(); });
  }

  void SetUp() override {
    server.on_request(
        [](auto& c, auto& r) { c.respond(r.stream_id, 200, {}, std::to_string(r.body.size())); });
  }
  void TearDown() override {
    server.stop();
    // Lets handlers made ready by the stop run while the server still exists.
    ioc.restart();
    ioc.poll();
  }

  // Declared before the server so that it is destroyed after it.
  asio::io_context ioc;
  h2::Server server;
};

TEST_F(H2SocketTest, Tcp) {
  const auto port = server.listen_tcp(ioc.get_executor());
  std::unique_ptr<engine::Stream> stream;
  // The wait ends on this flag and not on the pointer, so a null stream is reported at once by
  // `exchange` instead of after the ten-second bound.
  bool done = false;
  h2::connect_tcp(ioc.get_executor(), port, [&](std::unique_ptr<engine::Stream> s) {
    stream = std::move(s);
    done = true;
  });
  run_until([&] { return done; });
  exchange(std::move(stream));
}

TEST_F(H2SocketTest, TlsWithAlpn) {
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  h2::self_signed(server_tls);
  const auto port = server.listen_tls(ioc.get_executor(), server_tls);
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  // A self-signed certificate has no trusted issuer, so verification would end the handshake.
  client_tls.set_verify_mode(asio::ssl::verify_none);
  std::unique_ptr<engine::Stream> stream;
  bool done = false;
  h2::connect_tls(ioc.get_executor(), port, client_tls, [&](std::unique_ptr<engine::Stream> s) {
    stream = std::move(s);
    done = true;
  });
  run_until([&] { return done; });
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->alpn(), "h2");
  exchange(std::move(stream));
}

}  // namespace

namespace {

// The server on a thread of its own (as the engine's tests will run it), the client on the test's.
TEST(H2SocketThreads, ServerOnItsOwnThread) {
  asio::io_context server_ioc;
  // Keeps `run` from returning while the server is idle; the thread ends only after this is reset.
  auto work = asio::make_work_guard(server_ioc);
  h2::Server server;
  server.on_request([](auto& c, auto& r) { c.respond(r.stream_id, 200, {}, r.path); });
  const auto port = server.listen_tcp(server_ioc.get_executor());
  std::thread thread([&] { server_ioc.run(); });

  asio::io_context ioc;
  std::shared_ptr<engine::H2Connection> connection;
  std::vector<std::shared_ptr<Recorder>> recs;
  h2::connect_tcp(ioc.get_executor(), port, [&](std::unique_ptr<engine::Stream> s) {
    ASSERT_TRUE(s);
    connection = engine::H2Connection::start(std::move(s));
    for (int i = 0; i < 20; ++i) {
      auto rec = std::make_shared<Recorder>();
      // The server echoes the path, so a distinct one per request exposes answers that reach the
      // wrong stream.
      const std::string path = "/" + std::to_string(i);
      ASSERT_TRUE(
          connection->submit({"GET", "http", "127.0.0.1", path, {}, nullptr, nullptr}, rec));
      recs.push_back(rec);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto ended = [&] {
    // The size check matters: `all_of` is true for an empty list, which is what `recs` is until
    // the connect callback has run.
    return recs.size() == 20 &&
           std::all_of(recs.begin(), recs.end(), [](auto& r) { return r->end.has_value(); });
  };
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(recs[i]->end, engine::StreamEnd::complete);
    EXPECT_EQ(recs[i]->body, "/" + std::to_string(i));
    EXPECT_EQ(server.processed("/" + std::to_string(i)), 1u);
  }
  EXPECT_EQ(server.connections(), 1u);
  connection->close(true);
  connection.reset();
  ioc.restart();
  ioc.poll();
  // Stopping is posted so that it runs on the server's thread, and releasing the guard there lets
  // the join below return.
  asio::post(server_ioc, [&] {
    server.stop();
    work.reset();
  });
  thread.join();
}

}  // namespace

namespace {

// Four threads run the client's io_context; the connection lives on a strand of it. Uploads,
// downloads, cancels, a graceful close and a GOAWAY between the streams, with the server on a
// thread of its own: TSan sees every handler of the connection on one strand.
TEST(H2SocketThreads, ClientOnAStrandOfFourThreads) {
  asio::io_context server_ioc;
  auto server_work = asio::make_work_guard(server_ioc);
  h2::Server server;
  server.on_request([](auto& c, auto& r) {
    if (r.path == "/goaway") c.goaway(r.stream_id);
    const std::size_t size = r.path == "/down" ? 300000 : 100;
    c.respond(r.stream_id, 200, {}, std::string(size, 'd') + std::to_string(r.body.size()),
              {.chunk = 4000});
  });
  const auto port = server.listen_tcp(server_ioc.get_executor());
  std::thread server_thread([&] { server_ioc.run(); });

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  // `connection` is used only on this strand while the threads run, and the test thread reads
  // `recs` only after joining them, so neither needs a lock.
  auto strand = asio::make_strand(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  constexpr int kRequests = 40;
  // The atomic count lets the test thread poll for progress without reading the recorders. It
  // rises after `end` is stored, and a stream ended twice would push the total past 40.
  struct Counting : Recorder {
    std::atomic<int>* ended = nullptr;
    void on_end(engine::StreamEnd e, std::uint32_t c) override {
      Recorder::on_end(e, c);
      ended->fetch_add(1);
    }
  };
  std::atomic<int> ended{0};
  std::vector<std::shared_ptr<Counting>> recs;
  std::shared_ptr<engine::H2Connection> connection;
  std::promise<void> submitted;
  h2::connect_tcp(strand, port, [&](std::unique_ptr<engine::Stream> s) {
    ASSERT_TRUE(s);
    connection = engine::H2Connection::start(std::move(s));
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kRequests; ++i) {
      auto rec = std::make_shared<Counting>();
      rec->ended = &ended;
      engine::H2Request request{"GET", "http",  "127.0.0.1", i % 3 == 0 ? "/down" : "/up",
                                {},    nullptr, nullptr};
      // Request 20 is a GET without a body (20 % 3 is 2), so changing its path leaves its expected
      // answer at 100 bytes plus "0".
      if (i == kRequests / 2) request.path = "/goaway";
      if (i % 3 == 1) {
        request.method = "POST";
        request.body = std::make_shared<const std::string>(std::string(200000, 'u'));
      }
      auto id = connection->submit(request, rec);
      ASSERT_TRUE(id.has_value());
      ids.push_back(*id);
      recs.push_back(rec);
    }
    // Picks 5, 12, 19, 26 and 33, which cover downloads, uploads and plain GETs. The id is
    // captured by value because `ids` dies with this callback.
    for (int i = 5; i < kRequests; i += 7) {
      asio::post(strand, [&, id = ids[i]] { connection->cancel(id); });
    }
    // The strand keeps posting order, so the close comes after the cancels above.
    asio::post(strand, [&] { connection->close(false); });
    submitted.set_value();
  });
  submitted.get_future().wait();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ended.load() < kRequests && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::promise<std::weak_ptr<engine::H2Connection>> dropped;
  // Posted after the cancels and the close, so those still find the connection set; the last
  // reference held by the test also goes on the strand.
  asio::post(strand, [&] {
    dropped.set_value(connection);
    connection.reset();
  });
  auto weak = dropped.get_future().get();
  // The threads leave `run` only when no work is left, so the joins also show that the connection
  // left no operation pending.
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), kRequests);
  EXPECT_TRUE(weak.expired());
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(recs[i]->end.has_value());
    // A cancel may come too late, so a cancelled request may also be complete, and then its body
    // must be exact: request 1 expects 100 'd' and "200000".
    if (*recs[i]->end == engine::StreamEnd::complete) {
      const std::size_t size = i % 3 == 0 ? 300000 : 100;
      EXPECT_EQ(recs[i]->body, std::string(size, 'd') + (i % 3 == 1 ? "200000" : "0"));
    } else {
      // Only requests after number 20 may be unprocessed: the GOAWAY names that request's stream,
      // and later streams have higher ids.
      EXPECT_TRUE(*recs[i]->end == engine::StreamEnd::cancelled ||
                  (i > kRequests / 2 && *recs[i]->end == engine::StreamEnd::unprocessed))
          << static_cast<int>(*recs[i]->end);
    }
  }
  asio::post(server_ioc, [&] {
    server.stop();
    server_work.reset();
  });
  server_thread.join();
}

}  // namespace
