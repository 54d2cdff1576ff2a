// get_client: opens a worker session on a runtime of its own and hands back a CorvaneClient.
#include <cstdlib>
#include <map>

#include <pybind11/pybind11.h>

#include "corvane_client/client.hpp"
#include "corvane_client/convert.hpp"
#include "corvane_client/gil.hpp"
#include "corvane_session/session_link.hpp"
#include "shared_tracing/event.hpp"

namespace corvane_client::client {

namespace {

constexpr std::string_view kClientTarget = "corvane_client::client";

// Checks the byte structure: the lead byte gives the sequence length and each following byte must
// have the top bits 10. For C3 A9, C3 >> 5 is 6, so n is 2, and A9 >> 6 is 2, so the pair passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    // Rejects a stray continuation byte as a lead (n is 0) and a sequence cut off by the end,
    // which also keeps the loop below within the string.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

// A variable counts as set when present and valid Unicode; empty values count.
std::optional<std::string> env(const char* name) {
  // The pointer refers to the environment itself, which a later change may overwrite, so callers
  // get a copy.
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// State shared by the start, drop and finishing callbacks of one get_client call. The start
// callback fills it; whichever callback ends the opening takes the runtime out.
struct Opening {
  std::shared_ptr<rt::Runtime> runtime;
  std::string project;
};

// The session, or why it could not be opened.
struct Opened {
  // The completion callback sets exactly one of the two. The finishing callback tests `error`
  // first and relies on `client` being there otherwise.
  std::optional<ostrelin_shared::client::Client> client;
  std::optional<RecipeError> error;
};

// Stops an opening's runtime and joins its threads, without the Python lock.
void shut_down(std::shared_ptr<rt::Runtime> runtime) {
  // Null means the runtime was never created, was already taken for shutdown, or now belongs to a
  // client.
  if (!runtime) return;
  // Joining with the lock held could hang forever if a runtime thread were waiting for that same
  // lock.
  gil::released([&] { runtime->shutdown(); });
}

}  // namespace

// Arguments are converted during the call itself, under the lock, so a wrong one raises before any
// coroutine exists. The start callback then works on plain C++ values, and Python objects appear
// again only in the finishing callback.
void define_get_client(py::module_& m) {
  py::options options;
  // The docstring at the end carries its own signature line, so pybind11 must not put a generated
  // one before it.
  options.disable_function_signatures();
  m.def(
      "get_client",
      [](py::object addr, py::object num_gpus, py::object api_key, py::object project,
         py::object compute_pool, py::object job_id, py::object default_headers,
         py::object ttl_after_disconnect_s, py::object name) {
        corvane_session::SessionSettings s;
        s.address = convert::to_string(addr, "addr");
        s.num_gpus = convert::to_usize(num_gpus, "num_gpus");
        s.api_key = convert::to_optional_string(api_key, "api_key");
        s.project = convert::to_optional_string(project, "project");
        s.compute_pool = convert::to_optional_string(compute_pool, "compute_pool");
        s.job_id = convert::to_optional_string(job_id, "job_id");
        std::map<std::string, std::string> headers;
        if (!default_headers.is_none()) {
          if (!PyDict_Check(default_headers.ptr()))
            convert::raise_arg_error(PyExc_TypeError, "default_headers", "expected a dict");
          // When two keys convert to the same string, the later pair wins.
          auto end = convert::walk_mapping(default_headers.ptr(), [&](PyObject* k, PyObject* v) {
            headers[convert::to_string(k, "default_headers")] =
                convert::to_string(v, "default_headers");
          });
          // Here a Python error is already pending and is passed on; the not_pairs case below
          // raises one of its own.
          if (end == convert::MappingWalk::failed) throw_pending();
          if (end == convert::MappingWalk::not_pairs)
            convert::raise_arg_error(PyExc_TypeError, "default_headers", "items() must give pairs");
        }
        // An explicit None keeps the default of SessionSettings, while leaving the argument out
        // sends 30.
        if (!ttl_after_disconnect_s.is_none())
          s.ttl_after_disconnect_s =
              convert::to_u64(ttl_after_disconnect_s, "ttl_after_disconnect_s");
        s.name = convert::to_optional_string(name, "name");
        auto opening = std::make_shared<Opening>();
        return coro::make_coroutine<Opened>(
            "get_client", "get_client", waker(),
            [opening, s = std::move(s),
             headers = std::move(headers)](coro::CompleterOf<Opened> c) mutable {
              init();
              // A session's connection then runs on one thread, with nothing handed over.
              opening->runtime = std::make_shared<rt::Runtime>(corvane_core::kClientThreads,
                                                               corvane_core::kClientThreadName,
                                                               rt::Runtime::Scheduling::per_thread);
              // An argument wins over the environment. With neither, the key and the job id stay
              // unset, while project and compute pool fall back to "default".
              if (!s.api_key) s.api_key = env("KESTRALI_API_KEY");
              opening->project =
                  s.project ? *s.project : env("KESTRALI_PROJECT").value_or("default");
              // The resolved name is also kept in `opening`, because `s` is moved into the session
              // and the finishing callback still needs it.
              s.project = opening->project;
              if (!s.compute_pool)
                s.compute_pool = env("KESTRALI_COMPUTE_POOL").value_or("default");
              if (!s.job_id) s.job_id = env("KESTRALI_JOB_ID");
              if (auto token = env("CF_ACCESS_TOKEN")) {
                shared_tracing::event(shared_tracing::Level::info, kClientTarget,
                                      "CF_ACCESS_TOKEN found, adding to headers");
                // Replaces a default_headers entry of the same spelling, and must come before the
                // map is moved into the settings.
                headers["cf-access-token"] = *token;
              }
              s.headers = std::move(headers);
              auto handle =
                  std::make_shared<rt::OneshotReceiver<std::optional<corvane_session::Opened>>>(
                      corvane_session::open(*opening->runtime, std::move(s)));
              // The callback owns a share of the receiver it reads from, so the receiver outlives
              // this lambda.
              handle->on_complete([handle, c] {
                auto joined = handle->try_recv();
                // Without an outcome the runtime was shut down: the awaiting side has gone.
                if (!joined) return;
                // Three layers are unwrapped: no value yet returned above, an empty optional stops
                // the process here, and what remains holds either the session or its error.
                if (!*joined) panic("unrecoverable join error");
                auto& outcome = **joined;
                if (!outcome) {
                  const auto& e = outcome.error();
                  // The error travels as a value, since this callback has no Python caller to
                  // throw to; the finishing callback throws it.
                  return c.set_value(
                      Opened{std::nullopt, RecipeError::build_client_error(e.text(), e.debug())});
                }
                c.set_value(Opened{std::move(*outcome), std::nullopt});
              });
              // A caller that gives up (a time-out, a cancelled task) takes the runtime down.
              c.on_drop([opening] { shut_down(std::move(opening->runtime)); });
            },
            [opening](Opened o) -> py::object {
              if (o.error) {
                // Its threads are gone before the error reaches the recipe.
                shut_down(std::move(opening->runtime));
                throw std::move(*o.error);
              }
              auto bundle = std::make_shared<corvane_core::ClientAndRT>(
                  opening->project,
                  corvane_session::make_link(std::move(*o.client), opening->runtime),
                  opening->runtime);
              // Gives up this share once the link and the bundle hold theirs, so that a later drop
              // callback finds null and cannot stop the runtime the new client is using.
              opening->runtime.reset();
              return create_class_object(std::move(bundle));
            });
      },
      py::arg("addr"), py::arg("num_gpus"), py::arg("api_key") = py::none(),
      py::arg("project") = py::none(), py::arg("compute_pool") = py::none(),
      py::arg("job_id") = py::none(), py::arg("default_headers") = py::none(),
      py::arg("ttl_after_disconnect_s") = 30, py::arg("name") = py::none(),
      "get_client(addr, num_gpus, api_key=None, project=None, compute_pool=None, job_id=None, "
      "default_headers=None, ttl_after_disconnect_s=..., name=None)\n--\n\n");
}

}  // namespace corvane_client::client
