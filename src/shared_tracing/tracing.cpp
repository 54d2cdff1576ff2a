/*
 * Reads settings from the environment and uses them to install two process-wide objects, the
 * text-map propagator and the console subscriber. Filter directives that do not parse are reported
 * on standard error and set-up carries on. The propagator goes in first, so it is replaced even
 * when set_global_default then returns false.
 */
#include "shared_tracing/tracing.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shared_tracing/propagation.hpp"
#include "shared_tracing/text_util.hpp"

namespace shared_tracing::tracing {
namespace {

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    std::uint32_t cp = 0;
    std::size_t len = detail::decode_utf8(s, cp);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

// One write may take only part of the text, so the loop sends the remainder; when a write fails,
// what is left is dropped silently.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated name; the environment is not modified concurrently by this code.
  const char* value = std::getenv(std::string(name).c_str());
  // Text that is not UTF-8 counts as unset, so filter_text moves on to its next source.
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string filter_text(const EnvLookup& env) {
  if (auto v = env(kFilterVariable)) return *v;
  if (auto v = env(kFallbackFilterVariable)) return *v;
  return "info";
}

bool colours_enabled(const EnvLookup& env) {
  auto v = env(kNoColorVariable);
  return !v || v->empty();
}

std::shared_ptr<ConsoleSubscriber> build_subscriber(
    const EnvLookup& env, ConsoleSubscriber::Options options,
    const std::function<void(std::string_view line)>& diagnostic) {
  auto parsed = EnvFilter::parse(filter_text(env), LevelFilter::warn);
  for (const auto& e : parsed.errors) {
    diagnostic("ignoring `" + e.directive + "`: " + e.description + "\n");
  }
  // Overrides any ansi value the caller put in the options.
  options.ansi = colours_enabled(env);
  return std::make_shared<ConsoleSubscriber>(std::move(parsed.filter), std::move(options));
}

void init_propagator() {
  auto text = process_env(kPropagatorsVariable).value_or("tracecontext");
  propagation::set_text_map_propagator(propagation::propagator_for(text));
}

bool init_tracing_simple() {
  init_propagator();
  auto subscriber = build_subscriber(process_env, {}, write_stderr);
  return set_global_default(std::move(subscriber));
}

}  // namespace shared_tracing::tracing
