// A tiny HTTP/1.1 server on 127.0.0.1 for download tests: one thread per connection, one
// request per connection, answers written raw by a test-supplied handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace images_test {

class HttpTestServer {
 public:
  // Talks to one client; `path` is the request target. Helpers below write to the connection.
  class Connection {
   public:
    Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
    // False once the peer is gone.
    bool send(std::string_view bytes);
    // Waits until the peer closes the connection, the server stops or the deadline passes.
    void wait_for_peer_close(std::chrono::milliseconds deadline);

   private:
    int fd_;
    int stop_fd_;
  };
  using Handler = std::function<void(const std::string& path, Connection&)>;

  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::string url(std::string_view path) const;
  std::uint16_t port() const { return port_; }
  // Requests served so far for `path`.
  int hits(const std::string& path) const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: readable once the server stops
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

std::string http_response(int status, std::string_view reason, std::string_view body,
                          std::string_view extra_headers = {});

}  // namespace images_test
