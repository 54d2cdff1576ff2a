/*
 * Prepares a session's configuration and reads the first events of the opening. session_config
 * turns the settings into an address, headers and three reconnection hooks, which share the
 * session id cell with the opening. On the event channel, check_protocol takes the first item and
 * wait_for_resources the following ones, until the service names the session; storing that id in
 * the cell is what makes later reconnections ask for the same session.
 */
#include "ostrelin_shared/client/opening.hpp"

#include <fmt/format.h>

#include "nodra/schema_hash.hpp"
#include "shared_tracing/event.hpp"
#include "wire/text_format.hpp"
#include "wire/uuid.hpp"

namespace ostrelin_shared::client {

namespace {

using shared_tracing::Level;

BuildClientError address_error(AddressError e) {
  if (e.uri) return build_error::InvalidUri{std::move(e.description)};
  return build_error::InvalidUrl{std::move(e.description)};
}

}  // namespace

nodra::client::Config with_reconnection_policy(nodra::client::Config config,
                                               std::shared_ptr<SessionIdCell> cell,
                                               std::string first_url, bool job_id_given) {
  // The hooks outlive this call, so each holds its own shared reference to the cell.
  auto rewrite = [cell, first_url = std::move(first_url),
                  job_id_given](nodra::client::Config& c) -> wire::Status<std::string> {
    auto id = cell->get();
    // Not named yet: the configuration stays as it is, and the attempt uses the address already
    // set.
    if (!id) return {};
    // Built from the first URL each time, not from the current URI, so repeated reconnections do
    // not pile up session_id pairs.
    auto uri = reconnection_uri(first_url, *id, job_id_given);
    if (!uri) {
      std::string debug = "InvalidUri(";
      wire::append_debug_string(debug, uri.error().description);
      return wire::unexpected(debug + ")");
    }
    c.set_uri(std::move(*uri));
    return {};
  };
  auto policy = [cell](const nodra::client::Outcome&) { return cell->may_reconnect(); };
  auto status = [cell](const nodra::client::ConnectionStatus& s) { cell->report(s); };
  return std::move(config)
      .on_reconnect(std::move(rewrite))
      .should_reconnect(std::move(policy))
      .on_status(std::move(status));
}

wire::Result<nodra::client::Config, BuildClientError> session_config(
    const SessionSettings& settings, std::shared_ptr<SessionIdCell> cell, rt::Timing timing) {
  auto url = session_url(settings);
  if (!url) return wire::unexpected(address_error(std::move(url).error()));
  auto uri = connection_uri(*url);
  if (!uri) return wire::unexpected(address_error(std::move(uri).error()));

  nodra::client::Config config;
  config.uri = std::move(*uri);
  config.content_type = nodra::ContentType::Compact;
  config.timing = timing;
  // The loop works on a temporary vector that lives until the loop ends, so names and values can
  // be moved out of it.
  for (auto& [name, value] : session_headers(settings))
    config = std::move(config).with_header(std::move(name), std::move(value));
  if (settings.api_key) config = std::move(config).with_auth_bearer(*settings.api_key);
  // The URL text can be moved now, because connection_uri returned its own copy.
  return with_reconnection_policy(std::move(config), std::move(cell), std::move(*url),
                                  settings.job_id.has_value());
}

asio::awaitable<std::optional<BuildClientError>> check_protocol(rt::Receiver<SessionEvent>& events,
                                                                const std::string& client_hash) {
  auto first = co_await events.recv();
  // The cause is left empty here; get_client_with_auth fills it from the cell.
  if (!first) co_return build_error::ConnectionClosed{};
  const std::string* text = first->raw();
  if (!text) co_return build_error::CriticalError{std::string(kProtocolErrorText)};
  // The server sends its schema text, not a hash, so it is hashed here to be comparable with the
  // client's. Any difference ends the opening; there is no notion of a compatible schema.
  auto server_hash = nodra::hash_schema(*text);
  if (server_hash != client_hash)
    co_return build_error::ProtocolVersionMismatch{client_hash, std::move(server_hash)};
  co_return std::nullopt;
}

asio::awaitable<wire::Result<wire::Uuid, BuildClientError>> wait_for_resources(
    rt::Receiver<SessionEvent>& events, SessionIdCell& cell) {
  // Leaves on a closed channel, an error event or a session event. Log texts are passed on to
  // tracing and the wait continues, as it does after a message of some other kind.
  for (;;) {
    auto item = co_await events.recv();
    if (!item) co_return wire::unexpected(BuildClientError(build_error::ConnectionClosed{}));
    const auto* event = item->message();
    if (!event) continue;  // a schema text sent again after a reconnection
    if (const auto* log = event->log_text()) {
      shared_tracing::event(Level::info, kLogTarget, *log);
    } else if (const auto* error = event->error_text()) {
      co_return wire::unexpected(BuildClientError(build_error::CriticalError{*error}));
    } else if (const auto* id = event->session()) {
      auto text = wire::to_string(*id);
      // The id is stored before it is returned, so a connection lost right afterwards already
      // reconnects with it. If the cell refuses the id, the session counts as closed and the id is
      // not handed out.
      if (!cell.set(text))
        co_return wire::unexpected(BuildClientError(build_error::ConnectionClosed{}));
      shared_tracing::event(Level::info, kLogTarget,
                            fmt::format("Resource acquired: session id = {}", text));
      co_return *id;
    }
  }
}

}  // namespace ostrelin_shared::client
