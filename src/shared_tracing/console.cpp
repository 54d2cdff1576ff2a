#include "shared_tracing/console.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "shared_tracing/format.hpp"

namespace shared_tracing {
namespace {

bool write_all(int fd, std::string_view data, int& error) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Serialises standard output's lines, so that a line continued after a partial write is not
// split by another thread's. A thread that was writing at a fork (perhaps blocked on a full
// pipe) is absent in the child, which would wait for it forever at its first line.
std::mutex g_stdout_mutex;
[[maybe_unused]] const int g_stdout_fork_reset =
    pthread_atfork(nullptr, nullptr, [] { new (&g_stdout_mutex) std::mutex(); });

}  // namespace

LineSink stdout_sink() {
  return [](std::string_view line) {
    std::lock_guard lock(g_stdout_mutex);
    int error = 0;
    if (write_all(STDOUT_FILENO, line, error)) return;
    char buf[128];
    // strerror_r is thread-safe; the GNU variant may return a static text instead of filling buf.
    const char* reason = strerror_r(error, buf, sizeof buf);
    std::string diag = "failed to write a log line to standard output: ";
    diag += reason;
    diag += '\n';
    int ignored = 0;
    write_all(STDERR_FILENO, diag, ignored);
  };
}

ConsoleSubscriber::ConsoleSubscriber(EnvFilter filter, Options options)
    : filter_(std::move(filter)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.sink) options_.sink = stdout_sink();
}

bool ConsoleSubscriber::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target, current_spans());
}

bool ConsoleSubscriber::span_enabled(const SpanData& span) const {
  return filter_.span_enabled(span, current_spans());
}

void ConsoleSubscriber::on_event(const Event& event) {
  // emit() may be called without asking enabled() first.
  if (!filter_.enabled(event.level, event.target, current_spans())) return;
  std::string line;
  line.reserve(128);
  format_line(line, event, current_spans(), options_.clock(), options_.ansi);
  options_.sink(line);
}

}  // namespace shared_tracing
