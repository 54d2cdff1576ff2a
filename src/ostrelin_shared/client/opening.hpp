// The steps of opening a worker session: the connection configuration with its reconnection
// policy, the protocol check and the wait for resources. `get_client_with_auth` (client.hpp)
// runs them in order. The session-id cell is thread-safe; the rest are plain functions and
// coroutines on the session's runtime.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nodra/client/config.hpp"
#include "nodra/client/handle.hpp"
#include "ostrelin_shared/client/connection.hpp"
#include "ostrelin_shared/client/error.hpp"
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"
#include "ostrelin_shared/responses/response.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/timing.hpp"
#include "wire/result.hpp"
#include "wire/types.hpp"

namespace ostrelin_shared::client {

namespace asio = boost::asio;

using Protocol = ostrelin_protocol::OstrelinProtocol;
using SessionHandle = nodra::client::ClientHandle<Protocol>;
using SessionEvent = nodra::client::MessageOrRaw<Protocol>;
using ReplySlot = rt::OneshotReceiver<responses::WorkerReply>;
using ReplyStream = rt::Receiver<responses::WorkerReply>;

inline constexpr std::string_view kLogTarget = "ostrelin_shared::client";
inline constexpr std::string_view kProtocolErrorText =
    "protocol error: the server should first send its version of the protocol. Something "
    "different was received";
inline constexpr std::string_view kCloseWarning =
    "unable to gracefully close the client (the server did not reply)";

// The session id once the service has named it: written by the opening, read by every
// reconnection. Held only to copy a text. A connection lost before the id reached the opening
// abandons the cell for good, so the id and the loss cannot cross: either the reconnection
// sees the id, or the opening learns that the session is gone. It also keeps what the
// connection supervisor last reported: whether a connection is open, and the last failed
// attempt's text (cleared by a connection), which names the cause of a failed opening.
class SessionIdCell {
 public:
  void report(const nodra::client::ConnectionStatus& status) {
    std::lock_guard lock(mu_);
    connected_ = status.connected;
    if (status.failure || status.connected) last_failure_ = status.failure;
  }
  bool connected() const {
    std::lock_guard lock(mu_);
    return connected_;
  }
  std::string last_failure() const {
    std::lock_guard lock(mu_);
    return last_failure_.value_or("");
  }

  // Records the id; false when the session was already abandoned.
  bool set(std::string id) {
    std::lock_guard lock(mu_);
    if (abandoned_) return false;
    id_ = std::move(id);
    return true;
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  // Whether a lost connection may be re-established: only once the id is known; otherwise the
  // cell is abandoned.
  bool may_reconnect() {
    std::lock_guard lock(mu_);
    if (!id_) abandoned_ = true;
    return id_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
  bool abandoned_ = false;
  bool connected_ = false;
  std::optional<std::string> last_failure_;
};

// The reconnection policy of a session. Before the session id is known a lost connection
// cannot be resumed (the service has nothing to resume it by, while the client's numbering
// goes on), so the client does not reconnect and the opening ends with ConnectionClosed;
// afterwards it always reconnects, to the first URL with the session id added.
nodra::client::Config with_reconnection_policy(nodra::client::Config config,
                                               std::shared_ptr<SessionIdCell> cell,
                                               std::string first_url, bool job_id_given);

// The connection configuration of a session: its URI, the compact encoding, the headers and the
// bearer key, and the reconnection policy bound to `cell`.
wire::Result<nodra::client::Config, BuildClientError> session_config(
    const SessionSettings& settings, std::shared_ptr<SessionIdCell> cell, rt::Timing timing = {});

// The server's first message must be its schema text, hashing to `client_hash`.
asio::awaitable<std::optional<BuildClientError>> check_protocol(rt::Receiver<SessionEvent>& events,
                                                                const std::string& client_hash);

// Reads the event channel until the service names the session (its id is written into `cell`),
// reports an error, or the channel ends. Log lines are logged; repeated schema texts ignored.
// An id that arrives after the cell was abandoned ends the opening with ConnectionClosed.
asio::awaitable<wire::Result<wire::Uuid, BuildClientError>> wait_for_resources(
    rt::Receiver<SessionEvent>& events, SessionIdCell& cell);

}  // namespace ostrelin_shared::client
