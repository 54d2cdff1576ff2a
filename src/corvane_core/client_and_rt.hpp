// The bundle of one opened worker session: its project, its worker client and the runtime
// that carries its connection tasks; the process-wide one-time initialisation. A bundle is
// shared by the client object, its builders, spawn futures and models; the last holder's
// release cancels the session and then stops the runtime. Thread-safe to share.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane_core/worker_link.hpp"
#include "rt/runtime.hpp"
#include "rt/timing.hpp"

namespace corvane_core {

inline constexpr std::size_t kClientThreads = 3;
inline constexpr const char* kClientThreadName = "corvane-client";

struct ClientAndRT {
  std::string project;
  std::unique_ptr<WorkerLink> client;
  std::shared_ptr<rt::Runtime> rt;
  // The longest an automatic model release waits for the worker's answer.
  std::chrono::steady_clock::duration release_limit = rt::Timing{}.close;
  // Set once a release gave up waiting: the worker is not answering, later releases don't wait.
  std::atomic<bool> release_gave_up{false};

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

// Blocks a thread that may hold the interpreter lock (the release of a model) until
// `wait_until(t)`, which waits for its event or the time `t`, reports the event, or until
// `deadline`. The bindings install a region that gives up the Python lock meanwhile and stops
// early on Ctrl-C. True when the event came.
using WaitUntil = std::function<bool(std::chrono::steady_clock::time_point)>;
using BlockingRegion = bool (*)(const WaitUntil& wait_until,
                                std::chrono::steady_clock::time_point deadline);
void set_blocking_region(BlockingRegion region);
bool wait_blocking(const WaitUntil& wait_until, std::chrono::steady_clock::time_point deadline);

}  // namespace corvane_core
