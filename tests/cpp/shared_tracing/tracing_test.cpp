/*
 * Drives event, enabled and Span end to end: environment values choose the filter and colours, a
 * ConsoleSubscriber is built from them, and a capturing sink shows which lines come out. Installed
 * does this with a map in place of the process environment and a clock fixed at the epoch, so
 * lines can be compared exactly. A ScopedSubscriber makes a subscriber the active one for a scope,
 * for other threads as well. The remaining tests work on real process state, such as descriptors,
 * environment variables and the global propagator.
 */
#include "shared_tracing/tracing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared_tracing/propagation.hpp"
#include "support/scoped_env.hpp"

namespace shared_tracing::tracing {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

EnvLookup lookup(Vars vars) {
  // The lambda owns the map, so the lookup can outlive the argument. A name that is absent gives
  // no value, while one set to "" gives an empty string; the tests below depend on that
  // difference.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // Searching by string_view works without building a string because the map uses the
    // transparent std::less<>.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A subscriber built from `vars`, installed for the life of the fixture, capturing lines.
class Installed {
 public:
  // The sink and the diagnostics callback both capture this, so an Installed object has to stay
  // where it was constructed.
  explicit Installed(Vars vars)
      : subscriber_(
            build_subscriber(lookup(std::move(vars)),
                             {.clock = [] { return std::chrono::system_clock::time_point{}; },
                              .sink = [this](std::string_view l) { lines_.emplace_back(l); }},
                             [this](std::string_view d) { diagnostics_ += d; })),
        scope_(subscriber_) {}

  // Members are initialised in declaration order, and bad directives are reported while
  // subscriber_ is still being built. Both buffers must therefore stay declared above it.
  std::vector<std::string> lines_;
  std::string diagnostics_;
  std::shared_ptr<ConsoleSubscriber> subscriber_;

 private:
  // Declared last so that it is destroyed first: the subscriber stops being the active one before
  // the buffers its sink writes to are gone.
  shared_tracing::testing::ScopedSubscriber scope_;
};

TEST(FilterText, KestraliVariableThenFallbackThenInfo) {
  struct Case {
    Vars vars;
    const char* want;
  };
  // A variable that is set but empty still counts as set: an empty KESTRALI_LOGGING_LEVEL hides
  // LOG_LEVEL=trace and yields "" rather than trace or info.
  const Case cases[] = {
      {{}, "info"},
      {{{"KESTRALI_LOGGING_LEVEL", ""}}, ""},
      {{{"LOG_LEVEL", "debug"}}, "debug"},
      {{{"LOG_LEVEL", ""}}, ""},
      {{{"KESTRALI_LOGGING_LEVEL", "error"}, {"LOG_LEVEL", "trace"}}, "error"},
      {{{"KESTRALI_LOGGING_LEVEL", ""}, {"LOG_LEVEL", "trace"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_text(lookup(c.vars)), c.want);
}

TEST(ConsoleSubscriber, WritesWhatTheEnvironmentAdmits) {
  struct Probe {
    Level level;
    const char* target;
    bool written;
  };
  struct Case {
    Vars vars;
    std::vector<Probe> probes;
  };
  // Unset and empty differ in effect: with no variables the filter is info, while an empty value
  // has no directive and falls back to warn.
  const Case cases[] = {
      {{}, {{Level::info, "nodra::client", true}, {Level::debug, "nodra::client", false}}},
      {{{"KESTRALI_LOGGING_LEVEL", ""}},
       {{Level::info, "a", false}, {Level::warn, "a", true}, {Level::error, "a", true}}},
      {{{"KESTRALI_LOGGING_LEVEL", "info,corvane_client=debug"}},
       {{Level::debug, "corvane_client::client", true},
        {Level::debug, "nodra::client", false},
        {Level::info, "nodra::client", true}}},
      {{{"KESTRALI_LOGGING_LEVEL", "warn"}, {"LOG_LEVEL", "trace"}},
       {{Level::info, "a", false}, {Level::warn, "a", true}}},
      {{{"LOG_LEVEL", "trace"}}, {{Level::trace, "a", true}}},
  };
  for (const auto& c : cases) {
    Installed s(c.vars);
    for (const auto& p : c.probes) {
      // Lines pile up across probes, so the count below is only right after clearing.
      s.lines_.clear();
      event(p.level, p.target, "probe");
      EXPECT_EQ(s.lines_.size(), p.written ? 1u : 0u)
          << "target " << p.target << " level " << static_cast<int>(p.level);
    }
    // An empty value falls back to warn silently; it is not reported as a bad directive.
    EXPECT_EQ(s.diagnostics_, "");
  }
}

TEST(ConsoleSubscriber, ReportsEachBadDirectiveOnce) {
  Installed s(Vars{{"KESTRALI_LOGGING_LEVEL", "info,target=loud"}});
  // Checked before the first event, since the report is made while the subscriber is built and not
  // when something is logged.
  EXPECT_EQ(s.diagnostics_,
            "ignoring `target=loud`: invalid level `loud`; expected one of trace, debug, info, "
            "warn, error, off\n");
  event(Level::info, "target", "kept");
  event(Level::debug, "target", "dropped");
  ASSERT_EQ(s.lines_.size(), 1u);
  EXPECT_EQ(s.lines_[0],
            "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mtarget:\x1b[0m kept\n");
}

TEST(ConsoleSubscriber, NoColorNonEmptyTurnsColoursOff) {
  struct Case {
    Vars vars;
    bool ansi;
  };
  // An empty NO_COLOR counts as not set, so colours stay on.
  const Case cases[] = {{{}, true}, {{{"NO_COLOR", ""}}, true}, {{{"NO_COLOR", "1"}}, false}};
  for (const auto& c : cases) {
    Installed s(c.vars);
    EXPECT_EQ(s.subscriber_->ansi(), c.ansi);
    event(Level::error, "a", "m", {text("k", "v")});
    ASSERT_EQ(s.lines_.size(), 1u);
    EXPECT_EQ(s.lines_[0].find('\x1b') != std::string::npos, c.ansi) << s.lines_[0];
  }
}

TEST(ConsoleSubscriber, SpansShowAndNest) {
  Installed s(Vars{{"NO_COLOR", "1"}, {"KESTRALI_LOGGING_LEVEL", "info"}});
  {
    // Both spans need named variables; an unnamed temporary would end before the event is logged.
    Span outer(Level::info, "kestrali_http_client", "request", {text("url", "https://h/")});
    // Debug is below the info filter, so this span is left out of the line while its parent still
    // shows.
    Span hidden(Level::debug, "kestrali_http_client", "detail");
    event(Level::info, "kestrali_client", "retrying");
  }
  event(Level::info, "kestrali_client", "done");
  ASSERT_EQ(s.lines_.size(), 2u);
  EXPECT_EQ(s.lines_[0],
            "1970-01-01T00:00:00.000000Z  INFO request{url=\"https://h/\"}: "
            "kestrali_client: retrying\n");
  EXPECT_EQ(s.lines_[1], "1970-01-01T00:00:00.000000Z  INFO kestrali_client: done\n");
}

TEST(ConsoleSubscriber, EachLineReachesTheSinkWhole) {
  std::mutex m;
  std::vector<std::string> lines;
  auto sub = std::make_shared<ConsoleSubscriber>(
      EnvFilter::parse("info").filter,
      ConsoleSubscriber::Options{.ansi = false, .sink = [&](std::string_view l) {
                                   // Four threads call the sink, so the vector needs a lock. The
                                   // lock does not hide broken lines, because each call must
                                   // already carry one complete line.
                                   std::lock_guard lock(m);
                                   lines.emplace_back(l);
                                 }});
  shared_tracing::testing::ScopedSubscriber scope(sub);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        event(Level::info, "worker", "tick", {{"thread", std::int64_t{t}}, {"i", std::int64_t{i}}});
      }
    });
  }
  // All writers must have finished before lines is read without the lock.
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.back(), '\n');
    // The first newline must also be the last character, so two joined lines would fail here. The
    // check above catches a cut-off one.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
  }
}

TEST(StdoutSink, AFailedWriteIsReportedOnStandardError) {
  // On Linux, every write to this device fails with ENOSPC, which gives a failing standard output
  // without filling a disk.
  int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "/dev/full not available";
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  // Copies of the original descriptors, needed to restore both streams after the redirection.
  int saved_out = ::dup(STDOUT_FILENO);
  int saved_err = ::dup(STDERR_FILENO);
  ::dup2(full, STDOUT_FILENO);
  ::dup2(err_pipe[1], STDERR_FILENO);
  // No assertion may stand between the redirections and the restore, since its report would go to
  // the full device.
  stdout_sink()("lost line\n");
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  // Standard error has been restored by now, so closing err_pipe[1] removes the last write end. If
  // nothing was reported, the read below then returns 0 instead of blocking.
  for (int fd : {full, err_pipe[1], saved_out, saved_err}) ::close(fd);
  char buf[256];
  auto n = ::read(err_pipe[0], buf, sizeof buf);
  ::close(err_pipe[0]);
  // Must come before the cast, which would turn a failed read of -1 into a huge length.
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "failed to write a log line to standard output: No space left on device\n");
}

TEST(Init, InstallsOnceAndReadsTheProcessEnvironment) {
  corvane_testing::ScopedEnv env;
  // The level error differs from the default info, so refusing warn below proves that the variable
  // was read.
  env.set("KESTRALI_LOGGING_LEVEL", "error").unset("OTEL_PROPAGATORS");
  // Initialisation also replaces the global propagator, so the old one is kept to be put back.
  auto saved = propagation::text_map_propagator();
  {
    // Start from "no subscriber" and put the previous state back afterwards.
    shared_tracing::testing::ScopedSubscriber none(nullptr);
    EXPECT_FALSE(enabled(Level::error, "a"));
    ASSERT_TRUE(init_tracing_simple());
    EXPECT_TRUE(enabled(Level::error, "a"));
    EXPECT_FALSE(enabled(Level::warn, "a"));
    // A second call finds a subscriber installed and reports false.
    EXPECT_FALSE(init_tracing_simple());
    EXPECT_EQ(propagation::text_map_propagator()->fields(),
              (std::vector<std::string_view>{"traceparent", "tracestate"}));
  }
  propagation::set_text_map_propagator(saved);
}

TEST(Init, InvalidUtf8CountsAsUnset) {
  corvane_testing::ScopedEnv env;
  // The byte 0xff cannot occur in UTF-8, so this value is treated as absent and LOG_LEVEL is
  // consulted. A value that was merely empty would have stopped the search.
  env.set("KESTRALI_LOGGING_LEVEL", "\xff").set("LOG_LEVEL", "debug");
  EXPECT_EQ(process_env("KESTRALI_LOGGING_LEVEL"), std::nullopt);
  EXPECT_EQ(filter_text(process_env), "debug");
}

}  // namespace
}  // namespace shared_tracing::tracing
