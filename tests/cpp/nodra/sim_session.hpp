// What the transport tests against the local worker service share: a logs request tagged for
// the call, the worker answering each one by its tag, and a client configuration with short
// periods that reconnects always, resuming the session by the id the worker gave last.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "nodra/client/supervisor.hpp"
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"
#include "worker_sim/worker_sim.hpp"

namespace sim_session {

using namespace std::chrono_literals;
using Protocol = ostrelin_shared::ostrelin_protocol::OstrelinProtocol;
using ostrelin_shared::requests::Request;
using ostrelin_shared::responses::Response;
using ostrelin_shared::responses::WorkerReply;

inline Request get_logs(std::string tag) {
  return Request(ostrelin_shared::requests::GetLogsRequest{std::move(tag)});
}

inline WorkerReply echo(const Request& r) {
  const auto* logs = r.get_if<ostrelin_shared::requests::GetLogsRequest>();
  return WorkerReply::ok(Response(std::in_place_index<Response::kStringResponse>,
                                  logs ? "logs of " + logs->model_tag : std::string("?")));
}

inline void answer_by_echo(worker_sim::WorkerSim& sim) {
  sim.set_responder([](const Request& r, bool) { return std::vector<WorkerReply>{echo(r)}; });
}

inline std::string text_of(const std::optional<WorkerReply>& r) {
  if (!r || !r->response() || r->response()->kind() != Response::kStringResponse) return "<none>";
  return std::get<Response::kStringResponse>(r->response()->value);
}

inline nodra::client::Config config(worker_sim::WorkerSim& sim, bool reconnect = true) {
  nodra::client::Config c;
  c.uri = sim.url() + "/api/v1/recipe?num_gpus=1";
  c.content_type = nodra::ContentType::Compact;
  c.timing.retry = 20ms;
  c.timing.ping = 25ms;
  c.timing.silence = 10s;
  c.timing.close = 10s;
  if (!reconnect) return c;
  const auto base = sim.url();
  return std::move(c)
      .should_reconnect([](const nodra::client::Outcome&) { return true; })
      .on_reconnect([&sim, base](nodra::client::Config& cfg) -> wire::Status<std::string> {
        auto s = sim.snapshot();
        if (!s.sessions.empty())
          cfg.set_uri(base + "/api/v1/recipe?num_gpus=1&session_id=" + s.sessions.back());
        return {};
      });
}

}  // namespace sim_session
