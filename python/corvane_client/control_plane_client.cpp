/*
 * Binds the control-plane client for Python: its construction and teardown, the job methods and
 * the checks that guard its use. A job method converts its arguments to native values while it
 * holds the interpreter lock, parses the ids, and in most cases hands an event to
 * send_job_progress, which makes the blocking call. Recipe-supplied values go through ToJson,
 * which turns Python containers into JSON or a message. Each client has two runtimes; the
 * heartbeat loop runs on the task runtime and stops through a token shared by the copies of State.
 * check_same_process refuses use in a forked child, where those threads do not exist.
 */
#include "corvane_client/control_plane_client.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include "control_plane/endpoint.hpp"
#include "corvane_client/client.hpp"
#include "corvane_client/convert.hpp"
#include "corvane_client/inspectable.hpp"
#include "wire/uuid.hpp"

// GCC 12 pairs the inlined aligned_alloc of Asio's coroutine frames with their sized delete and
// warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane_client::control_plane_client {

namespace kc = kestrali_client;
namespace cp = control_plane;
namespace ev = kestrali_client::job_event;

namespace {

constexpr const char* kRuntimeName = "controle-plane-client";
// Deeper values are refused rather than risking the stack; real metadata is shallow.
constexpr int kMaxJsonDepth = 128;

using inspectable::sig;

// ---- Python values to JSON ------------------------------------------------------------------

// The conversion of recipe-supplied values (metadata, checkpoint names, user data) into JSON.
// A failure is the message text; Python exceptions met on the way give their str() text.
class ToJson {
 public:
  // Thrown inside the conversion and caught in to_json. A PythonError is a different matter: it
  // passes through to_json to the recipe.
  struct Failed {
    std::string message;
  };

  // The order of the tests carries meaning. bool is a subclass of int, so it comes first or True
  // would become 1. str is itself a sequence whose items are again str, so it has to be taken
  // before the sequence test, and bytes would pass that test as a list of numbers.
  boost::json::value convert(PyObject* o) {
    if (o == Py_None) return nullptr;
    if (PyBool_Check(o)) return o == Py_True;
    if (PyLong_Check(o)) return from_int(o);
    if (PyList_Check(o) || PyTuple_Check(o)) return nested(o, [&] { return from_sequence(o); });
    if (PyDict_Check(o)) return nested(o, [&] { return from_mapping(o); });
    if (PyUnicode_Check(o)) return string_of(o);
    if (PyBytes_Check(o) || PyByteArray_Check(o)) throw Failed{"unsupported type " + type_of(o)};
    if (PyFloat_Check(o)) {
      const double d = PyFloat_AS_DOUBLE(o);
      // JSON has no NaN or infinity; they become null rather than an error.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    // Sets have no indexing, so the sequence test below would miss them; their items come out in
    // the set's iteration order.
    if (PyAnySet_Check(o)) return nested(o, [&] { return from_iterable(o); });
    // Asked before the sequence check, which a mapping class with `__getitem__` passes too.
    const int mapping = convert::is_mapping(o);
    if (mapping < 0) python_failed();
    if (mapping) return nested(o, [&] { return from_mapping(o); });
    if (PySequence_Check(o)) return nested(o, [&] { return from_sequence(o); });
    if (PyMapping_Check(o)) return nested(o, [&] { return from_mapping(o); });
    throw Failed{"unsupported type " + type_of(o)};
  }

 private:
  // Call it with a Python exception pending; it takes the exception and turns an ordinary one into
  // a Failed carrying its str() text.
  [[noreturn]] static void python_failed() {
    PythonError e = PythonError::fetch();
    // Ctrl-C or sys.exit() met on the way stops the recipe: no message of ours.
    if (!e.is_exception()) throw std::move(e);
    throw Failed{text_of(e.value())};
  }

  // str() of `o`, which may be a user's object.
  static std::string text_of(PyObject* o) {
    gil::Ref s = gil::Ref::steal(gil::py_call([o] { return PyObject_Str(o); }));
    if (!s) throw_pending();
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!p) throw_pending();
    return std::string(p, static_cast<std::size_t>(n));
  }

  static std::string type_of(PyObject* o) {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    // A metaclass can answer this lookup with Python code of its own, hence py_call. The qualified
    // name keeps the enclosing class, as in Outer.Inner.
    gil::Ref name = gil::Ref::steal(
        gil::py_call([type] { return PyObject_GetAttrString(type, "__qualname__"); }));
    if (!name) throw_pending();
    return text_of(name.get());
  }

  static boost::json::value string_of(PyObject* o) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) python_failed();
    return boost::json::string(std::string_view(p, static_cast<std::size_t>(n)));
  }

  static boost::json::value from_int(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      // -1 is both a real value and the error mark, so the pending exception decides.
      if (v == -1 && PyErr_Occurred()) python_failed();
      return static_cast<std::int64_t>(v);
    }
    // Above the signed range the unsigned one is tried: 2**63 is kept as uint64, while 2**64
    // raises OverflowError, which is cleared in favour of the message below. Anything under -2**63
    // goes there directly.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
      gil::clear_error();
    }
    throw Failed{"JSON number out of range"};
  }

  // A container inside itself would never end; one nested too deep is refused the same way,
  // as a message, never as the interpreter's RecursionError.
  template <class F>
  boost::json::value nested(PyObject* o, F&& body) {
    // path_ holds the containers still open, so 128 levels pass and the 129th is refused.
    if (static_cast<int>(path_.size()) >= kMaxJsonDepth)
      throw Failed{"nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
    // Only the open ancestors are compared, by identity: a list appended to itself is refused, but
    // [a, a] passes because a is closed before it is met again.
    for (PyObject* open : path_)
      if (open == o) throw Failed{"a value contains itself"};
    path_.push_back(o);
    // Pops on every way out, exceptions included, so the next sibling sees its own ancestors
    // alone.
    struct Leave {
      std::vector<PyObject*>& path;
      ~Leave() { path.pop_back(); }
    } leave{path_};
    return body();
  }

  std::vector<PyObject*> path_;  // the containers being converted, outermost first

  boost::json::value from_sequence(PyObject* o) {
    // PySequence_Fast gives back a list or tuple as it is, not a copy, and collects other
    // sequences into a new list.
    gil::Ref seq =
        gil::Ref::steal(gil::py_call([o] { return PySequence_Fast(o, "not a sequence"); }));
    if (!seq) python_failed();
    boost::json::array arr;
    walk_items(seq.get(), arr);
    return arr;
  }

  // A set's items, copied first.
  boost::json::value from_iterable(PyObject* o) {
    gil::Ref items = gil::Ref::steal(gil::py_call([o] { return PySequence_List(o); }));
    if (!items) python_failed();
    boost::json::array arr;
    walk_items(items.get(), arr);
    return arr;
  }

  void walk_items(PyObject* seq, boost::json::array& arr) {
    arr.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)));
    convert::walk_sequence(seq, [&](PyObject* item) { arr.push_back(convert(item)); });
  }

  boost::json::value from_mapping(PyObject* o) {
    boost::json::object obj;
    auto end = convert::walk_mapping(o, [&](PyObject* key, PyObject* value) {
      // Keys are not turned into text as json.dumps would do: {1: 'a'} is refused.
      if (!PyUnicode_Check(key)) throw Failed{"dict keys must have type str"};
      Py_ssize_t len = 0;
      const char* p = PyUnicode_AsUTF8AndSize(key, &len);
      if (!p) python_failed();
      // Converting the value can run Python code while p still points into the key's buffer, so
      // the key has to stay alive until the insert.
      boost::json::value v = convert(value);
      obj.insert_or_assign(std::string_view(p, static_cast<std::size_t>(len)), std::move(v));
    });
    // failed means that a Python exception is pending, which python_failed needs; not_pairs is
    // reported with a message of its own.
    if (end == convert::MappingWalk::failed) python_failed();
    if (end == convert::MappingWalk::not_pairs) throw Failed{"mapping items must be pairs"};
    return obj;
  }
};

wire::Result<boost::json::value, std::string> to_json(py::handle o) {
  try {
    return ToJson().convert(o.ptr());
  } catch (ToJson::Failed& f) {
    return wire::unexpected(std::move(f.message));
  }
}

// ---- job progress ---------------------------------------------------------------------------

void send_job_progress(const State& state, wire::Uuid job_id, kc::JobProgressEventInput event) {
  // The event is native by now, so the call can run without the interpreter lock;
  // python_interrupted takes the lock for itself. The event is moved from, so the callable can run
  // once only.
  run_released(state, [&] {
    return cp::send_job_progress_blocking(state.client, job_id, std::move(event),
                                          python_interrupted);
  });
}

kc::JobArtifactKind artifact_kind(py::handle kind_obj, const std::string& kind) {
  // A str subclass may define its own lower(): run as Python code, behind the gate.
  PyObject* obj = kind_obj.ptr();
  // str() follows lower() because an overridden lower() may return something other than a str. The
  // raw references are handled by hand here, and null means that an exception is pending.
  gil::Ref lowered = gil::Ref::steal(gil::py_call([obj]() -> PyObject* {
    PyObject* l = PyObject_CallMethod(obj, "lower", nullptr);
    if (!l) return nullptr;
    PyObject* text = PyObject_Str(l);
    Py_DECREF(l);
    return text;
  }));
  if (!lowered) throw_pending();
  const std::string lower = convert::to_string(lowered.get(), "kind");
  using K = kc::JobArtifactKind::Kind;
  // Matching ignores case, so Eval and EVALUATION are the same; the error below quotes the
  // caller's spelling.
  if (lower == "eval" || lower == "evaluation") return K::EVALUATION;
  if (lower == "custom") return K::CUSTOM;
  if (lower == "dataset") return K::DATASET;
  if (lower == "model") return K::MODEL;
  if (lower == "checkpoint") return K::CHECKPOINT;
  throw RecipeError::http_error("Invalid artifact kind: " + kind);
}

std::optional<kc::ArtifactProcessingModeInput> processing_mode(
    const std::optional<std::string>& mode) {
  // on_completion and None both leave the field out of the event. Unlike the kind, the mode must
  // match in case too.
  if (!mode || *mode == "on_completion") return std::nullopt;
  if (*mode == "on_registration") return kc::ArtifactProcessingModeInput::Kind::ON_REGISTRATION;
  throw RecipeError::http_error("Invalid processing_mode: " + *mode);
}

std::optional<std::int64_t> optional_i32(py::handle o, std::string_view arg) {
  if (o.is_none()) return std::nullopt;
  // The value is converted as a 32-bit integer first and widened afterwards, so the wider return
  // type does not widen what is accepted.
  return convert::to_i32(o, arg);
}

std::vector<kc::StageDefinitionInput> to_stages(py::handle o) {
  constexpr std::string_view arg = "stages";
  gil::Ref seq = convert::to_sequence(o, arg);
  std::vector<kc::StageDefinitionInput> out;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  convert::walk_sequence(seq.get(), [&](PyObject* item) {
    // A stage is a tuple such as ("train", 1, None): key, id, parent. A list of three is refused
    // with a TypeError and a tuple of another length with a ValueError.
    if (!PyTuple_Check(item))
      convert::raise_arg_error(PyExc_TypeError, arg,
                               "expected a tuple of (str, int, str or None) for each stage");
    if (PyTuple_GET_SIZE(item) != 3)
      convert::raise_arg_error(PyExc_ValueError, arg,
                               "expected tuple of length 3, but got tuple of length " +
                                   std::to_string(PyTuple_GET_SIZE(item)));
    kc::StageDefinitionInput stage;
    stage.stage_key = convert::to_string(PyTuple_GET_ITEM(item, 0), arg);
    stage.stage_id = convert::to_i32(PyTuple_GET_ITEM(item, 1), arg);
    stage.parent = convert::to_optional_string(PyTuple_GET_ITEM(item, 2), arg);
    out.push_back(std::move(stage));
  });
  return out;
}

void define_job_methods(py::class_<PyControlPlaneClient>& cls) {
  cls.def(
      "register_job_stages",
      [](const PyControlPlaneClient& self, py::object job_id, py::object stages) {
        const std::string job = convert::to_string(job_id, "job_id");
        // Both arguments are converted before the id is parsed, so a wrong type is reported ahead
        // of a malformed id.
        auto list = to_stages(stages);
        const auto id = parse_id(job, "job_id");
        send_job_progress(*self.state, id, ev::RegisterStages{std::move(list)});
      },
      py::arg("job_id"), py::arg("stages"),
      sig("register_job_stages($self, job_id, stages)").c_str());

  cls.def(
      "update_job_progress",
      [](const PyControlPlaneClient& self, py::object job_id, py::object stage_key,
         py::object total, py::object processed, py::object link, py::object checkpoints) {
        const std::string job = convert::to_string(job_id, "job_id");
        kc::TrainStageInfoInput train;
        std::string key = convert::to_string(stage_key, "stage_key");
        train.total_num_samples = optional_i32(total, "total_num_samples");
        train.processed_num_samples = optional_i32(processed, "processed_num_samples");
        train.monitoring_link = convert::to_optional_string(link, "monitoring_link");
        if (!checkpoints.is_none())
          train.checkpoints = convert::to_string_vec(checkpoints, "checkpoints");
        const auto id = parse_id(job, "job_id");
        ev::UpdateProgress event;
        event.stage_key = std::move(key);
        event.info.train = std::move(train);
        send_job_progress(*self.state, id, std::move(event));
      },
      py::arg("job_id"), py::arg("stage_key"), py::arg("total_num_samples") = py::none(),
      py::arg("processed_num_samples") = py::none(), py::arg("monitoring_link") = py::none(),
      py::arg("checkpoints") = py::none(),
      sig("update_job_progress($self, job_id, stage_key, total_num_samples=None, "
          "processed_num_samples=None, monitoring_link=None, checkpoints=None)")
          .c_str());

  cls.def(
      "report_job_error",
      [](const PyControlPlaneClient& self, py::object job_id, py::object error) {
        const std::string job = convert::to_string(job_id, "job_id");
        std::string text = convert::to_string(error, "error");
        const auto id = parse_id(job, "job_id");
        send_job_progress(*self.state, id, ev::ReportError{std::move(text)});
      },
      py::arg("job_id"), py::arg("error"), sig("report_job_error($self, job_id, error)").c_str());

  cls.def(
      "register_job_artifact",
      [](const PyControlPlaneClient& self, py::object job_id, py::object artifact_id,
         py::object name, py::object kind, py::object metadata, py::object session_id,
         py::object mode) {
        const std::string job = convert::to_string(job_id, "job_id");
        const std::string artifact = convert::to_string(artifact_id, "artifact_id");
        ev::RegisterArtifact event;
        event.name = convert::to_string(name, "name");
        // kind is used twice: this text goes into the error message, while artifact_kind calls
        // lower() on the original object.
        const std::string kind_text = convert::to_string(kind, "kind");
        event.session_id = convert::to_optional_string(session_id, "session_id");
        const auto mode_text = convert::to_optional_string(mode, "processing_mode");

        const auto id = parse_id(job, "job_id");
        event.artifact_id = kc::Id{parse_id(artifact, "artifact_id")};
        event.kind = artifact_kind(kind, kind_text);
        event.processing_mode = processing_mode(mode_text);
        // None means no metadata at all: the field stays as constructed and is not set to a JSON
        // null.
        if (!metadata.is_none()) {
          auto json = to_json(metadata);
          if (!json) throw RecipeError::http_error("Invalid metadata: " + json.error());
          event.metadata = std::move(*json);
        }
        send_job_progress(*self.state, id, std::move(event));
      },
      py::arg("job_id"), py::arg("artifact_id"), py::arg("name"), py::arg("kind"),
      py::arg("metadata") = py::none(), py::arg("session_id") = py::none(),
      py::arg("processing_mode") = py::none(),
      sig("register_job_artifact($self, job_id, artifact_id, name, kind, metadata=None, "
          "session_id=None, processing_mode=None)")
          .c_str());

  cls.def(
      "report_checkpoint",
      [](const PyControlPlaneClient& self, py::object job_id, py::object artifact_id,
         py::object step, py::object completion, py::object names, py::object user_data,
         py::object stage_name) {
        const std::string job = convert::to_string(job_id, "job_id");
        const std::string artifact = convert::to_string(artifact_id, "artifact_id");
        ev::ReportCheckpoint event;
        event.step = convert::to_i64(step, "step");
        event.completion_percentage = kc::F64{convert::to_f64(completion, "completion_percentage")};
        event.stage_name = convert::to_optional_string(stage_name, "stage_name");

        const auto id = parse_id(job, "job_id");
        event.artifact_id = kc::Id{parse_id(artifact, "artifact_id")};
        auto json = to_json(names);
        if (!json) throw RecipeError::http_error("Invalid model_checkpoint_names: " + json.error());
        // Names are required: None converts without error to a JSON null and is then refused here,
        // as is a list.
        if (!json->is_object())
          throw RecipeError::http_error("model_checkpoint_names must be a JSON object");
        event.model_checkpoint_names = std::move(*json);
        if (!user_data.is_none()) {
          auto data = to_json(user_data);
          if (!data) throw RecipeError::http_error("Invalid user_data: " + data.error());
          event.user_data = std::move(*data);
        }
        send_job_progress(*self.state, id, std::move(event));
      },
      py::arg("job_id"), py::arg("artifact_id"), py::arg("step"), py::arg("completion_percentage"),
      py::arg("model_checkpoint_names"), py::arg("user_data"), py::arg("stage_name"),
      sig("report_checkpoint($self, job_id, artifact_id, step, completion_percentage, "
          "model_checkpoint_names, user_data, stage_name)")
          .c_str());

  cls.def(
      "mark_running",
      [](const PyControlPlaneClient& self, py::object job_id) {
        const auto id = parse_id(convert::to_string(job_id, "job_id"), "job_id");
        send_job_progress(*self.state, id, ev::MarkRunning{});
      },
      py::arg("job_id"), sig("mark_running($self, job_id)").c_str());

  cls.def(
      "complete_job",
      [](const PyControlPlaneClient& self, py::object job_id) {
        const auto id = parse_id(convert::to_string(job_id, "job_id"), "job_id");
        send_job_progress(*self.state, id, ev::Complete{});
      },
      py::arg("job_id"), sig("complete_job($self, job_id)").c_str());

  cls.def(
      "job_heartbeat",
      [](const PyControlPlaneClient& self, py::object job_id, py::object interval_s) {
        const std::string job = convert::to_string(job_id, "job_id");
        const std::uint64_t interval = convert::to_u64(interval_s, "interval_s");
        // In a forked child the runtime has no threads, and a loop spawned there would not run.
        check_same_process(*self.state);
        // A copy of the State, not a second share of it: the copy is given to the loop below, but
        // its heartbeat_token still points at the object that stop_heartbeat uses.
        auto copy = std::make_shared<State>(*self.state);
        // Parsed before the running heartbeat is cancelled, so a malformed id leaves that one
        // going.
        const auto id = parse_id(job, "job_id");
        rt::CancellationToken token;
        {
          // One heartbeat per client: starting one for job B cancels the loop of job A. The swap
          // happens under the mutex so that a concurrent stop_heartbeat cancels either the old
          // token or the new one, not a mix.
          std::lock_guard lock(copy->heartbeat_token->mu);
          copy->heartbeat_token->token.cancel();
          copy->heartbeat_token->token = token;
        }
        // Both are taken out before std::move(copy) empties the pointer; the runtime reference
        // stays good because the moved copy shares ownership.
        auto& runtime = *copy->task_runtime;
        auto client = copy->client.clone();
        // The copy keeps both runtimes and the token alive while the loop runs.
        asio::co_spawn(
            asio::make_strand(runtime.executor()),
            cp::heartbeat_loop(std::move(client), std::move(token), id, interval, std::move(copy)),
            asio::detached);
      },
      py::arg("job_id"), py::arg("interval_s"),
      sig("job_heartbeat($self, job_id, interval_s)").c_str());

  cls.def(
      "stop_heartbeat",
      [](const PyControlPlaneClient& self) {
        check_same_process(*self.state);
        // With no heartbeat running this cancels an idle token, which has no lasting effect, as
        // the next job_heartbeat puts in a new one.
        std::lock_guard lock(self.state->heartbeat_token->mu);
        self.state->heartbeat_token->token.cancel();
      },
      sig("stop_heartbeat($self)").c_str());
}

std::shared_ptr<rt::Runtime> start_runtime() {
  try {
    // Starting threads can fail when the system is short of resources; the recipe then gets a
    // RecipeError with the reason.
    return std::make_shared<rt::Runtime>(2, kRuntimeName);
  } catch (const std::exception& e) {
    throw RecipeError::http_error(std::string("Failed to start the control-plane runtime: ") +
                                  e.what());
  }
}

PyControlPlaneClient construct(py::object api_endpoint, py::object api_token, py::object project) {
  std::string endpoint_arg = convert::to_string(api_endpoint, "api_endpoint");
  std::string token = convert::to_string(api_token, "api_token");
  std::string project_key = convert::to_string(project, "project");
  client::init();

  // Reading the trust store and starting four threads take a while: other Python threads go on
  // meanwhile. Nothing here touches a Python object.
  auto state = gil::released([&] {
    // The task runtime comes first because the HTTP client is built on its executor. If a later
    // step throws, the shared pointers release what was started.
    auto task_runtime = start_runtime();
    auto endpoint = cp::parse_endpoint(endpoint_arg);
    if (!endpoint) {
      const std::string text = endpoint.error();
      throw RecipeError::url_parse_error(text, text);
    }
    auto root = cp::api_root(*endpoint);
    if (!root) throw RecipeError::http_error("Failed to build API URL: " + root.error());
    // The connection pool's sockets and timer run on the task runtime: no thread of its own.
    auto client = kc::KestraliClient::with_retry_policy(
        *root, std::move(token), kc::RetryPolicy{wire::Duration{1, 0}, wire::Duration{30, 0}, 5},
        kestrali_http_client::IoDriver{task_runtime->executor(), task_runtime});
    if (!client) throw RecipeError::http_error(client.error());
    auto blocking_runtime = start_runtime();
    return std::make_shared<State>(State{
        std::move(*client), std::move(project_key), std::move(*endpoint), std::move(task_runtime),
        std::move(blocking_runtime), std::make_shared<HeartbeatToken>()});
  });
  PyControlPlaneClient out;
  out.state = std::move(state);
  return out;
}

}  // namespace

PyControlPlaneClient::~PyControlPlaneClient() {
  if (!state) return;
  // In a forked child the parent's threads are absent: what they shared is left as it is.
  if (state->task_runtime->inherited()) {
    // Leaks one share on purpose: the count cannot reach zero, so no destructor tries to join
    // threads that this process does not have.
    static_cast<void>(new std::shared_ptr<State>(std::move(state)));
    return;
  }
  // Joining the runtimes' threads may wait for a handler that is still busy: other Python
  // threads go on meanwhile.
  if (PyGILState_Check()) {
    gil::released([&] { state.reset(); });
  } else {
    state.reset();
  }
}

control_plane::Endpoint State::endpoint() const {
  // The display form loses its trailing slashes, host/api// becoming host/api, while the other
  // text is passed on as endpoint_text gives it.
  std::string shown = cp::shown(api_endpoint);
  while (!shown.empty() && shown.back() == '/') shown.pop_back();
  return {cp::endpoint_text(api_endpoint), std::move(shown)};
}

bool python_interrupted() {
  // Once the interpreter is gone the transfer gives up; taking the lock back then parks.
  if (gil::process_ending()) return true;
  bool interrupted = false;
  // PyErr_CheckSignals runs the pending handlers and returns non-zero when one raised. That
  // exception is left pending for the caller; if the lambda is not run, the answer is false.
  gil::locked_on_main([&] { interrupted = PyErr_CheckSignals() != 0; });
  return interrupted;
}

// fork() copies the memory but only the calling thread, so an inherited runtime would accept work
// that nobody runs.
void check_same_process(const State& state) {
  if (state.task_runtime->inherited())
    throw RecipeError::http_error(
        "This ControlPlaneClient was made in another process (before a fork): make a new one in "
        "this process");
}

// A runtime thread that waited for work on its own runtime could block the very thread the work
// needs.
void check_not_on_runtime(const State& state) {
  check_same_process(state);
  if (state.blocking_runtime->in_worker_thread() || state.task_runtime->in_worker_thread())
    throw RecipeError::http_error(
        "Cannot wait for the control plane on one of the client's own runtime threads");
}

// The second argument names the parameter in the message, so a malformed job id reads "Invalid
// job_id: " followed by the parser's reason.
wire::Uuid parse_id(const std::string& text, std::string_view what) {
  auto id = wire::parse_uuid(text);
  if (!id) throw RecipeError::http_error("Invalid " + std::string(what) + ": " + id.error());
  return *id;
}

void define_class(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<PyControlPlaneClient> cls(
      m, "ControlPlaneClient", py::is_final(),
      "ControlPlaneClient(api_endpoint, api_token, project)\n--\n\n");
  cls.def(py::init(&construct), py::arg("api_endpoint"), py::arg("api_token"), py::arg("project"));
  cls.def("__repr__", [](const PyControlPlaneClient& self) {
    // The API token is left out of this text.
    return "ControlPlaneClient(api_endpoint=" + cp::shown(self.state->api_endpoint) +
           ", project=" + self.state->project + ")";
  });
  define_job_methods(cls);
  define_transfer_methods(cls);
}

}  // namespace corvane_client::control_plane_client
