/*
 * Keeps connections per key and lets requests for one key wait while another makes a connection.
 * Idle HTTP/1.1 connections leave the pool when taken and return through give_back, while HTTP/2
 * connections stay listed and are shared. Each begin_connecting needs a later end_connecting or
 * close_all, since otherwise only its gate ends a waiter's wait.
 */
#include "kestrali_http_client/pool.hpp"

#include <algorithm>

namespace kestrali_http_client::engine {

std::unique_ptr<H1Connection> Pool::take_h1(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  // The most recently used first: the least likely to have been closed meanwhile.
  while (!list.empty()) {
    std::unique_ptr<H1Connection> c = std::move(list.back());
    list.pop_back();
    if (c->fit()) return c;
    c->close();
  }
  idle_.erase(it);
  return nullptr;
}

void Pool::give_back(const std::string& key, std::unique_ptr<H1Connection> c) {
  if (!c->reusable()) return;
  auto& list = idle_[key];
  // At the limit the front one goes, returned longest ago: a 33rd connection closes the first.
  if (list.size() >= kIdlePerKey) {
    list.front()->close();
    list.erase(list.begin());
  }
  list.push_back(std::move(c));
}

std::shared_ptr<H2Connection> Pool::h2(const std::string& key, const H2Connection* not_this) {
  auto it = h2_.find(key);
  if (it == h2_.end()) return nullptr;
  auto& list = it->second;
  std::erase_if(list, [](const auto& c) { return !c->usable(); });
  for (const auto& c : list)
    if (c.get() != not_this && c->can_take_stream()) return c;
  if (list.empty()) h2_.erase(it);
  return nullptr;
}

void Pool::add_h2(const std::string& key, std::shared_ptr<H2Connection> c) {
  h2_[key].push_back(std::move(c));
}

bool Pool::connecting(const std::string& key) const {
  return connecting_.contains(key) && !h1_only_.contains(key);
}

asio::awaitable<void> Pool::wait_connecting(const std::string& key, Gate& gate) {
  auto it = connecting_.find(key);
  if (it == connecting_.end()) co_return;
  // This copy keeps the timer alive after end_connecting or close_all erases it from the map.
  std::shared_ptr<asio::steady_timer> wake = it->second;
  gate.on_stop([wake] { wake->cancel(); });
  co_await wake->async_wait(use_tuple);
  gate.clear();
}

void Pool::begin_connecting(const std::string& key) {
  auto& t = connecting_[key];
  if (!t) {
    t = std::make_shared<asio::steady_timer>(strand_);
    // Never expires by itself, so a wait on it ends only by cancellation.
    t->expires_at(asio::steady_timer::time_point::max());
  }
}

void Pool::end_connecting(const std::string& key, std::optional<bool> h2) {
  // A failed attempt (no value) leaves what was learned about the key unchanged.
  if (h2 && *h2)
    h1_only_.erase(key);
  else if (h2)
    h1_only_.insert(key);
  auto it = connecting_.find(key);
  if (it == connecting_.end()) return;
  // One cancel wakes every request waiting on this timer.
  it->second->cancel();
  connecting_.erase(it);
}

void Pool::close_all() {
  for (auto& [key, list] : idle_)
    for (auto& c : list) c->close();
  idle_.clear();
  for (auto& [key, list] : h2_)
    for (auto& c : list) c->close(true);
  h2_.clear();
  for (auto& [key, t] : connecting_) t->cancel();
  connecting_.clear();
}

}  // namespace kestrali_http_client::engine
