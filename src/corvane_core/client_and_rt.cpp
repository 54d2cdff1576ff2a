#include "corvane_core/client_and_rt.hpp"

#include <atomic>
#include <mutex>

#include <openssl/provider.h>

#include "shared_tracing/tracing.hpp"

namespace corvane_core {

ClientAndRT::~ClientAndRT() {
  client.reset();
  if (rt) {
    rt->shutdown();
    rt.reset();
  }
}

std::optional<std::string> client_init() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    if (!shared_tracing::tracing::init_tracing_simple()) {
      failure = "unable to initialize tracing";
      return;
    }
    // The default provider stays loaded for the life of the process.
    if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
      failure = "unable to setup tls providers";
    }
  });
  return failure;
}

namespace {
std::atomic<BlockingRegion> g_region{nullptr};
}

void set_blocking_region(BlockingRegion region) {
  g_region.store(region);
}

bool wait_blocking(const WaitUntil& wait_until, std::chrono::steady_clock::time_point deadline) {
  if (auto region = g_region.load()) return region(wait_until, deadline);
  return wait_until(deadline);
}

}  // namespace corvane_core
