// The connections of one client (every copy of it shares them), keyed by origin and proxy: idle
// HTTP/1.1 connections, each carrying one request at a time, and HTTP/2 connections carrying
// many streams at once. While a new https connection is being made to an origin, other requests
// for it wait for it rather than each opening its own: it may turn out to speak HTTP/2.
// Strand only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "kestrali_http_client/h1_connection.hpp"
#include "kestrali_http_client/h2_connection.hpp"

namespace kestrali_http_client::engine {

class Pool {
 public:
  explicit Pool(Strand strand) : strand_(std::move(strand)) {}
  const Strand& strand() const { return strand_; }

  // An idle HTTP/1.1 connection fit to carry a request now; the unfit ones met are closed.
  std::unique_ptr<H1Connection> take_h1(const std::string& key);
  void give_back(const std::string& key, std::unique_ptr<H1Connection> c);

  // An HTTP/2 connection that can open a stream now, other than `not_this`.
  std::shared_ptr<H2Connection> h2(const std::string& key, const H2Connection* not_this);
  void add_h2(const std::string& key, std::shared_ptr<H2Connection> c);

  // Whether another request is making a connection that may be HTTP/2 for `key`; if so, waits
  // until it is made or fails (or the gate stops the wait).
  bool connecting(const std::string& key) const;
  asio::awaitable<void> wait_connecting(const std::string& key, Gate& gate);
  void begin_connecting(const std::string& key);
  // `h2`: whether the connection made speaks HTTP/2 (when not, later requests make their own
  // at once); none when it failed.
  void end_connecting(const std::string& key, std::optional<bool> h2);

  // Every connection closed; the pool stays usable.
  void close_all();

 private:
  static constexpr std::size_t kIdlePerKey = 32;
  Strand strand_;
  std::map<std::string, std::vector<std::unique_ptr<H1Connection>>> idle_;
  std::map<std::string, std::vector<std::shared_ptr<H2Connection>>> h2_;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> connecting_;
  std::set<std::string> h1_only_;
};

}  // namespace kestrali_http_client::engine
