// ControlPlaneClient's configuration queries (awaitable), downloads, checkpoint metadata,
// recipe address and chunked upload (blocking).

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>

#include "corvane_client/client.hpp"
#include "corvane_client/control_plane_client.hpp"
#include "corvane_client/convert.hpp"
#include "corvane_client/coro.hpp"
#include "corvane_client/dto.hpp"
#include "corvane_client/inspectable.hpp"
#include "recipe_dto/grader_dto.hpp"
#include "wire/codec.hpp"
#include "wire/uuid.hpp"

// GCC 12 pairs the inlined aligned_alloc of Asio's coroutine frames with their sized delete and
// warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane_client::control_plane_client {

namespace kc = kestrali_client;
namespace cp = control_plane;
namespace gd = recipe_dto::grader_dto;

namespace {

using inspectable::sig;

// Joins the class name and the bare method name with a dot, so "get_model_config" becomes
// "ControlPlaneClient.get_model_config"; query_coroutine hands both forms to the coroutine it
// makes.
std::string qualname(std::string_view method) {
  return "ControlPlaneClient." + std::string(method);
}

// ---- tasks on the runtime, completed into a coroutine ---------------------------------------

// Completes the awaiting coroutine with "Join error: …" when the task is dropped unfinished
// (its runtime shut down), so no await is left hanging.
template <class T>
struct JoinGuard {
  // Owned by the guard so that whichever path ends the task, completion handler or destructor,
  // finds the same completer.
  coro::CompleterOf<T> completer;
  // True once the completion handler has run. It starts false, so a guard destroyed before that
  // reports the cancellation itself.
  bool done = false;
  explicit JoinGuard(coro::CompleterOf<T> c) : completer(std::move(c)) {}
  ~JoinGuard() {
    // Reached when the last reference to the guard goes while done is still false, which means the
    // completion handler was destroyed without being called.
    if (!done) completer.set_error(RecipeError::http_error("Join error: task was cancelled"));
  }
};

// ---- results ----------------------------------------------------------------------------------

// A value or the failure the awaiting coroutine raises. Default-constructible for co_spawn.
template <class T>
struct Outcome {
  // Exactly one of the two fields is set in what convert_outcome returns. A default-constructed
  // Outcome has neither, so a reader must rule out a thrown exception before relying on either.
  std::optional<T> value;
  std::optional<RecipeError> error;
};

// Turns the library's outcome into the form the completer takes: a success moves its value across,
// a failure becomes a RecipeError through http_error. The argument is taken by value because both
// branches move out of it.
template <class T>
Outcome<T> convert_outcome(cp::Outcome<T> o) {
  Outcome<T> out;
  if (o.ok())
    out.value.emplace(std::move(*o.value));
  else
    out.error.emplace(RecipeError::http_error(std::move(o.error)));
  return out;
}

// Starts the task on the runtime and returns at once, without waiting. The result reaches the
// awaiting coroutine through the completer in one of four ways: a value, the task's own error, an
// exception that escaped the task, or the guard's cancellation error when the handler never runs.
template <class T>
void spawn_into(rt::Runtime& runtime, asio::awaitable<Outcome<T>> task, coro::CompleterOf<T> c) {
  // Shared because the handler is the guard's only owner once this function returns: the guard
  // lives as long as some copy of the handler does, and its destructor runs when the last one is
  // dropped, called or not.
  auto guard = std::make_shared<JoinGuard<T>>(std::move(c));
  asio::co_spawn(
      runtime.executor(), std::move(task), [guard](std::exception_ptr e, Outcome<T> outcome) {
        // Set before any completion, so that the guard's destructor, which follows soon after this
        // handler, does not complete the same coroutine a second time.
        guard->done = true;
        // Has to be tested first. When the task ended by an exception, the outcome is only the
        // default-constructed one, with neither value nor error, and the last branch would
        // dereference an empty optional.
        if (e) {
          guard->completer.set_error(RecipeError::http_error("Join error: task failed: " +
                                                             rt::detail::describe_exception(e)));
        } else if (outcome.error) {
          guard->completer.set_error(std::move(*outcome.error));
        } else {
          // With no exception and no error the value must be present, since tasks wrapped by adapt
          // get their outcome from convert_outcome.
          guard->completer.set_value(std::move(*outcome.value));
        }
      });
}

// Wraps a control plane task so that its result arrives already converted. The inner task is a
// by-value parameter and so lives in this coroutine's own frame; a reference to the caller's
// temporary would dangle once the work is suspended.
template <class T>
asio::awaitable<Outcome<T>> adapt(asio::awaitable<cp::Outcome<T>> task) {
  co_return convert_outcome(co_await std::move(task));
}

// ---- grader ---------------------------------------------------------------------------------

// The package's grader object, built from the record where the coroutine resumes (loop thread,
// lock held): Python never runs on a runtime thread.
py::object grader_object(const gd::KestraliGrader& grader) {
  try {
    // Keeps the converted record alive for the whole function, because the lambda below uses it
    // only through a borrowed pointer.
    py::object dict = dto::to_python(grader);
    // The package's import and validation run Python code, which a loop in a daemon thread may
    // be ended in: no Python object held by RAII between here and there.
    PyObject* object = gil::py_call([d = dict.ptr()]() -> PyObject* {
      // The three calls in this lambda each return a new reference, or null with a Python error
      // set. Null is passed straight out, leaving that error in place for throw_pending.
      PyObject* module = PyImport_ImportModule("corvane_client.runtime.data");
      if (!module) return nullptr;
      PyObject* cls = PyObject_GetAttrString(module, "KestraliGrader");
      // Released before cls is checked, so the early return for a missing attribute does not leak
      // the module.
      Py_DECREF(module);
      if (!cls) return nullptr;
      PyObject* out = PyObject_CallMethod(cls, "model_validate", "O", d);
      // Released whether or not validation succeeded; a null result still goes back to the caller
      // with its error pending.
      Py_DECREF(cls);
      return out;
    });
    if (!object) throw_pending();
    // Takes over the reference that model_validate returned. Borrowing it instead would add a
    // count that nobody drops.
    return py::reinterpret_steal<py::object>(object);
  } catch (PythonError& e) {
    // Neither handler returns a value, so both depend on raise_python_error leaving by an
    // exception.
    raise_python_error(e);
  } catch (py::error_already_set& e) {
    raise_python_error(e);
  }
}

// ---- chunked upload -------------------------------------------------------------------------

py::object upload_file(const PyControlPlaneClient& self, py::object file_path,
                       py::object content_type) {
  // Both arguments become C++ strings while the interpreter lock is still held, because the work
  // below runs without it and must not touch Python objects.
  const std::string path = convert::to_string(file_path, "file_path");
  const std::string type = convert::to_string(content_type, "content_type");
  const State& s = *self.state;
  // Capturing by reference is sound here because run_released does the work on this thread and
  // returns only when it is over, so path, type and the state outlive it.
  auto session = run_released(s, [&] {
    // On Ctrl-C the session's abort goes out from the runtime: the caller does not wait.
    return cp::upload_file(s.client, path, type, python_interrupted,
                           asio::any_io_executor(s.blocking_runtime->executor()));
  });
  // The Python string is built after run_released has returned, when the lock is held again.
  return py::str(session);
}

// ---- method definitions ---------------------------------------------------------------------

template <class T, class Task, class Finish>
py::object query_coroutine(py::handle self_obj, const char* name, Task make_task, Finish finish) {
  // `self` is the class's own instance (the method descriptors see to it), so the cast below is
  // a lookup of its C++ value alone.
  return coro::make_coroutine<T>(
      name, qualname(name), client::waker(),
      [self_ref = convert::owned(self_obj),
       make_task = std::move(make_task)](coro::CompleterOf<T> c) mutable {
        // The closure owns a reference to the Python object, so the client and its state cannot be
        // freed between the making of the coroutine and this start.
        const auto& self = py::handle(self_ref.get()).cast<const PyControlPlaneClient&>();
        // Only the fork check is needed, not the runtime-thread check of the blocking methods,
        // because nothing waits here. In a forked child the runtime's threads do not exist and the
        // spawned task would never run.
        check_same_process(*self.state);
        spawn_into<T>(*self.state->task_runtime, make_task(*self.state), std::move(c));
      },
      std::move(finish));
}

}  // namespace

// The methods follow two patterns. The three configuration queries return a coroutine through
// query_coroutine and do their work on the task runtime; the other six block the calling thread
// inside run_released. In both, arguments are converted before the work begins and results become
// Python objects after it ends.
void define_transfer_methods(py::class_<PyControlPlaneClient>& cls) {
  cls.def(
      "get_model_config",
      [](py::object self, py::object model_key) {
        // Converted during the call itself, so an argument that cannot be converted raises here
        // and not later at the await.
        std::string key = convert::to_string(model_key, "model_key");
        // The key is captured by value because the coroutine outlives this call, unlike the
        // blocking methods, whose lambdas may refer to locals.
        return query_coroutine<cp::ModelConfig>(
            self, "get_model_config",
            [key](const State& s) { return adapt(cp::fetch_model_config(s.client.clone(), key)); },
            [](cp::ModelConfig r) { return client::create_class_object(std::move(r)); });
      },
      py::arg("model_key"), sig("get_model_config($self, model_key)").c_str());

  cls.def(
      "get_dataset_config",
      [](py::object self, py::object dataset_key) {
        std::string key = convert::to_string(dataset_key, "dataset_key");
        return query_coroutine<cp::DatasetConfig>(
            self, "get_dataset_config",
            [key](const State& s) {
              return adapt(
                  cp::fetch_dataset_config(s.client.clone(), s.endpoint(), key, s.project));
            },
            [](cp::DatasetConfig r) { return client::create_class_object(std::move(r)); });
      },
      py::arg("dataset_key"), sig("get_dataset_config($self, dataset_key)").c_str());

  cls.def(
      "get_grader_config",
      [](py::object self, py::object grader_key) {
        std::string key = convert::to_string(grader_key, "grader_key");
        // This query finishes with grader_object, which imports and runs Python code, so an await
        // can also raise an import or validation error after the fetch itself succeeded.
        return query_coroutine<gd::KestraliGrader>(
            self, "get_grader_config",
            [key](const State& s) {
              return adapt(cp::fetch_grader(s.client.clone(), key, s.project));
            },
            [](const gd::KestraliGrader& g) { return grader_object(g); });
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
        const State& s = *self.state;
        // The returned value is dropped and Python gets None; a failure or an interrupt still
        // surfaces, as run_released throws for both.
        run_released(s, [&] { return cp::download_file(s.client, u, dest, python_interrupted); });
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
        // Computed before the lock is released and kept in a local that outlives the work, which
        // refers to it.
        const cp::Endpoint endpoint = s.endpoint();
        auto r = run_released(s, [&] {
          return cp::download_dataset(s.client, endpoint, key, s.project, dest, python_interrupted);
        });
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
        const cp::Endpoint endpoint = s.endpoint();
        run_released(s, [&] {
          return cp::download_artifact(s.client, endpoint, s.project, id, dest, python_interrupted);
        });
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
        // Parsed before any request goes out, so a text such as "abc" fails at once with "Invalid
        // artifact_id: " and the reason. The parsed id and the original text are both passed on.
        const auto id = parse_id(text, "artifact_id");
        // Other Python threads run meanwhile, like in every other blocking method.
        auto json = run_released(s, [&] {
          return cp::checkpoint_metadata(s.client, s.project, id, text, python_interrupted);
        });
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
        // The work yields the address alone and nothing is saved to disk here; a caller wanting
        // the content can give the result to download_file.
        auto url = run_released(s, [&] {
          return cp::recipe_download_url(s.client, s.project, key, python_interrupted);
        });
        return py::str(url);
      },
      py::arg("recipe_key"),
      sig("get_recipe_download_url($self, recipe_key)",
          "Get the download URL for a recipe by its key.")
          .c_str());
}

}  // namespace corvane_client::control_plane_client
