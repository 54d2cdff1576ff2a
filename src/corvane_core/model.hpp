// Model cores: InnerModel (the worker model tag and its one-time release), the per-object
// generation settings, and the state of a spawn in progress with its reply stream. The worker
// exchanges of a model live in model_calls. InnerModel is shared through shared_ptr; its
// atomics are its only mutable state.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_core/model_builder.hpp"
#include "ostrelin_shared/requests/turn.hpp"

namespace corvane_core {

using ostrelin_shared::requests::TokenizedTurn;
using ostrelin_shared::requests::Tool;
using ostrelin_shared::requests::Turn;
using ostrelin_shared::requests::WeightedTurn;
using ostrelin_shared::responses::GenerateResponse;
using ostrelin_shared::responses::TokenCreateResponse;

inline constexpr std::string_view kModelTarget = "corvane_client::model";

class InnerModel {
 public:
  InnerModel(std::string key, ModelBuilder builder)
      : key_(std::move(key)), builder_(std::move(builder)), client_(builder_.client) {}
  InnerModel(const InnerModel&) = delete;
  InnerModel& operator=(const InnerModel&) = delete;
  // The automatic release: frees the worker model unless that was claimed already.
  ~InnerModel();

  const std::string& key() const { return key_; }
  const ModelBuilder& builder() const { return builder_; }
  const std::shared_ptr<ClientAndRT>& client() const { return client_; }
  std::atomic<std::uint64_t>& clone_counter() { return clone_counter_; }

  // Claims the release; true for exactly one caller.
  bool claim_release();
  // The awaited `dealloc()`: frees the worker model once; later calls succeed at once.
  void dealloc(Caller& caller, DoneVoid done);

 private:
  std::string key_;
  ModelBuilder builder_;
  std::shared_ptr<ClientAndRT> client_;
  std::atomic<std::uint64_t> clone_counter_{0};
  std::atomic<bool> deallocated_{false};
};

// Sends the free request for `key` and reports its outcome.
void dealloc(Caller& caller, ClientAndRT& client, std::string key, DoneVoid done);

struct InferenceModel {
  GenerateParameters create_params;
  std::optional<std::vector<Tool>> tools;
  std::shared_ptr<InnerModel> inner;
  bool is_scalar = false;
};

struct TrainingModel {
  InferenceModel base;
  std::shared_ptr<std::atomic<std::uint64_t>> step_counter;
};

// The items of one streamed request (spawn, load), read one at a time by a task on the
// session's runtime. Items that arrive while nobody waits stay queued, so a cancelled wait
// loses nothing. Thread-safe.
class StreamReader : public std::enable_shared_from_this<StreamReader> {
 public:
  StreamReader(ReplyStream rx, std::shared_ptr<rt::Runtime> runtime)
      : rx_(std::move(rx)), runtime_(std::move(runtime)) {}
  // Runs `ready` once an item is queued or the stream has ended (at once if so already);
  // only the latest `ready` runs.
  void when_ready(std::function<void()> ready);
  // Forgets the pending `ready`, whose caller has gone.
  void forget_waiter();
  // The next queued item; nothing once the stream has ended and is drained (or nothing is
  // queued yet).
  std::optional<WorkerReply> take();
  // True once the stream has ended and every item was taken.
  bool finished();

 private:
  std::mutex mu_;
  ReplyStream rx_;  // read only by the reading task
  // Not owned: a read queued on a stopped runtime holds this reader, and must not keep that
  // runtime (and with it the queue holding the read) alive.
  std::weak_ptr<rt::Runtime> runtime_;
  std::deque<WorkerReply> items_;
  bool ended_ = false;
  bool reading_ = false;
  std::function<void()> waiter_;
};

// A spawn in progress: its reply stream, the model core that frees it, the last progress.
// Shared by the future object and its pending call; `mu` guards `progress`.
struct SpawnFuture {
  std::mutex mu;
  std::shared_ptr<StreamReader> stream;
  std::shared_ptr<InnerModel> inner;
  float progress = 0.0f;
  GenerateParameters create_params;
};

// Builds and queues the spawn command; the future holds the core from now on.
CallResult<std::shared_ptr<SpawnFuture>> spawn(const ModelBuilder& b, const std::string& name,
                                               std::optional<std::uint32_t> train_max_batch_size);

}  // namespace corvane_core
