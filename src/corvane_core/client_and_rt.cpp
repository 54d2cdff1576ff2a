#include "corvane_core/client_and_rt.hpp"

#include <atomic>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "shared_tracing/tracing.hpp"

namespace corvane_core {

ClientAndRT::~ClientAndRT() {
  // In a forked child the parent's threads are absent: what they shared is left as it is.
  if (rt && rt->inherited()) {
    static_cast<void>(client.release());
    static_cast<void>(new std::shared_ptr<rt::Runtime>(std::move(rt)));
    return;
  }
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
    // OpenSSL's exit clean-up stays off (as in kestrali_http_client's TLS set-up): a session's
    // thread may still be in TLS at the very end. The default provider stays loaded for the life of
    // the process.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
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
