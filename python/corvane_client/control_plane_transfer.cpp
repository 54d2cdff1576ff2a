// ControlPlaneClient's configuration queries (awaitable), downloads, checkpoint metadata,
// recipe address and chunked upload (blocking).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>

#include "corvane_client/client.hpp"
#include "corvane_client/control_plane_client.hpp"
#include "corvane_client/convert.hpp"
#include "corvane_client/coro.hpp"
#include "corvane_client/dto.hpp"
#include "recipe_dto/grader_dto.hpp"
#include "wire/codec.hpp"
#include "wire/uuid.hpp"

// GCC 12 pairs the inlined aligned_alloc of Asio's coroutine frames with their sized delete and
// warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane_client::control_plane_client {

namespace kc = kestrali_client;
namespace gd = recipe_dto::grader_dto;
namespace gg = kestrali_client::get_grader;

namespace {

std::string sig(std::string_view signature, std::string_view doc = {}) {
  std::string out(signature);
  out += "\n--\n\n";
  out += doc;
  return out;
}

std::string qualname(std::string_view method) {
  return "ControlPlaneClient." + std::string(method);
}

// "No such file or directory (os error 2)".
std::string io_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// ---- tasks on the runtime, completed into a coroutine ---------------------------------------

// Completes the awaiting coroutine with "Join error: …" when the task is dropped unfinished
// (its runtime shut down), so no await is left hanging.
template <class T>
struct JoinGuard {
  coro::CompleterOf<T> completer;
  bool done = false;
  explicit JoinGuard(coro::CompleterOf<T> c) : completer(std::move(c)) {}
  ~JoinGuard() {
    if (!done) completer.set_error(RecipeError::http_error("Join error: task was cancelled"));
  }
};

template <class T>
void spawn_into(rt::Runtime& runtime, asio::awaitable<Outcome<T>> task, coro::CompleterOf<T> c) {
  auto guard = std::make_shared<JoinGuard<T>>(std::move(c));
  asio::co_spawn(
      runtime.executor(), std::move(task), [guard](std::exception_ptr e, Outcome<T> outcome) {
        guard->done = true;
        if (e) {
          guard->completer.set_error(RecipeError::http_error("Join error: task failed: " +
                                                             rt::detail::describe_exception(e)));
        } else if (outcome.error) {
          guard->completer.set_error(std::move(*outcome.error));
        } else {
          guard->completer.set_value(std::move(*outcome.value));
        }
      });
}

// A Python reference owned by C++ code that may let go of it on any thread.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* p) : p_(p) {}
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { reset(); }
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  void reset() {
    PyObject* p = std::exchange(p_, nullptr);
    if (!p || !coro::python_alive()) return;  // at shutdown the object is left to the process
    py::gil_scoped_acquire locked;
    Py_DECREF(p);
  }
  PyObject* p_ = nullptr;
};

// ---- model and dataset ----------------------------------------------------------------------

asio::awaitable<Outcome<client::ModelConfigResponse>> fetch_model_config(kc::KestraliClient client,
                                                                         std::string key) {
  using O = Outcome<client::ModelConfigResponse>;
  kc::get_model_config::Variables variables{key};
  auto reply = co_await client.execute_query<kc::GetModelConfig>(std::move(variables));
  if (!reply) co_return O::fail("Failed to get model config: " + reply.error().to_string());
  if (!reply->model) co_return O::fail("Model '" + key + "' not found");
  auto& model = *reply->model;
  client::ModelConfigResponse out;
  out.model_id = wire::to_string(model.id.value);
  out.model_key = std::move(model.key);
  out.corvane_url = std::move(model.corvane_url);
  if (model.compute_config) {
    // Narrowed by keeping the low 32 bits, as the service's values are read.
    out.tp = static_cast<std::uint32_t>(model.compute_config->tp);
    out.kv_cache_len = static_cast<std::uint32_t>(model.compute_config->kv_cache_len);
    out.max_seq_len = static_cast<std::uint32_t>(model.compute_config->max_seq_len);
  }
  if (model.external_provider_data) out.extra_params = model.external_provider_data->extra_params;
  co_return O::ok(std::move(out));
}

bool is_url_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '`':
    case '{':
    case '}':
    case '|':
    case '\\':
    case '^':
      return false;
    default:
      return true;
  }
}

// Characters outside the URL alphabet percent-encoded, dot segments resolved.
wire::Result<std::string, std::string> parse_download_url(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (unsigned char c : text) {
    if (is_url_char(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return wire::unexpected("invalid URL: " + parsed.error().message());
  boost::urls::url u(*parsed);
  if (!u.has_authority() || u.encoded_host().empty())
    return wire::unexpected(std::string("empty host"));
  u.normalize_path();
  return std::string(u.buffer());
}

// The query pair format=recipe, after any query and before any fragment.
std::string with_recipe_format(std::string url) {
  const auto hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  const auto question = url.find('?');
  if (question == std::string::npos)
    url.push_back('?');
  else if (question + 1 < url.size() && url.back() != '&')
    url.push_back('&');
  url += "format=recipe";
  return url + fragment;
}

std::string join_download_address(const std::string& endpoint, const std::string& download_url) {
  if (!download_url.empty() && download_url.front() == '/') return endpoint + download_url;
  return endpoint + "/" + download_url;
}

struct DatasetLookup {
  client::DatasetConfigResponse response;  // file_path: the download URL
};

// Steps shared by get_dataset_config and download_dataset.
asio::awaitable<Outcome<client::DatasetConfigResponse>> fetch_dataset_config(
    kc::KestraliClient client, std::string endpoint, std::string key, std::string project) {
  using O = Outcome<client::DatasetConfigResponse>;
  auto reply = co_await client.get_dataset(key, project);
  if (!reply) {
    co_return O::fail("Failed to get dataset '" + key + "' for project '" + project + "' from " +
                      endpoint + ": " + reply.error().to_string());
  }
  if (!reply->dataset)
    co_return O::fail("Dataset '" + key + "' not found for project '" + project + "'");
  auto& dataset = *reply->dataset;
  auto url = parse_download_url(join_download_address(endpoint, dataset.download_url));
  if (!url) co_return O::fail("Failed to parse download URL: " + url.error());
  client::DatasetConfigResponse out;
  out.dataset_id = wire::to_string(dataset.id.value);
  out.dataset_key = dataset.key.value_or("");
  out.name = std::move(dataset.name);
  out.file_path = with_recipe_format(std::move(*url));
  out.kind = dataset.kind.debug();
  co_return O::ok(std::move(out));
}

// ---- grader ---------------------------------------------------------------------------------

wire::Result<gd::GraderCorvaneConfig, std::string> convert_grader_config(
    const gg::GetGraderGraderGraderConfig& config) {
  using R = wire::Result<gd::GraderCorvaneConfig, std::string>;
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
          return wire::unexpected(std::string("Custom graders not supported via control plane"));
        } else {
          return gd::GraderCorvaneConfig(gd::FunctionCorvaneConfig{c.source_code, c.description});
        }
      },
      config.value);
}

// Builds the package's grader object from the record (interpreter lock taken here).
Outcome<PyRef> validate_grader(const gd::KestraliGrader& grader) {
  if (!coro::python_alive())
    return Outcome<PyRef>::fail("Join error: the interpreter is shutting down");
  py::gil_scoped_acquire locked;
  try {
    py::object dict = dto::to_python(grader);
    py::object module = py::module_::import("corvane_client.runtime.data");
    py::object cls = module.attr("KestraliGrader");
    py::object result = cls.attr("model_validate")(dict);
    return Outcome<PyRef>::ok(PyRef(result.release().ptr()));
  } catch (py::error_already_set& e) {
    return Outcome<PyRef>::fail(RecipeError::python_error(e));
  }
}

asio::awaitable<Outcome<PyRef>> fetch_grader_config(kc::KestraliClient client, std::string key,
                                                    std::string project) {
  using O = Outcome<PyRef>;
  auto reply = co_await client.get_grader(key, project);
  if (!reply) co_return O::fail("Failed to get grader: " + reply.error().to_string());
  auto config = convert_grader_config(reply->grader.grader_config);
  if (!config) co_return O::fail("Failed to convert grader config: " + config.error());
  gd::KestraliGrader grader{reply->grader.id.value, key, wire::Uuid{},
                            std::move(reply->grader.name), std::move(*config)};
  co_return validate_grader(grader);
}

// ---- downloads and lookups ------------------------------------------------------------------

asio::awaitable<Outcome<Unit>> download_file_task(kc::KestraliClient client, std::string url,
                                                  std::string dest) {
  std::filesystem::path target(dest);
  auto done = co_await client.download_file_to_path(std::move(url), std::move(target));
  if (!done) co_return Outcome<Unit>::fail("Failed to download file: " + done.error().to_string());
  co_return Outcome<Unit>::ok(Unit{});
}

asio::awaitable<Outcome<client::DatasetConfigResponse>> download_dataset_task(
    kc::KestraliClient client, std::string endpoint, std::string key, std::string project,
    std::string dest) {
  using O = Outcome<client::DatasetConfigResponse>;
  auto found = co_await fetch_dataset_config(client, endpoint, key, project);
  if (found.error) co_return found;
  std::string address = found.value->file_path;
  std::filesystem::path target(dest);
  auto done = co_await client.download_file_to_path(std::move(address), std::move(target));
  if (!done) co_return O::fail("Failed to download dataset: " + done.error().to_string());
  found.value->file_path = dest;
  co_return found;
}

asio::awaitable<Outcome<kc::get_artifact::GetArtifactArtifact>> lookup_artifact(
    kc::KestraliClient client, std::string project, wire::Uuid id, std::string id_text) {
  using O = Outcome<kc::get_artifact::GetArtifactArtifact>;
  auto reply = co_await client.get_artifact(std::move(project), id);
  if (!reply)
    co_return O::fail("Failed to get artifact '" + id_text + "': " + reply.error().to_string());
  if (!reply->artifact) co_return O::fail("Artifact '" + id_text + "' not found");
  co_return O::ok(std::move(*reply->artifact));
}

asio::awaitable<Outcome<Unit>> download_artifact_task(kc::KestraliClient client,
                                                      std::string endpoint, std::string project,
                                                      std::string id_text, std::string dest) {
  using O = Outcome<Unit>;
  wire::Uuid id;
  if (auto parsed = wire::parse_uuid(id_text); parsed)
    id = *parsed;
  else
    co_return O::fail("Invalid artifact_id: " + parsed.error());
  auto artifact = co_await lookup_artifact(client, std::move(project), id, id_text);
  if (artifact.error) co_return O::fail(std::move(*artifact.error));
  if (!artifact.value->download_url)
    co_return O::fail("Artifact '" + id_text + "' has no download URL");
  std::string address = join_download_address(endpoint, *artifact.value->download_url);
  std::filesystem::path target(dest);
  auto done = co_await client.download_file_to_path(std::move(address), std::move(target));
  if (!done)
    co_return O::fail("Failed to download artifact '" + id_text + "': " + done.error().to_string());
  co_return O::ok(Unit{});
}

asio::awaitable<Outcome<std::string>> checkpoint_metadata_task(kc::KestraliClient client,
                                                               std::string project, wire::Uuid id,
                                                               std::string id_text) {
  using O = Outcome<std::string>;
  auto artifact = co_await lookup_artifact(client, std::move(project), id, id_text);
  if (artifact.error) co_return O::fail(std::move(*artifact.error));
  const auto& kind = artifact.value->kind;
  if (!kind.is(kc::JobArtifactKind::Kind::CHECKPOINT))
    co_return O::fail("Artifact '" + id_text + "' is not a checkpoint (kind: " + kind.debug() +
                      ")");
  co_return O::ok(wire::to_json(artifact.value->metadata));
}

asio::awaitable<Outcome<std::string>> recipe_url_task(kc::KestraliClient client,
                                                      std::string project, std::string key) {
  using O = Outcome<std::string>;
  auto reply = co_await client.get_recipe(std::move(project), key);
  if (!reply) co_return O::fail("Failed to get recipe '" + key + "': " + reply.error().to_string());
  if (!reply->custom_recipe) co_return O::fail("Recipe '" + key + "' not found");
  if (!reply->custom_recipe->download_url)
    co_return O::fail("Recipe '" + key + "' does not have a download URL");
  co_return O::ok(std::move(*reply->custom_recipe->download_url));
}

// ---- chunked upload -------------------------------------------------------------------------

struct PartPlan {
  std::uint64_t part_size = 1;
  std::uint64_t total_parts = 1;
};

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
  p.total_parts = std::max<std::uint64_t>(1, (size + p.part_size - 1) / p.part_size);
  return p;
}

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

// Fills `n` bytes, reading again after a short read; a file that ends early is an error.
std::optional<std::string> read_part(int fd, char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buffer + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_error_text(errno);
    }
    if (r == 0) return std::string("failed to fill whole buffer");
    got += static_cast<std::size_t>(r);
  }
  return std::nullopt;
}

// The body runs on the calling thread (lock released): file reads here, each request a task
// on the blocking runtime.
Outcome<std::string> upload_body(rt::Runtime& runtime, const kc::KestraliClient& client,
                                 const std::string& content_type, int fd, std::uint64_t size) {
  using O = Outcome<std::string>;
  const PartPlan plan = plan_parts(size);
  auto session = rt::block_on(runtime, client.init_chunked_upload_with_content_type(
                                           content_type, std::nullopt, plan.total_parts));
  if (!session) return O::fail("Failed to init chunked upload: " + session.error().to_string());
  std::vector<char> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(plan.part_size), 0);
  } catch (const std::bad_alloc&) {
    return O::fail("Failed to read file chunk: out of memory");
  }
  for (std::uint64_t k = 1; k <= plan.total_parts; ++k) {
    const std::uint64_t this_size =
        k == plan.total_parts ? size - plan.part_size * (plan.total_parts - 1) : plan.part_size;
    if (auto failed = read_part(fd, buffer.data(), static_cast<std::size_t>(this_size)))
      return O::fail("Failed to read file chunk: " + *failed);
    std::shared_ptr<const std::string> block;
    try {
      block =
          std::make_shared<const std::string>(buffer.data(), static_cast<std::size_t>(this_size));
    } catch (const std::bad_alloc&) {
      return O::fail("Failed to read file chunk: out of memory");
    }
    auto sent = rt::block_on(runtime, client.upload_part_simple(*session, k, std::move(block)));
    if (!sent) {
      (void)rt::block_on(runtime, client.abort_chunked_upload(*session));
      return O::fail("Failed to upload part " + std::to_string(k) + ": " +
                     sent.error().to_string());
    }
  }
  return O::ok(std::move(*session));
}

py::object upload_file(const PyControlPlaneClient& self, py::object file_path,
                       py::object content_type) {
  const std::string path = convert::to_string(file_path, "file_path");
  const std::string type = convert::to_string(content_type, "content_type");
  State copy = *self.state;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw RecipeError::http_error("Failed to get file metadata '" + path +
                                  "': " + io_error_text(errno));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw RecipeError::http_error("Failed to open file '" + path + "': " + io_error_text(errno));
  File file(fd);
  rt::Runtime& runtime = *copy.blocking_runtime;
  if (runtime.in_worker_thread())
    throw RecipeError::http_error(
        "Cannot wait for the control plane on one of the client's own runtime threads");
  Outcome<std::string> outcome;
  {
    py::gil_scoped_release unlocked;
    outcome =
        upload_body(runtime, copy.client, type, file.fd(), static_cast<std::uint64_t>(st.st_size));
  }
  return py::str(std::move(outcome).take());
}

// ---- method definitions ---------------------------------------------------------------------

template <class T, class Task, class Finish>
py::object query_coroutine(py::object self_obj, const char* name, Task make_task, Finish finish) {
  return coro::make_coroutine<T>(
      name, qualname(name), client::waker(),
      [self_obj, make_task = std::move(make_task)](coro::CompleterOf<T> c) mutable {
        const auto& self = self_obj.cast<const PyControlPlaneClient&>();
        spawn_into<T>(*self.state->task_runtime, make_task(*self.state), std::move(c));
      },
      std::move(finish));
}

}  // namespace

void define_transfer_methods(py::class_<PyControlPlaneClient>& cls) {
  cls.def(
      "get_model_config",
      [](py::object self, py::object model_key) {
        std::string key = convert::to_string(model_key, "model_key");
        return query_coroutine<client::ModelConfigResponse>(
            std::move(self), "get_model_config",
            [key](const State& s) { return fetch_model_config(s.client.clone(), key); },
            [](client::ModelConfigResponse r) {
              return client::create_class_object(std::move(r));
            });
      },
      py::arg("model_key"), sig("get_model_config($self, model_key)").c_str());

  cls.def(
      "get_dataset_config",
      [](py::object self, py::object dataset_key) {
        std::string key = convert::to_string(dataset_key, "dataset_key");
        return query_coroutine<client::DatasetConfigResponse>(
            std::move(self), "get_dataset_config",
            [key](const State& s) {
              return fetch_dataset_config(s.client.clone(), endpoint_text(s.api_endpoint), key,
                                          s.project);
            },
            [](client::DatasetConfigResponse r) {
              return client::create_class_object(std::move(r));
            });
      },
      py::arg("dataset_key"), sig("get_dataset_config($self, dataset_key)").c_str());

  cls.def(
      "get_grader_config",
      [](py::object self, py::object grader_key) {
        std::string key = convert::to_string(grader_key, "grader_key");
        return query_coroutine<PyRef>(
            std::move(self), "get_grader_config",
            [key](const State& s) { return fetch_grader_config(s.client.clone(), key, s.project); },
            [](PyRef r) { return py::reinterpret_steal<py::object>(r.release()); });
      },
      py::arg("grader_key"),
      sig("get_grader_config($self, grader_key)",
          "Returns a `KestraliGrader` Pydantic model instance directly.")
          .c_str());

  cls.def("upload_file", &upload_file, py::arg("file_path"),
          py::arg("content_type") = "application/octet-stream",
          sig("upload_file($self, file_path, content_type=\"application/octet-stream\")",
              "Upload a file from a local path using chunked upload API.\n\n"
              "Reads the file in chunks to avoid loading the entire file into memory.")
              .c_str());

  cls.def(
      "download_file",
      [](const PyControlPlaneClient& self, py::object url, py::object dest_path) {
        std::string u = convert::to_string(url, "url");
        std::string dest = convert::to_string(dest_path, "dest_path");
        wait_released(*self.state->blocking_runtime,
                      download_file_task(self.state->client.clone(), std::move(u), std::move(dest)))
            .take();
      },
      py::arg("url"), py::arg("dest_path"),
      sig("download_file($self, url, dest_path)",
          "Download a file from a URL and save it to the specified path.")
          .c_str());

  cls.def(
      "download_dataset",
      [](const PyControlPlaneClient& self, py::object dataset_key, py::object dest_path) {
        std::string key = convert::to_string(dataset_key, "dataset_key");
        std::string dest = convert::to_string(dest_path, "dest_path");
        const State& s = *self.state;
        auto r =
            wait_released(*s.blocking_runtime,
                          download_dataset_task(s.client.clone(), endpoint_text(s.api_endpoint),
                                                std::move(key), s.project, std::move(dest)))
                .take();
        return client::create_class_object(std::move(r));
      },
      py::arg("dataset_key"), py::arg("dest_path"),
      sig("download_dataset($self, dataset_key, dest_path)",
          "Download a dataset by its key to a local file.\n"
          "Returns the local file path where the dataset was saved.")
          .c_str());

  cls.def(
      "download_artifact",
      [](const PyControlPlaneClient& self, py::object artifact_id, py::object dest_path) {
        std::string id = convert::to_string(artifact_id, "artifact_id");
        std::string dest = convert::to_string(dest_path, "dest_path");
        const State& s = *self.state;
        wait_released(*s.blocking_runtime,
                      download_artifact_task(s.client.clone(), endpoint_text(s.api_endpoint),
                                             s.project, std::move(id), std::move(dest)))
            .take();
      },
      py::arg("artifact_id"), py::arg("dest_path"),
      sig("download_artifact($self, artifact_id, dest_path)",
          "Download an artifact file by its ID to a local path.\n\n"
          "Fetches the artifact's download URL from Trevolin, then downloads the file.")
          .c_str());

  cls.def(
      "get_checkpoint_metadata",
      [](const PyControlPlaneClient& self, py::object artifact_id) {
        std::string text = convert::to_string(artifact_id, "artifact_id");
        const State& s = *self.state;
        const auto id = parse_id(text, "artifact_id");
        // Waits holding the interpreter lock, as this method always has; the wait runs on the
        // blocking runtime, whose threads never need that lock, so it cannot deadlock with a
        // grader query finishing on the task runtime.
        rt::Runtime& runtime = *s.blocking_runtime;
        if (runtime.in_worker_thread())
          throw RecipeError::http_error(
              "Cannot wait for the control plane on one of the client's own runtime threads");
        auto json = rt::block_on(runtime, checkpoint_metadata_task(s.client.clone(), s.project, id,
                                                                   std::move(text)))
                        .take();
        return py::str(json);
      },
      py::arg("artifact_id"),
      sig("get_checkpoint_metadata($self, artifact_id)",
          "Fetch checkpoint artifact metadata as a JSON string.\n\n"
          "Validates that the artifact is of kind \"checkpoint\", then returns the full\n"
          "metadata object as a JSON string for parsing on the Python side.")
          .c_str());

  cls.def(
      "get_recipe_download_url",
      [](const PyControlPlaneClient& self, py::object recipe_key) {
        std::string key = convert::to_string(recipe_key, "recipe_key");
        const State& s = *self.state;
        auto url = wait_released(*s.blocking_runtime,
                                 recipe_url_task(s.client.clone(), s.project, std::move(key)))
                       .take();
        return py::str(url);
      },
      py::arg("recipe_key"),
      sig("get_recipe_download_url($self, recipe_key)",
          "Get the download URL for a recipe by its key.")
          .c_str());
}

}  // namespace corvane_client::control_plane_client
