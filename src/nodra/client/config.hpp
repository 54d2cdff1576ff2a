// The connection configuration of one transport client, its builders, and the handshake request
// made from it. The reconnection policy is two optional callbacks the supervisor calls on its
// own task. Plain value; the supervisor owns it once the client is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nodra/client/error.hpp"
#include "nodra/client/websocket.hpp"
#include "nodra/frames.hpp"
#include "rt/timing.hpp"
#include "wire/result.hpp"

namespace nodra::client {

struct Config;

// Called before a reconnection with the writable configuration; an error is given as its debug
// form. May run on any runtime thread.
using OnReconnect = std::function<wire::Status<std::string>(Config&)>;
// Called with the outcome of the connection task that ended; true to connect again.
using ShouldReconnect = std::function<bool(const Outcome&)>;
// What the supervisor reports of its connection after each attempt and at each connection's
// end: whether one is open, and for a failed attempt the text it logged. Runs on the
// supervisor's task; must not block.
struct ConnectionStatus {
  bool connected = false;
  std::optional<std::string> failure;
};
using OnStatus = std::function<void(const ConnectionStatus&)>;

struct Config {
  std::string uri;
  HeaderList headers;
  // Seconds between pings; absent (or 0, which is no period) means the default.
  std::optional<std::uint64_t> heartbeat_interval_s;
  ContentType content_type = ContentType::Json;
  OnReconnect on_reconnect_fn;
  ShouldReconnect should_reconnect_fn;
  OnStatus on_status_fn;

  // Periods and the clock of missing numbers; tests shorten them.
  rt::Timing timing;
  std::shared_ptr<const rt::Clock> clock = rt::steady_clock();
  // Injected failures (tests only).
  std::shared_ptr<FaultPlan> faults;

  Config with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  Config with_auth_bearer(std::string_view token) && {
    headers.emplace_back("Authorization", "Bearer " + std::string(token));
    return std::move(*this);
  }
  Config on_reconnect(OnReconnect cb) && {
    on_reconnect_fn = std::move(cb);
    return std::move(*this);
  }
  Config should_reconnect(ShouldReconnect cb) && {
    should_reconnect_fn = std::move(cb);
    return std::move(*this);
  }
  Config on_status(OnStatus cb) && {
    on_status_fn = std::move(cb);
    return std::move(*this);
  }
  void set_uri(std::string u) { uri = std::move(u); }

  // The ping period: the configured seconds, else the timing's default.
  std::chrono::steady_clock::duration ping_period() const {
    if (heartbeat_interval_s && *heartbeat_interval_s > 0) {
      // Saturate: a period beyond what the clock can hold means "practically never".
      constexpr std::uint64_t kMax = 1ull << 32;
      return std::chrono::seconds(std::min(*heartbeat_interval_s, kMax));
    }
    return timing.ping;
  }
};

// The handshake request: the URI, the content type's name as the one offered subprotocol and
// the configured headers in order.
inline HandshakeRequest builder(const Config& config) {
  return HandshakeRequest{config.uri, content_type_text(config.content_type), config.headers,
                          config.faults};
}

}  // namespace nodra::client
