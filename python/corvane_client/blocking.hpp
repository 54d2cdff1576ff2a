// The process-wide pool for blocking work that an awaitable must not do on the event loop
// (image downloads), with the waker that delivers its completions. Created on first use;
// lives for the process. Thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "corvane_client/coro.hpp"

namespace corvane_client::blocking {

void post(std::function<void()> work);
const std::shared_ptr<coro::Waker>& waker();

}  // namespace corvane_client::blocking
