// The worker service's fault script: a JSON object with the optional members "handshake",
// "session" and "faults", each holding the knobs of the same name in worker_sim.hpp (durations
// in milliseconds with an "_ms" suffix). Unknown keys are errors, so a misspelt knob is not
// silently ignored. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "wire/result.hpp"
#include "worker_sim/worker_sim.hpp"

namespace worker_sim {

struct Script {
  HandshakeFaults handshake;
  SessionScript session;
  TransportFaults faults;
};

wire::Result<Script, std::string> parse_script(std::string_view json);

}  // namespace worker_sim
