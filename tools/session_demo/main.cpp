// Opens a worker session, spawns a model (printing its progress), tokenizes a text, generates
// a reply and closes the session.
//
//   session_demo URL [PROMPT]      e.g. session_demo ws://127.0.0.1:PORT "Hello"
//
// Exit status 0 on success, 1 on any failure (its text on standard error).
#include <cstdio>
#include <optional>
#include <string>

#include "ostrelin_shared/client/client.hpp"
#include "rt/runtime.hpp"
#include "shared_tracing/tracing.hpp"

namespace {

namespace asio = boost::asio;
namespace oc = ostrelin_shared::client;
namespace rq = ostrelin_shared::requests;
using ostrelin_shared::responses::Response;

// The spawn, tokenize and generate requests share this tag; the worker finds the model by it, so
// the three must agree.
constexpr const char* kModel = "demo-model";

// Returns 1 so that a caller can print the reason and leave with `co_return fail(...)` in one
// statement; the number travels up through demo to become the exit status.
int fail(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), text.c_str());
  return 1;
}

// The client is held by reference across every suspension, so the caller must keep it alive until
// this coroutine ends; the prompt is owned because two requests copy from it.
asio::awaitable<int> run_session(const oc::Client& client, std::string prompt) {
  auto spawn = rq::Spawn::new_without_ranks(kModel, std::nullopt, "models/demo", 1, 1, 1, "demo",
                                            true, 4096, 2048, 0, std::nullopt, std::nullopt, false,
                                            std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto stream = client.push_spawn(std::move(spawn));
  if (!stream) co_return fail("spawn", stream.error().text());
  bool spawned = false;
  // The loop reads until recv gives an empty item, not just until the result arrives, so the
  // stream is drained before the next request goes out.
  while (auto item = co_await stream->recv()) {
    // Failure comes in two forms: an item that is itself an error, caught here, and a well-formed
    // UnitResult that carries a failure, which from_unit_result turns into a status below.
    if (!item->is_ok()) co_return fail("spawn", *item->error());
    const Response& reply = *item->response();
    if (const auto* p = std::get_if<ostrelin_shared::responses::ProgressResponse>(&reply.value)) {
      std::printf("spawn progress %llu/%llu\n", static_cast<unsigned long long>(p->current),
                  static_cast<unsigned long long>(p->total));
    } else if (const auto* r = std::get_if<ostrelin_shared::responses::UnitResult>(&reply.value)) {
      if (auto status = oc::from_unit_result(*r); !status)
        co_return fail("spawn", status.error().text());
      spawned = true;
    }
  }
  // A stream that ends after progress alone, say 3/3 and then nothing, is still a failure: only a
  // good UnitResult sets the flag.
  if (!spawned) co_return fail("spawn", "the stream ended without a result");

  // Records are named, not built inside the co_await expression: GCC 12 relocates class
  // temporaries that live across a suspension bitwise, which breaks their strings.
  rq::TokenizeRequest tokenize{kModel, prompt};
  // The template argument names the reply alternative expected, and so fixes the type of the value
  // inside tokens.
  auto tokens = co_await client.better_push<Response::kIntArray>(std::move(tokenize));
  if (!tokens) co_return fail("tokenize", tokens.error().text());
  std::printf("tokens:");
  for (auto t : *tokens) std::printf(" %u", t);
  std::printf("\n");

  rq::GenerateRequest generate;
  generate.prompt = prompt;
  generate.model_tag = kModel;
  generate.create_params.max_num_tokens = 64;
  auto generated = co_await client.better_push<Response::kCreateResponse>(std::move(generate));
  if (!generated) co_return fail("generate", generated.error().text());
  std::printf("generated: %s\n", generated->text().c_str());
  co_return 0;
}

// Both strings are taken by value so that they live in the coroutine frame; references to main's
// temporaries would depend on how long the calling expression lasts.
asio::awaitable<int> demo(std::string url, std::string prompt) {
  oc::SessionSettings settings;
  settings.address = std::move(url);
  settings.num_gpus = 1;
  settings.project = "demo";
  settings.headers = std::map<std::string, std::string>{};
  auto opened = co_await oc::get_client_with_auth(std::move(settings));
  if (!opened) co_return fail("open", opened.error().text());
  const oc::Client& client = *opened;
  std::printf("session %s\n", wire::to_string(client.session_id()).c_str());
  // The status is kept rather than returned at once, so the session is closed after a failed run
  // as well as after a good one.
  const int status = co_await run_session(client, std::move(prompt));
  co_await client.close();
  std::printf("closed\n");
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Misuse exits with 2, apart from the 1 that fail gives for a run that went wrong.
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s URL [PROMPT]\n", argv[0]);
    return 2;
  }
  (void)shared_tracing::tracing::init_tracing_simple();
  rt::Runtime runtime(3, "session-demo");
  // Blocks the main thread until the session is closed; the runtime is shut down only after that,
  // as the coroutine needs it to make progress.
  const int status = rt::block_on(runtime, demo(argv[1], argc == 3 ? argv[2] : "Hello"));
  runtime.shutdown();
  return status;
}
