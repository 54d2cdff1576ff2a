// What the control-plane methods do, free of Python: job-progress events and the heartbeat
// loop, the configuration queries and their records, downloads, checkpoint metadata, the
// recipe address and the chunked upload. Each failure is the whole message the method raises.
// The coroutines (the heartbeat, the awaitable queries) take copies of what they use and may
// run on any executor. The blocking calls send and wait on the calling thread, which moves its
// own requests on (HttpClient::perform): every kInterruptCheckEvery they ask `interrupted`
// whether to give up, and on yes they abandon the request in flight and return nothing (no
// value, no error). Not for a thread of the connection pool's runtime. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kestrali_client/client.hpp"
#include "recipe_dto/grader_dto.hpp"
#include "rt/cancellation.hpp"

namespace control_plane {

namespace kc = kestrali_client;
namespace asio = boost::asio;

using Interrupted = kestrali_http_client::Interrupted;

// A value or the message of the failure. Default-constructible (co_spawn needs it).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;

  bool ok() const { return value.has_value(); }
  static Outcome success(T v) {
    Outcome o;
    o.value.emplace(std::move(v));
    return o;
  }
  static Outcome failure(std::string message) {
    Outcome o;
    o.error = std::move(message);
    return o;
  }
};

struct Unit {};

inline constexpr std::uint32_t kMaxHeartbeatFailures = 10;

// One job-progress event; a reply whose `success` is false is a failure too.
asio::awaitable<Outcome<Unit>> send_job_progress(kc::KestraliClient client, wire::Uuid job_id,
                                                 kc::JobProgressEventInput event);

// The same, sent and awaited on the calling thread.
std::optional<Outcome<Unit>> send_job_progress_blocking(const kc::KestraliClient& client,
                                                        wire::Uuid job_id,
                                                        kc::JobProgressEventInput event,
                                                        const Interrupted& interrupted = {});

// Sends a heartbeat, then one every `interval_s` seconds, until `token` is cancelled or ten
// beats in a row failed. `keep_alive` is held for the life of the loop.
asio::awaitable<void> heartbeat_loop(kc::KestraliClient client, rt::CancellationToken token,
                                     wire::Uuid job_id, std::uint64_t interval_s,
                                     std::shared_ptr<void> keep_alive);

struct ModelConfig {
  std::string model_id;
  std::string model_key;
  std::string corvane_url;
  std::optional<std::uint32_t> tp;
  std::optional<std::uint32_t> kv_cache_len;
  std::optional<std::uint32_t> max_seq_len;
  std::optional<std::string> extra_params;
};

struct DatasetConfig {
  std::string dataset_id;
  std::string dataset_key;
  std::string name;
  std::string file_path;  // the download address, or the local path once downloaded
  std::string kind;
};

// The endpoint as the methods use it: the base of download addresses, and as errors show it.
struct Endpoint {
  std::string base;
  std::string shown;
};

asio::awaitable<Outcome<ModelConfig>> fetch_model_config(kc::KestraliClient client,
                                                         std::string key);
asio::awaitable<Outcome<DatasetConfig>> fetch_dataset_config(kc::KestraliClient client,
                                                             Endpoint endpoint, std::string key,
                                                             std::string project);

// The grader record of a query reply, ready to be turned into the package's grader object.
asio::awaitable<Outcome<recipe_dto::grader_dto::KestraliGrader>> fetch_grader(
    kc::KestraliClient client, std::string key, std::string project);

std::optional<Outcome<Unit>> download_file(const kc::KestraliClient& client, const std::string& url,
                                           const std::string& dest,
                                           const Interrupted& interrupted = {});
std::optional<Outcome<DatasetConfig>> download_dataset(
    const kc::KestraliClient& client, const Endpoint& endpoint, const std::string& key,
    const std::string& project, const std::string& dest, const Interrupted& interrupted = {});
std::optional<Outcome<Unit>> download_artifact(const kc::KestraliClient& client,
                                               const Endpoint& endpoint, const std::string& project,
                                               const std::string& id_text, const std::string& dest,
                                               const Interrupted& interrupted = {});
// The checkpoint artifact's metadata as JSON text.
std::optional<Outcome<std::string>> checkpoint_metadata(const kc::KestraliClient& client,
                                                        const std::string& project, wire::Uuid id,
                                                        const std::string& id_text,
                                                        const Interrupted& interrupted = {});
std::optional<Outcome<std::string>> recipe_download_url(const kc::KestraliClient& client,
                                                        const std::string& project,
                                                        const std::string& key,
                                                        const Interrupted& interrupted = {});

struct PartPlan {
  std::uint64_t part_size = 1;
  std::uint64_t total_parts = 1;
};
PartPlan plan_parts(std::uint64_t size);

// Uploads the file in parts from the calling thread; the upload session id. Once a session is
// open, any failure sends its abort, once. When `interrupted` said to stop, the part in flight
// is abandoned and the abort is started on `background` without waiting for it (with no
// `background`, the abort is waited for).
std::optional<Outcome<std::string>> upload_file(
    const kc::KestraliClient& client, const std::string& path, const std::string& content_type,
    const Interrupted& interrupted = {},
    std::optional<asio::any_io_executor> background = std::nullopt);

// "No such file or directory (os error 2)".
std::string io_error_text(int err);

}  // namespace control_plane
