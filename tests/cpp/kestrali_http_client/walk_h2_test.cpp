// The client's resends over HTTP/2, against a scripted server over TLS (ALPN "h2"): each case's
// requests share one connection, and the server says of each stream what the protocol lets it
// say. Only a stream the service did not process goes out again, once, on a new connection; an
// answer that arrived whole is the answer, whatever reset follows it.
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>

#include "kestrali_http_client/http.hpp"
#include "support/h2_test_server.hpp"
#include "support/scoped_env.hpp"

namespace khc = kestrali_http_client;
namespace asio = boost::asio;
namespace h2 = test_support::h2;

namespace {

class WalkH2 : public ::testing::Test {
 protected:
  WalkH2() {
    env_.without_proxies();
    h2::self_signed(tls_);
  }
  ~WalkH2() override {
    asio::post(ioc_, [this] { server_.stop(); });
    work_.reset();
    thread_.join();
  }

  // Starts listening; the scripts are set before.
  void start() {
    port_ = server_.listen_tls(ioc_.get_executor(), tls_);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  static khc::HttpClient client() {
    auto built = khc::ClientBuilder{
        .tls = khc::tls::TlsConfig{khc::tls::Verification::none, {}},
        .timeout = khc::config::SecondsDuration{
            10, 0}}.build();
    if (!built) throw std::runtime_error("client");
    return *built;
  }
  // The requests sent at once, each from a thread of its own.
  static std::map<std::string, khc::Response> send_together(
      const khc::HttpClient& c, const std::vector<std::pair<std::string, khc::Request>>& reqs) {
    std::map<std::string, khc::Response> out;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (const auto& [name, r] : reqs) {
      threads.emplace_back([&, name = name, r = r] {
        auto answer = c.perform(r, {});
        std::lock_guard lock(mu);
        out[name] = answer ? *answer : khc::Response{};
      });
    }
    for (auto& t : threads) t.join();
    return out;
  }
  static khc::Request get(std::string u) {
    khc::Request r;
    r.url = std::move(u);
    return r;
  }
  std::size_t connection_of(std::string_view path) const {
    for (const auto& r : server_.requests())
      if (r.path == path) return r.connection;
    return 0;
  }

  // The connections a request for `path` was turned away on (refused, above a GOAWAY's last
  // stream id) and processed on.
  struct Sends {
    std::size_t turned_away_on = 0, processed_on = 0;
  };
  Sends sends_of(std::string_view path) const {
    Sends s;
    for (const auto& r : server_.requests())
      if (r.path == path) (r.processed() ? s.processed_on : s.turned_away_on) = r.connection;
    return s;
  }

  corvane_testing::ScopedEnv env_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      ioc_.get_executor()};
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  h2::Server server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A stream refused while others share its connection: only it goes out again, on a connection
// of its own, and the service processes each request once.
TEST_F(WalkH2, ARefusedStreamOnASharedConnectionIsSentAgainOnce) {
  std::map<std::size_t, std::vector<std::int32_t>> held;  // by connection (server's executor)
  bool refused = false;
  server_.on_headers([&](h2::ServerConnection& c, const h2::ServerRequest& r) {
    if (r.path == "/busy" && !refused) {
      refused = true;
      c.refuse(r.stream_id);
    }
  });
  server_.on_request([&](h2::ServerConnection& c, const h2::ServerRequest& r) {
    if (r.path == "/busy") {
      c.respond(r.stream_id, 200, {}, "busy done");
      return;
    }
    // The two others are answered together, once both are on the connection.
    auto& ids = held[c.number()];
    ids.push_back(r.stream_id);
    if (ids.size() < 2) return;
    for (const auto id : ids) c.respond(id, 200, {}, "done");
  });
  start();
  const auto c = client();
  const auto answers =
      send_together(c, {{"a", get(url("/a"))}, {"b", get(url("/b"))}, {"busy", get(url("/busy"))}});
  for (const auto& [name, r] : answers) {
    EXPECT_FALSE(r.error) << name << ": " << r.error->description;
    EXPECT_EQ(r.status, 200) << name;
  }
  EXPECT_EQ(answers.at("busy").body, "busy done");
  EXPECT_EQ(server_.seen("/busy"), 2u);
  EXPECT_EQ(server_.processed("/busy"), 1u);
  EXPECT_EQ(server_.processed("/a"), 1u);
  EXPECT_EQ(server_.processed("/b"), 1u);
  // The refusal came while the others shared its connection; the resend took another.
  const auto busy = sends_of("/busy");
  EXPECT_EQ(busy.turned_away_on, connection_of("/a"));
  EXPECT_EQ(busy.turned_away_on, connection_of("/b"));
  EXPECT_NE(busy.processed_on, busy.turned_away_on);
}

// A redirect that arrived whole is followed, whatever reset follows it on its stream; the 307
// keeps the method and the body.
TEST_F(WalkH2, ACompleteRedirectFollowedByACancelIsFollowed) {
  server_.on_request([&](h2::ServerConnection& c, const h2::ServerRequest& r) {
    if (r.path == "/start") {
      c.respond(r.stream_id, 307, {{"location", "/next"}}, "moved",
                {.reset_after = NGHTTP2_CANCEL});
    } else {
      c.respond(r.stream_id, 200, {}, r.method + " " + r.body);
    }
  });
  start();
  const auto c = client();
  khc::Request post;
  post.method = "POST";
  post.url = url("/start");
  post.body = std::make_shared<const std::string>("payload");
  auto answer = c.perform(post, {});
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->error) << answer->error->description;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "POST payload");
  EXPECT_EQ(server_.seen("/start"), 1u);
  EXPECT_EQ(server_.processed("/next"), 1u);
}

// A redirect's follow-up that the service turns away unprocessed, on a connection another
// request shares: the redirect came from the service, but the follow-up itself was never acted
// on, so it goes out again at once, once, on another connection, and is processed once. The
// request that was redirected is never sent again.
struct TurnedAway {
  const char* name;
  // What the service does once the follow-up's headers arrive, `other` held on its connection.
  void (*turn_away)(h2::ServerConnection&, std::int32_t follow_up, std::int32_t other);
};
void PrintTo(const TurnedAway& t, std::ostream* os) {
  *os << t.name;
}

class WalkH2FollowUp : public WalkH2, public ::testing::WithParamInterface<TurnedAway> {};

TEST_P(WalkH2FollowUp, IsSentAgainOnceOnAnotherConnection) {
  std::int32_t other = 0;  // the held request's stream (server's executor)
  bool turned_away = false;
  server_.on_headers([&](h2::ServerConnection& c, const h2::ServerRequest& r) {
    if (r.path != "/next" || turned_away || other == 0) return;
    turned_away = true;
    GetParam().turn_away(c, r.stream_id, other);
    c.respond(other, 200, {}, "other");
  });
  server_.on_request([&](h2::ServerConnection& c, const h2::ServerRequest& r) {
    if (r.path == "/other") {
      other = r.stream_id;
    } else if (r.path == "/start") {
      c.respond(r.stream_id, 307, {{"location", "/next"}}, "moved");
    } else if (!r.above_goaway) {
      c.respond(r.stream_id, 200, {}, r.method + " " + r.body);
    }
  });
  start();
  const auto c = client();
  std::optional<khc::Response> held;
  std::thread holder([&] {
    if (auto answer = c.perform(get(url("/other")), {})) held = *answer;
  });
  while (server_.seen("/other") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  khc::Request post;
  post.method = "POST";
  post.url = url("/start");
  post.body = std::make_shared<const std::string>("payload");
  auto answer = c.perform(post, {});
  holder.join();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->error) << answer->error->description;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "POST payload");
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->error) << held->error->description;
  EXPECT_EQ(held->body, "other");
  EXPECT_EQ(server_.seen("/start"), 1u);
  EXPECT_EQ(server_.seen("/next"), 2u);
  EXPECT_EQ(server_.processed("/next"), 1u);
  // Turned away while it shared the connection with the held request; sent again on another.
  const auto next = sends_of("/next");
  EXPECT_EQ(next.turned_away_on, connection_of("/other"));
  EXPECT_EQ(next.turned_away_on, connection_of("/start"));
  EXPECT_NE(next.processed_on, next.turned_away_on);
}

INSTANTIATE_TEST_SUITE_P(
    WalkH2, WalkH2FollowUp,
    ::testing::Values(TurnedAway{"Refused", [](h2::ServerConnection& c, std::int32_t follow_up,
                                               std::int32_t) { c.refuse(follow_up); }},
                      TurnedAway{"AboveAGoawaysLastStreamId",
                                 [](h2::ServerConnection& c, std::int32_t, std::int32_t other) {
                                   c.goaway(other);
                                 }}),
    [](const ::testing::TestParamInfo<TurnedAway>& p) { return std::string(p.param.name); });

// Three requests on one connection, then GOAWAY naming the middle one's stream: the lowest was
// answered and is the answer; the middle one may have been processed and fails, never sent
// again; the highest was not processed and goes out again, once.
TEST_F(WalkH2, AGoawayBetweenMultiplexedStreamsJudgesEachByItsId) {
  std::map<std::int32_t, std::string> held;  // the first connection's (server's executor)
  server_.on_request([&](h2::ServerConnection& c, const h2::ServerRequest& r) {
    if (c.number() > 1) {
      c.respond(r.stream_id, 200, {}, "again");
      return;
    }
    held[r.stream_id] = r.path;
    if (held.size() < 3) return;
    auto it = held.begin();
    c.respond(it->first, 200, {}, "first");
    const std::int32_t middle = std::next(it)->first;
    c.goaway(middle);
    c.close_after_flush();
  });
  start();
  const auto c = client();
  const auto answers =
      send_together(c, {{"/x", get(url("/x"))}, {"/y", get(url("/y"))}, {"/z", get(url("/z"))}});
  std::map<std::int32_t, std::string> first;  // the first connection's streams, in id order
  for (const auto& r : server_.requests())
    if (r.connection == 1) first[r.stream_id] = r.path;
  ASSERT_EQ(first.size(), 3u);
  auto it = first.begin();
  const std::string lowest = it->second, middle = std::next(it)->second,
                    highest = std::next(it, 2)->second;
  const auto& low = answers.at(lowest);
  EXPECT_FALSE(low.error) << low.error->description;
  EXPECT_EQ(low.body, "first");
  const auto& mid = answers.at(middle);
  ASSERT_TRUE(mid.error);
  EXPECT_EQ(mid.error->kind, khc::HttpError::Kind::request) << mid.error->description;
  EXPECT_EQ(server_.seen(middle), 1u);
  const auto& high = answers.at(highest);
  EXPECT_FALSE(high.error) << high.error->description;
  EXPECT_EQ(high.body, "again");
  EXPECT_EQ(server_.seen(highest), 2u);
  EXPECT_EQ(server_.processed(highest), 1u);
}

}  // namespace
