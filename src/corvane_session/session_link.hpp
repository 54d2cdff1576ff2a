// The worker session client as the model code's WorkerLink, and the opening of a session on
// its own runtime. Every call is thread-safe except `close`, which blocks its caller.
#pragma once

#include <memory>

#include "corvane_core/client_and_rt.hpp"
#include "ostrelin_shared/client/client.hpp"
#include "rt/runtime.hpp"

namespace corvane_session {

using ostrelin_shared::client::BuildClientError;
using ostrelin_shared::client::SessionSettings;

std::unique_ptr<corvane_core::WorkerLink> make_link(ostrelin_shared::client::Client client,
                                                    std::shared_ptr<rt::Runtime> runtime);

using Opened = wire::Result<ostrelin_shared::client::Client, BuildClientError>;

// Starts opening a session as a task on `runtime`. The receiver yields its outcome, or nothing
// when the task threw; it closes without a value when the runtime stops first.
rt::OneshotReceiver<std::optional<Opened>> open(rt::Runtime& runtime, SessionSettings settings);

}  // namespace corvane_session
