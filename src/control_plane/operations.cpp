/*
 * Carries out the control-plane operations by calling the KestraliClient and turning its replies
 * into an Outcome, which holds either the value or a message naming the step that failed. The
 * blocking operations wrap the Outcome in an optional that is empty when `interrupted` gave up, so
 * they test for that before they look at the reply. Lookups treat a missing record as a failure of
 * its own, apart from a failed request. The coroutines are the heartbeat and the fetches, while
 * downloads and the chunked upload hold the calling thread until they end.
 */
#include "control_plane/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "control_plane/endpoint.hpp"
#include "rt/select.hpp"
#include "shared_tracing/event.hpp"
#include "wire/codec.hpp"
#include "wire/uuid.hpp"

// GCC 12 pairs the inlined aligned_alloc of Asio's coroutine frames with their sized delete and
// warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace control_plane {

namespace ev = kestrali_client::job_event;
namespace gd = recipe_dto::grader_dto;
namespace gg = kestrali_client::get_grader;
using shared_tracing::Level;

namespace {

constexpr std::string_view kTarget = "corvane_client::control_plane_client";

}  // namespace

// Joins the system's text with the number, so ENOENT on Linux reads "No such file or directory (os
// error 2)".
std::string io_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// ---- job progress ---------------------------------------------------------------------------

namespace {

// An update can fail in two ways: the request itself fails, or it is answered with success set to
// false. Both become a failure here, so the coroutine and the blocking variant report alike.
Outcome<Unit> progress_outcome(const kc::KResult<kc::update_job_progress::ResponseData>& reply) {
  using O = Outcome<Unit>;
  if (!reply) return O::failure("Failed to update job progress: " + reply.error().to_string());
  const auto& answer = reply->update_job_progress;
  if (!answer.success) {
    return O::failure("Failed to update job progress: " +
                      answer.message.value_or("the service reported no success"));
  }
  return O::success(Unit{});
}

}  // namespace

// The arguments are taken by value because the coroutine may still be suspended when the caller's
// own variables are gone.
asio::awaitable<Outcome<Unit>> send_job_progress(kc::KestraliClient client, wire::Uuid job_id,
                                                 kc::JobProgressEventInput event) {
  co_return progress_outcome(co_await client.update_job_progress(job_id, std::move(event)));
}

std::optional<Outcome<Unit>> send_job_progress_blocking(const kc::KestraliClient& client,
                                                        wire::Uuid job_id,
                                                        kc::JobProgressEventInput event,
                                                        const Interrupted& interrupted) {
  auto reply = client.update_job_progress_blocking(job_id, std::move(event), interrupted);
  // Empty means the wait was interrupted, which is neither success nor failure and is passed on as
  // it is.
  if (!reply) return std::nullopt;
  return progress_outcome(*reply);
}

// The first beat goes out at once, and the interval is counted from the end of a send, not from
// its start. The token is waited on between sends, so a cancellation that arrives during a send
// takes effect after that send has ended. keep_alive stays in the coroutine's frame, which holds
// its object for as long as the loop runs.
asio::awaitable<void> heartbeat_loop(kc::KestraliClient client, rt::CancellationToken token,
                                     wire::Uuid job_id, std::uint64_t interval_s,
                                     std::shared_ptr<void> keep_alive) {
  // Seconds beyond what the clock can count mean "until cancelled".
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max())
          .count());
  using namespace asio::experimental::awaitable_operators;
  std::uint32_t failures = 0;
  for (;;) {
    kc::JobProgressEventInput beat(ev::Heartbeat{});
    auto sent = co_await send_job_progress(client.clone(), job_id, std::move(beat));
    if (sent.ok()) {
      // Starting again from zero means that an unbroken run of failures ends the loop, not
      // failures scattered over a long job.
      failures = 0;
    } else {
      ++failures;
      shared_tracing::event(Level::warn, kTarget, "unable to send heartbeat",
                            {{"consecutive_failures", std::uint64_t{failures}}});
      // This exit does not wait for the token: the heartbeat stops for good and the coroutine
      // returns normally, with the log event as its trace.
      if (failures >= kMaxHeartbeatFailures) {
        const std::string message =
            "heartbeat loop exiting after " + std::to_string(failures) + " consecutive failures";
        shared_tracing::event(Level::error, kTarget, message);
        co_return;
      }
    }
    // The largest time point marks a wait without a deadline. The interval is compared while still
    // unsigned, so a huge value never reaches the signed cast below, where it could turn negative.
    // With a nanosecond clock the limit is 9223372036 seconds.
    rt::steady_time deadline = rt::steady_time::max();
    if (interval_s < kMaxSeconds)
      deadline = rt::deadline_after(std::chrono::seconds(static_cast<std::int64_t>(interval_s)));
    bool cancelled = false;
    if (deadline == rt::steady_time::max()) {
      co_await token.cancelled();
      cancelled = true;
    } else {
      // The wait ends with whichever side finishes first, and the other one is cancelled. Index 0
      // is the left operand, the token, so the operands and the test below must keep the same
      // order.
      auto first = co_await (token.cancelled() || rt::sleep_until(deadline));
      cancelled = first.index() == 0;
    }
    if (cancelled) {
      shared_tracing::event(Level::info, kTarget, "heartbeat loop cancelled");
      co_return;
    }
  }
  (void)keep_alive;
}

// ---- model and dataset ----------------------------------------------------------------------

namespace {

// The service's integers are signed; the record's fields are unsigned 32-bit.
std::optional<std::string> to_u32(std::int64_t v, std::string_view name, std::uint32_t& out) {
  // On failure `out` keeps its old value and the text names the field: a tp of -1 gives "tp -1 is
  // outside the range 0 to 4294967295".
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    return std::string(name) + " " + std::to_string(v) + " is outside the range 0 to 4294967295";
  out = static_cast<std::uint32_t>(v);
  return std::nullopt;
}

}  // namespace

asio::awaitable<Outcome<ModelConfig>> fetch_model_config(kc::KestraliClient client,
                                                         std::string key) {
  using O = Outcome<ModelConfig>;
  // The key is copied into the variables, not moved, because the message for a missing model needs
  // it after the request.
  kc::get_model_config::Variables variables{key};
  auto reply = co_await client.execute_query<kc::GetModelConfig>(std::move(variables));
  if (!reply) co_return O::failure("Failed to get model config: " + reply.error().to_string());
  if (!reply->model) co_return O::failure("Model '" + key + "' not found");
  auto& model = *reply->model;
  ModelConfig out;
  out.model_id = wire::to_string(model.id.value);
  out.model_key = std::move(model.key);
  out.corvane_url = std::move(model.corvane_url);
  if (model.compute_config) {
    const auto& c = *model.compute_config;
    std::uint32_t tp = 0, kv = 0, seq = 0;
    // The braced list is evaluated in full before the loop body runs, so all three conversions are
    // done and the first bad one in list order is reported. The record gets its numbers after the
    // loop, once they have all passed.
    for (auto bad : {to_u32(c.tp, "tp", tp), to_u32(c.kv_cache_len, "kvCacheLen", kv),
                     to_u32(c.max_seq_len, "maxSeqLen", seq)}) {
      if (bad) co_return O::failure("Failed to get model config: " + *bad);
    }
    out.tp = tp;
    out.kv_cache_len = kv;
    out.max_seq_len = seq;
  }
  // The extra parameters do not depend on the compute config: a model may bring either, both or
  // neither.
  if (model.external_provider_data) out.extra_params = model.external_provider_data->extra_params;
  co_return O::success(std::move(out));
}

namespace {

// Shared by the coroutine and the blocking download, so both give the same messages and the same
// address. The reply is taken by value because its fields are moved out. endpoint.shown goes into
// messages and endpoint.base into the address.
Outcome<DatasetConfig> dataset_config(kc::KResult<kc::get_dataset::ResponseData> reply,
                                      const Endpoint& endpoint, const std::string& key,
                                      const std::string& project) {
  using O = Outcome<DatasetConfig>;
  if (!reply) {
    return O::failure("Failed to get dataset '" + key + "' for project '" + project + "' from " +
                      endpoint.shown + ": " + reply.error().to_string());
  }
  if (!reply->dataset)
    return O::failure("Dataset '" + key + "' not found for project '" + project + "'");
  auto& dataset = *reply->dataset;
  auto url = parse_download_url(download_address(endpoint.base, dataset.download_url));
  if (!url) return O::failure("Failed to parse download URL: " + url.error());
  DatasetConfig out;
  out.dataset_id = wire::to_string(dataset.id.value);
  // A dataset without a key is accepted and gets an empty one.
  out.dataset_key = dataset.key.value_or("");
  out.name = std::move(dataset.name);
  out.file_path = with_recipe_format(std::move(*url));
  out.kind = dataset.kind.debug();
  return O::success(std::move(out));
}

}  // namespace

asio::awaitable<Outcome<DatasetConfig>> fetch_dataset_config(kc::KestraliClient client,
                                                             Endpoint endpoint, std::string key,
                                                             std::string project) {
  // key and project are passed without a move because the messages built from the reply use them
  // again.
  auto reply = co_await client.get_dataset(key, project);
  co_return dataset_config(std::move(reply), endpoint, key, project);
}

// ---- grader ---------------------------------------------------------------------------------

namespace {

wire::Result<gd::GraderCorvaneConfig, std::string> convert_grader_config(
    const gg::GetGraderGraderGraderConfig& config) {
  using R = wire::Result<gd::GraderCorvaneConfig, std::string>;
  // The alternative is picked at compile time. The last branch takes whatever type the tests above
  // did not name and reads source_code and description from it, so a new alternative without those
  // fields stops the build there instead of being converted wrongly.
  return std::visit(
      [](const auto& c) -> R {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, gg::GetGraderGraderGraderConfigOnJudgeConfigOutput>) {
          gd::JudgeCorvaneConfig out;
          out.model_uri = c.model.corvane_url;
          out.model_key = c.model.key;
          out.criteria = c.criteria;
          for (const auto& e : c.examples) {
            gd::JudgeExample example;
            // The id is made here and not taken from the service, so fetching the same grader
            // twice gives its examples different ids.
            example.id = wire::uuid_v4();
            for (const auto& m : e.input)
              example.input.push_back(recipe_dto::chat_dto::ChatMessage{m.role, m.content, {}});
            example.reasoning = e.reasoning;
            example.output = e.output;
            example.pass = e.pass;
            out.examples.examples.push_back(std::move(example));
          }
          out.system_template = c.system_template;
          out.user_template = c.user_template;
          return gd::GraderCorvaneConfig(std::move(out));
        } else if constexpr (std::is_same_v<
                                 C, gg::GetGraderGraderGraderConfigOnPrebuiltConfigOutput>) {
          using K = kc::PrebuiltCriteriaKey::Kind;
          gd::PrebuiltCorvaneConfig out;
          switch (c.criteria.key.kind) {
            case K::FAITHFULNESS:
              out.prebuilt_config_key = gd::PrebuiltCriteriaKey::Faithfulness;
              break;
            case K::ANSWER_RELEVANCY:
              out.prebuilt_config_key = gd::PrebuiltCriteriaKey::AnswerRelevancy;
              break;
            case K::CONTEXT_RELEVANCY:
              out.prebuilt_config_key = gd::PrebuiltCriteriaKey::ContextRelevancy;
              break;
            // A key outside the three known ones is refused with its text in the message, rather
            // than mapped to a neighbour.
            default:
              return wire::unexpected("Unknown prebuilt criteria key: " + c.criteria.key.other);
          }
          out.model_uri = c.model.corvane_url;
          out.model_key = c.model.key;
          return gd::GraderCorvaneConfig(std::move(out));
        } else if constexpr (std::is_same_v<C,
                                            gg::GetGraderGraderGraderConfigOnRemoteConfigOutput>) {
          return gd::GraderCorvaneConfig(gd::RemoteCorvaneConfig{c.url, c.version, c.description});
        } else if constexpr (std::is_same_v<C,
                                            gg::GetGraderGraderGraderConfigOnCustomConfigOutput>) {
          // Custom graders are a known kind with no conversion, so fetch_grader reports them as a
          // failure.
          return wire::unexpected(std::string("Custom graders not supported via control plane"));
        } else {
          return gd::GraderCorvaneConfig(gd::FunctionCorvaneConfig{c.source_code, c.description});
        }
      },
      config.value);
}

}  // namespace

asio::awaitable<Outcome<gd::KestraliGrader>> fetch_grader(kc::KestraliClient client,
                                                          std::string key, std::string project) {
  using O = Outcome<gd::KestraliGrader>;
  auto reply = co_await client.get_grader(key, project);
  if (!reply) co_return O::failure("Failed to get grader: " + reply.error().to_string());
  auto config = convert_grader_config(reply->grader.grader_config);
  if (!config) co_return O::failure("Failed to convert grader config: " + config.error());
  // The fields are filled by position, so this list has to follow the declaration order of
  // KestraliGrader.
  co_return O::success(gd::KestraliGrader{reply->grader.id.value, key, wire::Uuid{},
                                          std::move(reply->grader.name), std::move(*config)});
}

// ---- downloads and lookups ------------------------------------------------------------------

std::optional<Outcome<Unit>> download_file(const kc::KestraliClient& client, const std::string& url,
                                           const std::string& dest,
                                           const Interrupted& interrupted) {
  auto done = client.download_file_to_path_blocking(url, dest, interrupted);
  // Two layers are unwrapped: the optional says whether the wait was interrupted, and the result
  // inside it says whether the download worked.
  if (!done) return std::nullopt;
  if (!*done)
    return Outcome<Unit>::failure("Failed to download file: " + done->error().to_string());
  return Outcome<Unit>::success(Unit{});
}

// Looks the dataset up and then downloads it. file_path holds the remote address until the
// download has succeeded and the local path afterwards, so a returned config points at the file on
// disk.
std::optional<Outcome<DatasetConfig>> download_dataset(
    const kc::KestraliClient& client, const Endpoint& endpoint, const std::string& key,
    const std::string& project, const std::string& dest, const Interrupted& interrupted) {
  using O = Outcome<DatasetConfig>;
  auto reply = client.execute_query_blocking<kc::GetDataset>({key, project}, interrupted);
  if (!reply) return std::nullopt;
  auto found = dataset_config(std::move(*reply), endpoint, key, project);
  // A failed lookup already has the right type and message, so it is returned unchanged and
  // nothing is downloaded.
  if (!found.ok()) return found;
  auto done = client.download_file_to_path_blocking(found.value->file_path, dest, interrupted);
  if (!done) return std::nullopt;
  if (!*done) return O::failure("Failed to download dataset: " + done->error().to_string());
  found.value->file_path = dest;
  return found;
}

namespace {

// Common lookup of the artifact operations. The parsed id goes into the query, while id_text is
// used for messages, so the user sees the id as it was given.
std::optional<Outcome<kc::get_artifact::GetArtifactArtifact>> lookup_artifact(
    const kc::KestraliClient& client, const std::string& project, wire::Uuid id,
    const std::string& id_text, const Interrupted& interrupted) {
  using O = Outcome<kc::get_artifact::GetArtifactArtifact>;
  auto reply = client.execute_query_blocking<kc::GetArtifact>({project, kc::Id{id}}, interrupted);
  if (!reply) return std::nullopt;
  if (!*reply)
    return O::failure("Failed to get artifact '" + id_text + "': " + reply->error().to_string());
  if (!(*reply)->artifact) return O::failure("Artifact '" + id_text + "' not found");
  return O::success(std::move(*(*reply)->artifact));
}

}  // namespace

std::optional<Outcome<Unit>> download_artifact(const kc::KestraliClient& client,
                                               const Endpoint& endpoint, const std::string& project,
                                               const std::string& id_text, const std::string& dest,
                                               const Interrupted& interrupted) {
  using O = Outcome<Unit>;
  // A malformed id fails here, before a request is made.
  auto id = wire::parse_uuid(id_text);
  if (!id) return O::failure("Invalid artifact_id: " + id.error());
  auto artifact = lookup_artifact(client, project, *id, id_text, interrupted);
  if (!artifact) return std::nullopt;
  // The failure is rebuilt because the lookup's Outcome carries an artifact and this one carries a
  // Unit; the message moves over unchanged.
  if (!artifact->ok()) return O::failure(std::move(artifact->error));
  if (!artifact->value->download_url)
    return O::failure("Artifact '" + id_text + "' has no download URL");
  // Joined to the endpoint as for datasets, but without the format=recipe pair, so the artifact is
  // requested at the address the service gave.
  const std::string address = download_address(endpoint.base, *artifact->value->download_url);
  auto done = client.download_file_to_path_blocking(address, dest, interrupted);
  if (!done) return std::nullopt;
  if (!*done) {
    return O::failure("Failed to download artifact '" + id_text +
                      "': " + done->error().to_string());
  }
  return O::success(Unit{});
}

std::optional<Outcome<std::string>> checkpoint_metadata(const kc::KestraliClient& client,
                                                        const std::string& project, wire::Uuid id,
                                                        const std::string& id_text,
                                                        const Interrupted& interrupted) {
  using O = Outcome<std::string>;
  auto artifact = lookup_artifact(client, project, id, id_text, interrupted);
  if (!artifact) return std::nullopt;
  if (!artifact->ok()) return O::failure(std::move(artifact->error));
  const auto& kind = artifact->value->kind;
  // The kind is checked before the metadata is touched, so the metadata of another kind of
  // artifact is never returned as a checkpoint's.
  if (!kind.is(kc::JobArtifactKind::Kind::CHECKPOINT)) {
    return O::failure("Artifact '" + id_text + "' is not a checkpoint (kind: " + kind.debug() +
                      ")");
  }
  return O::success(wire::to_json(artifact->value->metadata));
}

std::optional<Outcome<std::string>> recipe_download_url(const kc::KestraliClient& client,
                                                        const std::string& project,
                                                        const std::string& key,
                                                        const Interrupted& interrupted) {
  using O = Outcome<std::string>;
  auto reply = client.execute_query_blocking<kc::GetRecipe>({project, key}, interrupted);
  if (!reply) return std::nullopt;
  if (!*reply)
    return O::failure("Failed to get recipe '" + key + "': " + reply->error().to_string());
  auto& recipe = (*reply)->custom_recipe;
  // A missing recipe and a recipe without an address get separate messages. The address is
  // returned as the service sent it, neither joined to the endpoint nor normalised.
  if (!recipe) return O::failure("Recipe '" + key + "' not found");
  if (!recipe->download_url) return O::failure("Recipe '" + key + "' does not have a download URL");
  return O::success(std::move(*recipe->download_url));
}

// ---- chunked upload -------------------------------------------------------------------------

PartPlan plan_parts(std::uint64_t size) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  PartPlan p;
  if (size < 5 * MiB)
    p.part_size = std::max<std::uint64_t>(size, 1);
  else if (size < 500 * MiB)
    p.part_size = 5 * MiB;
  else if (size < 10 * 1024 * MiB)
    p.part_size = 10 * MiB;
  else
    p.part_size = 100 * MiB;
  // The division rounds up so that a remainder gets a part of its own. For an empty file the part
  // size is 1, which keeps the divisor above zero, and the quotient 0 is raised to one empty part.
  p.total_parts = std::max<std::uint64_t>(1, (size + p.part_size - 1) / p.part_size);
  return p;
}

namespace {

// Owns a file descriptor and closes it on destruction. Copying is disabled because two owners
// would close the same number twice, and the second close could hit a file opened since. The
// upload and its parts share one File through a shared_ptr.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Fills `n` bytes from `at`, reading again after a short read; a file that ends early is an
// error. Null on success, else the reason.
std::optional<std::string> read_at(int fd, std::uint64_t at, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // pread takes the position as an argument and leaves the descriptor's own offset alone, so
    // readers sharing the descriptor do not disturb one another.
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      // A signal arrived before anything was read: the same range is asked for again.
      if (errno == EINTR) continue;
      return io_error_text(errno);
    }
    // Zero means the end of the file although bytes are still expected, for example because the
    // file was shortened after its size was taken.
    if (r == 0) return std::string("failed to fill whole buffer");
    got += static_cast<std::size_t>(r);
  }
  return std::nullopt;
}

// One part of the file, read straight into the HTTP client's send buffer as it goes out: the
// bytes are copied from the page cache once, and no part is held in memory. Holds the file, so
// a request abandoned on Ctrl-C may still read it after the upload returned.
class FilePart final : public kestrali_http_client::BodySource {
 public:
  FilePart(std::shared_ptr<const File> file, std::uint64_t start, std::uint64_t size)
      : file_(std::move(file)), start_(start), size_(size) {}

  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, char* out, std::size_t n) override {
    // The offset counts from the start of the part: with 5 MiB parts, offset 100 of the second
    // part is byte 5242980 of the file. Each call overwrites failure_, so after a successful read
    // an earlier reason is gone.
    failure_ = read_at(file_->fd(), start_ + offset, out, n);
    return !failure_;
  }
  // Why the part could not be read, once its request has ended.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::shared_ptr<const File> file_;
  std::uint64_t start_;
  std::uint64_t size_;
  std::optional<std::string> failure_;
};

}  // namespace

// Opens a session on the service, sends the parts one after another and returns the session id
// once the last is accepted. The session is not completed here. An empty optional means the upload
// was interrupted; a failure carries the reason.
std::optional<Outcome<std::string>> upload_file(const kc::KestraliClient& client,
                                                const std::string& path,
                                                const std::string& content_type,
                                                const Interrupted& interrupted,
                                                std::optional<asio::any_io_executor> background) {
  using O = Outcome<std::string>;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return O::failure("Failed to get file metadata '" + path + "': " + io_error_text(errno));
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return O::failure("Failed to open file '" + path + "': " + io_error_text(errno));
  // From this point the descriptor is closed on every way out, once the last part that shares it
  // is gone.
  const auto file = std::make_shared<const File>(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The plan comes before the session because the service is told the number of parts when the
  // session opens.
  const PartPlan plan = plan_parts(size);

  auto session = client.init_chunked_upload_blocking(content_type, std::nullopt, plan.total_parts,
                                                     interrupted);
  // Without a session id there is nothing to abort, so both exits here return directly.
  if (!session) return std::nullopt;
  if (!*session)
    return O::failure("Failed to init chunked upload: " + session->error().to_string());
  const std::string session_id = **session;

  // From here on the service holds a session: whatever ends the upload early aborts it.
  auto interrupt = [&]() -> std::optional<O> {
    // With an executor the abort is started there and the call returns without waiting for it.
    // Otherwise it is sent on this thread with an empty `interrupted`, since the caller's one has
    // already said to give up and could cut the abort short too.
    if (background)
      asio::co_spawn(*background, client.abort_chunked_upload(session_id), asio::detached);
    else
      (void)client.abort_chunked_upload_blocking(session_id, {});
    return std::nullopt;
  };
  auto abandon = [&](std::string message) -> std::optional<O> {
    // Stopped while the abort is on its way: it is not sent again.
    if (!client.abort_chunked_upload_blocking(session_id, interrupted)) return std::nullopt;
    // The message given is the one that stopped the upload. Whether the abort itself succeeded is
    // not reported, as it would hide the real cause.
    return O::failure(std::move(message));
  };
  // A file that cannot be read at all (a directory) fails before any part goes out.
  if (size > 0) {
    char first = 0;
    // On Linux a directory can be opened for reading, and the error appears at the first read. One
    // byte is enough to find out. An empty file is left out because its read would hit the end and
    // count as a failure.
    if (auto failed = read_at(fd, 0, &first, 1))
      return abandon("Failed to read file chunk: " + *failed);
  }
  // Parts are numbered from 1, hence the k - 1 in the start offset.
  for (std::uint64_t k = 1; k <= plan.total_parts; ++k) {
    const std::uint64_t start = plan.part_size * (k - 1);
    // The last part takes what is left: 12 MiB goes out as 5, 5 and 2 MiB. An empty file sends a
    // single part of size 0.
    const std::uint64_t this_size = k == plan.total_parts ? size - start : plan.part_size;
    // A reference is kept here as well as in the request, so the part can be asked for its read
    // failure after the send has returned.
    auto part = std::make_shared<FilePart>(file, start, this_size);
    auto sent = client.upload_part_blocking(
        session_id, k, std::shared_ptr<kestrali_http_client::BodySource>(part), interrupted);
    // This test comes before part->failure(), because an abandoned request may still be reading
    // the part and writing that field.
    if (!sent) return interrupt();
    // A read failure is looked at before the reply, so the user gets the reason from the local
    // file and not the HTTP error that may follow from it.
    if (part->failure()) return abandon("Failed to read file chunk: " + *part->failure());
    if (!*sent) {
      return abandon("Failed to upload part " + std::to_string(k) + ": " +
                     sent->error().to_string());
    }
  }
  return O::success(session_id);
}

}  // namespace control_plane
