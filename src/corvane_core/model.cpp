#include "corvane_core/model.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shared_tracing/event.hpp"

namespace corvane_core {

namespace req = ostrelin_shared::requests;
namespace resp = ostrelin_shared::responses;

namespace {

// How often a release waiting for its answer looks at the connection.
constexpr auto kLinkPoll = std::chrono::milliseconds(100);

void warn_drop_failure(const CallError& e) {
  const std::string text = "Error when deallocating model in drop: " + e.pretty_debug();
  shared_tracing::event(shared_tracing::Level::warn, kModelTarget, text);
}

}  // namespace

void dealloc(Caller& caller, ClientAndRT& client, std::string key, DoneVoid done) {
  call_unit(caller, *client.client, req::DeallocModelRequest{std::move(key)}, std::move(done));
}

bool InnerModel::claim_release() {
  bool expected = false;
  return deallocated_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void InnerModel::dealloc(Caller& caller, DoneVoid done) {
  if (!claim_release()) return done({});
  corvane_core::dealloc(caller, *client_, key_, std::move(done));
}

InnerModel::~InnerModel() {
  if (!claim_release() || !client_) return;
  // In a forked child the model is still the parent's to release.
  if (client_->rt && client_->rt->inherited()) return;
  auto bundle = client_;
  auto caller = Caller::make();
  if (bundle->rt && bundle->rt->in_worker_thread()) {
    // Blocking here could hold up the very reader that delivers the answer; report it later.
    corvane_core::dealloc(*caller, *bundle, key_, [bundle](CallStatus s) {
      if (!s) warn_drop_failure(s.error());
    });
    return;
  }
  auto [tx, rx] = rt::oneshot<CallStatus>();
  auto sender = std::make_shared<rt::OneshotSender<CallStatus>>(std::move(tx));
  corvane_core::dealloc(*caller, *bundle, key_,
                        [sender](CallStatus s) { sender->send(std::move(s)); });
  std::optional<CallStatus> outcome;
  bool timed_out = false;
  if (rx.is_complete()) {
    outcome = rx.try_recv();
  } else if (!bundle->release_gave_up.load(std::memory_order_acquire) &&
             bundle->client->connected()) {
    // Bounded: a frozen or vanished worker must not hold the thread (often an event loop's)
    // for longer than the close limit. Without a connection no answer can come soon either.
    const WorkerLink& link = *bundle->client;
    timed_out = !wait_blocking(
        [&rx, &outcome, &link](std::chrono::steady_clock::time_point until) {
          for (;;) {
            const auto slice = std::min(until, std::chrono::steady_clock::now() + kLinkPoll);
            if (rx.recv_until(slice, outcome) != rt::WaitStatus::timed_out) return true;
            if (!link.connected()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
          }
        },
        std::chrono::steady_clock::now() + bundle->release_limit);
  }
  if (timed_out) bundle->release_gave_up.store(true, std::memory_order_release);
  if (!outcome) {
    // Unanswered, the request stays queued; its reply, if any, is discarded.
    caller->leave();
    warn_drop_failure(CallError(call_error::WebSocketReceiveError{}));
  } else if (!*outcome) {
    warn_drop_failure(outcome->error());
  }
}

void StreamReader::when_ready(std::function<void()> ready) {
  auto runtime = runtime_.lock();
  {
    std::lock_guard lock(mu_);
    // The session and its runtime are gone: nothing more can arrive, and a read still under
    // way will never finish.
    if (!runtime) ended_ = true;
    if (items_.empty() && !ended_) {
      waiter_ = std::move(ready);
      if (reading_) return;
      reading_ = true;
      ready = nullptr;
    }
  }
  if (ready) return ready();
  boost::asio::co_spawn(
      runtime->executor(),
      [self = shared_from_this()]() -> boost::asio::awaitable<void> {
        auto item = co_await self->rx_.recv();
        std::function<void()> w;
        {
          std::lock_guard lock(self->mu_);
          if (item) {
            self->items_.push_back(std::move(*item));
          } else {
            self->ended_ = true;
          }
          self->reading_ = false;
          w = std::exchange(self->waiter_, nullptr);
        }
        if (w) w();
      },
      boost::asio::detached);
}

void StreamReader::forget_waiter() {
  std::function<void()> gone;
  std::lock_guard lock(mu_);
  gone.swap(waiter_);
}

bool StreamReader::finished() {
  std::lock_guard lock(mu_);
  return ended_ && items_.empty();
}

std::optional<WorkerReply> StreamReader::take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto v = std::move(items_.front());
  items_.pop_front();
  return v;
}

CallResult<std::shared_ptr<SpawnFuture>> spawn(const ModelBuilder& b, const std::string& name,
                                               std::optional<std::uint32_t> train_max_batch_size) {
  std::optional<std::string> key;
  if (!train_max_batch_size) key = provider_key(b);
  auto cmd = spawn_command(b, name, train_max_batch_size, std::move(key));
  auto rx = b.client->client->push_stream(req::Request(std::move(cmd)));
  if (!rx) return wire::unexpected(std::move(rx).error());
  auto f = std::make_shared<SpawnFuture>();
  f->stream = std::make_shared<StreamReader>(std::move(*rx), b.client->rt);
  f->inner = std::make_shared<InnerModel>(name, b);
  f->create_params = b.inf_info.create_params;
  return f;
}

}  // namespace corvane_core
