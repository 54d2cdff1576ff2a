// The bundle of one opened worker session: its project, its worker client and the runtime
// that carries its connection tasks; the process-wide one-time initialisation. A bundle is
// shared by the client object, its builders, spawn futures and models; the last holder's
// release cancels the session and then stops the runtime. Thread-safe to share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane_core/worker_link.hpp"
#include "rt/runtime.hpp"

namespace corvane_core {

inline constexpr std::size_t kClientThreads = 3;
inline constexpr const char* kClientThreadName = "corvane-client";

struct ClientAndRT {
  std::string project;
  std::unique_ptr<WorkerLink> client;
  std::shared_ptr<rt::Runtime> rt;

  ClientAndRT(std::string p, std::unique_ptr<WorkerLink> c, std::shared_ptr<rt::Runtime> r)
      : project(std::move(p)), client(std::move(c)), rt(std::move(r)) {}
  ClientAndRT(const ClientAndRT&) = delete;
  ClientAndRT& operator=(const ClientAndRT&) = delete;
  // Drops the session (cancelling it) before the runtime, whose threads are then joined.
  ~ClientAndRT();
};

// Runs the process-wide set-up once (logging and trace context, then the TLS library's default
// provider); concurrent first callers wait for the first. Returns the fatal text of a failed
// step, which the caller turns into the fatal-error handler.
std::optional<std::string> client_init();

// How a thread that must block (the release of a model) gets out of the interpreter's way:
// the bindings install a wrapper that gives up the Python lock around `wait` when held.
using BlockingRegion = void (*)(const std::function<void()>& wait);
void set_blocking_region(BlockingRegion region);
void run_blocking(const std::function<void()>& wait);

}  // namespace corvane_core
