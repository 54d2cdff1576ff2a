// Process set-up of logging and trace-context propagation, run once by the client's one-time
// initialisation. The environment is read through `EnvLookup` so the pieces can be tested
// without touching the process environment; the init functions read the real one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_tracing/console.hpp"

namespace shared_tracing::tracing {

inline constexpr std::string_view kFilterVariable = "KESTRALI_LOGGING_LEVEL";
// The conventional fallback, read when `kFilterVariable` is absent.
inline constexpr std::string_view kFallbackFilterVariable = "LOG_LEVEL";
inline constexpr std::string_view kNoColorVariable = "NO_COLOR";
inline constexpr std::string_view kPropagatorsVariable = "OTEL_PROPAGATORS";

// A variable's value; none when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// `KESTRALI_LOGGING_LEVEL`, else the fallback variable, else "info"; set but empty counts as set.
std::string filter_text(const EnvLookup& env);
// Colours stay on unless `NO_COLOR` holds a non-empty value.
bool colours_enabled(const EnvLookup& env);

// The subscriber that `init_tracing_simple` installs, built from `env`; every directive that does
// not parse is reported through `diagnostic` as one "ignoring `{}`: {}\n" line.
std::shared_ptr<ConsoleSubscriber> build_subscriber(
    const EnvLookup& env, ConsoleSubscriber::Options options,
    const std::function<void(std::string_view line)>& diagnostic);

// Installs the process-wide text-map propagator that `OTEL_PROPAGATORS` selects
// ("tracecontext" when unset), replacing any earlier one. Never fails.
void init_propagator();

// Installs the propagator, then the console subscriber writing to standard output. False only
// when a process-wide subscriber is already installed.
[[nodiscard]] bool init_tracing_simple();

}  // namespace shared_tracing::tracing
