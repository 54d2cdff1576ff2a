#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>

#include "fixtures.hpp"
#include "http_test_server.hpp"
#include "ostrelin_shared/utils/image_download.hpp"
#include "ostrelin_shared/utils/image_utils.hpp"
#include "ostrelin_shared/utils/png.hpp"
#include "rt/runtime.hpp"
#include "support/proxy_passwords.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace ostrelin_shared::utils;
using namespace ostrelin_shared::utils::image_utils;
using namespace images_test;
using namespace std::chrono_literals;

std::string body_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class Download : public ::testing::Test {
 protected:
  const DecodedImage rgb_ = pattern_image(8, 5, PixelLayout::Rgb8);
  const DecodedImage grey_ = pattern_image(8, 5, PixelLayout::L8);
  const std::string rgb_png_ = body_of(*encode_png(rgb_));
  const std::string grey_png_ = body_of(*encode_png(grey_));

  HttpTestServer server_{[this](const std::string& path, HttpTestServer::Connection& c) {
    if (path == "/rgb.png") {
      c.send(http_response(200, "OK", rgb_png_, "Content-Type: image/png\r\n"));
    } else if (path == "/grey.png") {
      c.send(http_response(200, "OK", grey_png_));
    } else if (path == "/missing") {
      c.send(http_response(404, "Not Found", "<html>no such picture</html>"));
    } else if (path == "/missing-with-image") {
      c.send(http_response(404, "Not Found", rgb_png_));
    } else if (path == "/moved") {
      c.send(http_response(302, "Found", "", "Location: /rgb.png\r\n"));
    } else if (path == "/loop") {
      c.send(http_response(302, "Found", "", "Location: /loop\r\n"));
    } else if (path == "/to-ftp") {
      c.send(http_response(302, "Found", "", "Location: ftp://127.0.0.1/x.png\r\n"));
    } else if (path == "/to-file") {
      c.send(http_response(301, "Moved", "", "Location: file:///etc/hostname\r\n"));
    } else if (path == "/endless") {
      // No length: the body runs until one side closes.
      if (!c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
      const std::string chunk(16 * 1024, 'x');
      while (c.send(chunk)) {
      }
    } else if (path == "/announced-huge") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\nConnection: close\r\n\r\n");
      c.wait_for_peer_close(30s);
    } else if (path == "/stall") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
      c.wait_for_peer_close(30s);
    } else {
      c.send(http_response(500, "Internal Server Error", ""));
    }
  }};
};

TEST_F(Download, LoadsAnRgbImageAlsoAfterARedirect) {
  for (const char* path : {"/rgb.png", "/moved"}) {
    auto image = image_from_string(server_.url(path));
    ASSERT_TRUE(image) << path << ": " << image.error().message();
    EXPECT_EQ(*image, rgb_);
  }
}

TEST_F(Download, RefusesLayoutsTheWorkerFieldCannotCarryAsIs) {
  auto image = image_from_url(server_.url("/grey.png"));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), ImageErrorKind::Unsupported);
  EXPECT_EQ(image.error().message(), "QOI cannot encode the pixel layout L8");
}

TEST_F(Download, StatusOutsideSuccessIsAnIoErrorAndTheBodyIsNotDecoded) {
  for (const char* path : {"/missing", "/missing-with-image"}) {
    auto image = image_from_url(server_.url(path));
    ASSERT_FALSE(image) << path;
    EXPECT_EQ(image.error().kind(), ImageErrorKind::IoError);
    EXPECT_EQ(image.error().message(), "HTTP status 404 for " + server_.url(path));
  }
}

TEST_F(Download, ErrorTextsNeverShowUserInfo) {
  const std::string url =
      "http://alice:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/missing";
  auto image = image_from_url(url);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "HTTP status 404 for " + server_.url("/missing"));
  const std::pair<const char*, const char*> cases[] = {
      {"https://u@h.example/a@b?c=@d", "https://h.example/a@b?c=@d"},
      {"not a url", "not a url"},
      // An unencoded "/", "?", "#" or "\\" in a password: what precedes it is no host and port.
      {"http://u:p/w@h/x.png", "http://h/x.png"},
      {"http://u:p?w@h/x.png", "http://h/x.png"},
      {"http://u:p#w@h/x.png", "http://h/x.png"},
      {"http://u:p\\w@h/x.png", "http://h/x.png"},
      {"http://h:8080/a@b", "http://h:8080/a@b"},
      {"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
      {"http://u:p/w", "http://u:p/w"},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(redact_url(given), shown) << given;
}

// A proxy from the environment, readable or not: no failure shows any of its password.
TEST(DownloadNoServer, NoProxyPasswordInAFailure) {
  corvane_testing::ScopedEnv env;
  env.without_proxies().unset("NO_PROXY").unset("no_proxy");
  for (const auto& proxy : corvane_testing::proxy_settings_with_passwords()) {
    SCOPED_TRACE(proxy.value);
    corvane_testing::ScopedEnv with_proxy;
    with_proxy.set("http_proxy", proxy.value);
    auto bytes = download_image_bytes("http://127.0.0.9:9/x.png");
    ASSERT_FALSE(bytes);
    const std::string& text = bytes.error().message();
    EXPECT_EQ(corvane_testing::shown_part(text, proxy.password), "") << text;
  }
}

TEST_F(Download, FollowsAtMostTenRedirects) {
  auto image = image_from_url(server_.url("/loop"));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), ImageErrorKind::IoError);
  EXPECT_NE(image.error().message().find("redirect"), std::string::npos) << image.error().message();
  EXPECT_EQ(server_.hits("/loop"), 11);  // the request and ten redirects
}

TEST_F(Download, RedirectsOnlyToHttpOrHttps) {
  for (const char* path : {"/to-ftp", "/to-file"}) {
    auto image = image_from_url(server_.url(path));
    ASSERT_FALSE(image) << path;
    EXPECT_EQ(image.error().kind(), ImageErrorKind::IoError);
    EXPECT_TRUE(
        image.error().message().starts_with("request for " + server_.url(path) + " failed: "))
        << image.error().message();
  }
  auto direct = image_from_url("ftp://127.0.0.1/x.png");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), ImageErrorKind::IoError);
}

TEST_F(Download, BodyCapAbortsEndlessAndOverAnnouncedBodies) {
  const DownloadOptions small_cap{.max_body_bytes = 64 * 1024};
  for (const char* path : {"/endless", "/announced-huge"}) {
    auto bytes = download_image_bytes(server_.url(path), small_cap);
    ASSERT_FALSE(bytes) << path;
    EXPECT_EQ(bytes.error().kind(), ImageErrorKind::IoError);
    EXPECT_EQ(bytes.error().message(), "request for " + server_.url(path) +
                                           " failed: the response body is larger than 65536 bytes");
  }
  // The same cap lets a small image through.
  EXPECT_TRUE(image_from_url(server_.url("/rgb.png"), small_cap));
}

TEST_F(Download, StalledTransferEndsAtTheTotalTimeout) {
  const DownloadOptions quick{.total_timeout = 300ms};
  auto bytes = download_image_bytes(server_.url("/stall"), quick);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), ImageErrorKind::IoError);
  EXPECT_NE(bytes.error().message().find("timed out"), std::string::npos)
      << bytes.error().message();
}

// The end of the process stops the pool a download runs on: a stalled transfer gives up (the
// shutdown waits for it) instead of being still inside the HTTP client when the exit handlers run.
TEST_F(Download, ATransferOnARuntimeBeingStoppedGivesUp) {
  rt::Runtime pool(1, "download");
  std::optional<ImageResult<std::vector<std::uint8_t>>> bytes;
  std::promise<void> started;
  boost::asio::post(pool.executor(), [&] {
    started.set_value();
    bytes = download_image_bytes(server_.url("/stall"), DownloadOptions{.total_timeout = 60s});
  });
  started.get_future().wait();
  std::this_thread::sleep_for(200ms);  // under way, stalled
  pool.shutdown();
  ASSERT_TRUE(bytes.has_value());
  ASSERT_FALSE(*bytes);
  EXPECT_NE(bytes->error().message().find("failed: stopped: the process is ending"),
            std::string::npos)
      << bytes->error().message();
}

TEST(DownloadNoServer, RefusedConnectionIsAnIoError) {
  // Bind a port, then free it: nothing listens there any more.
  std::string url;
  {
    HttpTestServer server([](const std::string&, HttpTestServer::Connection&) {});
    url = server.url("/x.png");
  }
  auto image = image_from_string(url);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), ImageErrorKind::IoError);
  EXPECT_TRUE(image.error().message().starts_with("request for " + url + " failed: "))
      << image.error().message();
}

}  // namespace
