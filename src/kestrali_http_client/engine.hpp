// What the parts of the HTTP engine share: where a request goes (an origin and its path), the
// pool's strand, the gate through which a request's walk is stopped, and Asio awaitables over
// the type-erased Stream. Internal to the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrali_http_client/stream.hpp"

namespace kestrali_http_client::engine {

using Strand = asio::strand<asio::io_context::executor_type>;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Scheme, host and port of an address: what a connection is made to. `host` is as the address
// writes it, an IPv6 address in brackets; `scheme` is "http" or "https".
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;

  bool tls() const { return scheme == "https"; }
  // host[:port], the port left out where it is the scheme's own.
  std::string authority() const;
  // host:port always, for CONNECT and the pool's keys.
  std::string host_port() const;
  // The host as a name resolver takes it (no brackets).
  std::string bare_host() const;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Where one request of a walk goes: its origin and its path with query ("/" at least).
struct Target {
  Origin origin;
  std::string path;
  std::string url;  // the whole address, as a Location is resolved against
};

// The address parsed; http and https only. Empty with `why` set otherwise.
std::optional<Target> parse_target(std::string_view url, std::string& why);
// `location` resolved against `base`; empty with `why` set when it cannot be.
std::optional<Target> resolve_location(const Target& base, std::string_view location,
                                       std::string& why);

// Why a walk was stopped from outside what it waits for.
enum class StopReason { none, timeout, connect_timeout, cancelled };

// The one way a request's walk is stopped: whatever it waits for now (a resolver, a socket, a
// stream of an HTTP/2 connection, a timer) registered its own way of ending the wait, and
// stop() calls it. Strand only.
class Gate {
 public:
  StopReason stopped() const { return reason_; }
  void stop(StopReason reason) {
    if (reason_ == StopReason::none) reason_ = reason;
    if (auto h = std::exchange(hook_, nullptr)) h();
  }
  // The next wait's way out; called at once when the walk is stopped already.
  void on_stop(std::function<void()> hook) {
    if (reason_ != StopReason::none) {
      hook();
      return;
    }
    hook_ = std::move(hook);
  }
  void clear() { hook_ = nullptr; }

 private:
  StopReason reason_ = StopReason::none;
  std::function<void()> hook_;
};

// ASCII case-insensitive comparison and lower-casing, for header names, schemes and hosts.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Stream operations as awaitables yielding (error_code, bytes).
template <class Token>
auto read_some(Stream& s, asio::mutable_buffer b, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&s, b](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        s.async_read_some(
            b, [h](boost::system::error_code ec, std::size_t n) { std::move (*h)(ec, n); });
      },
      token);
}

template <class Token>
auto write_all(Stream& s, asio::const_buffer b, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&s, b](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        s.async_write(b,
                      [h](boost::system::error_code ec, std::size_t n) { std::move (*h)(ec, n); });
      },
      token);
}

}  // namespace kestrali_http_client::engine
