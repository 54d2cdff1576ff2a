/*
 * Runs a small HTTP server on real loopback sockets. One thread accepts clients and gives each its
 * own thread, which reads to the end of the request head, records the path and lets the handler
 * write the raw answer. Waits for incoming data also watch an eventfd, so a single write to it at
 * destruction wakes them on whichever thread they run. The mutex guards the path and thread lists,
 * which the accept, connection and test threads share.
 */
#include "http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace images_test {

namespace {

// Time-out, poll error and server stop all give false, and a stop wins even when fd has data too.
// A hang-up or error on fd counts as readable, because the accept or recv that follows then
// reports it. A timeout of -1 waits without limit.
bool wait_readable(int fd, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return false;
  return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && fds[1].revents == 0;
}

}  // namespace

bool HttpTestServer::Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error; otherwise SIGPIPE would end the
    // test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpTestServer::Connection::wait_for_peer_close(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buffer[256];
  for (;;) {
    // The remaining time is worked out afresh each round, so a client that keeps trickling bytes
    // cannot stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_, stop_fd_, static_cast<int>(left.count()))) return;
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
  }
}

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Zero-initialised, so the port is 0 and the kernel picks a free one; getsockname reads it back
  // below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || stop_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot start the test HTTP server");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once both descriptors the loop polls are ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  // Nothing reads the eventfd back, so it stays readable for every waiter, present or later.
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // Joined first, so that no connection thread can be added after the list is taken.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    // Only the swap holds the lock: serve() needs the same mutex to record its path, so joining
    // under it could deadlock.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string HttpTestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int HttpTestServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(paths_.begin(), paths_.end(), path));
}

void HttpTestServer::accept_loop() {
  for (;;) {
    if (!wait_readable(listen_fd_, stop_fd_, -1)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpTestServer::serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(fd, stop_fd_, 10'000)) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET /path HTTP/1.1"
  const std::size_t start = request.find(' ');
  const std::size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
  if (end != std::string::npos) {
    // For "GET /a HTTP/1.1" start is 3 and end is 6, giving "/a". A head without two spaces never
    // reaches the handler.
    const std::string path = request.substr(start + 1, end - start - 1);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler answers, so a test holding the response already sees the hit.
      paths_.push_back(path);
    }
    Connection connection(fd, stop_fd_);
    handler_(path, connection);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

std::string http_response(int status, std::string_view reason, std::string_view body,
                          std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  // Inserted as is: each extra header must bring its own CRLF.
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace images_test
