// worker_sim --port P [--script FILE] [--record FILE] [--tls DIR] [--echo]
// Prints "LISTENING <port>" once ready (after "LISTENING_TLS <port> <ca file>" with --tls) and
// serves until SIGINT or SIGTERM; --record writes what it saw as JSON on exit.
#include <signal.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "worker_sim/script.hpp"
#include "worker_sim/worker_sim.hpp"

namespace {

// Goes to standard output for --help and to standard error, after the reason, for a bad command
// line.
constexpr const char* kUsage =
    "usage: worker_sim --port P [--script FILE] [--record FILE] [--tls DIR] [--echo]\n"
    "  --port P        listen on 127.0.0.1:P (0: an ephemeral port); prints LISTENING <port>\n"
    "  --script FILE   JSON fault script (handshake, session and transport faults)\n"
    "  --record FILE   keep a record of what was seen and write it as JSON on exit\n"
    "  --tls DIR       also listen with TLS; writes the test CA to DIR/ca.pem\n"
    "  --echo          echo every message instead of playing the worker\n"
    "  --help          print this text\n";

// Returns the exit status so that main can write `return usage(...)`. The text is used only during
// the call, which lets callers pass c_str() of a temporary string.
int usage(const char* why) {
  std::fprintf(stderr, "worker_sim: %s\n%s", why, kUsage);
  return 2;
}

// An array of [name, value] pairs rather than an object, because header and query names may repeat
// and their order matters; an object would keep one value per name.
boost::json::array pairs(const worker_sim::HeaderList& list) {
  boost::json::array out;
  for (const auto& [k, v] : list) out.push_back(boost::json::array{k.c_str(), v.c_str()});
  return out;
}

// Builds the --record document. Requests and events are stored as JSON text in the recording and
// are parsed again here, so they appear as nested values rather than quoted strings.
boost::json::object to_json(const worker_sim::Recording& rec) {
  boost::json::array handshakes;
  for (const auto& h : rec.handshakes) {
    boost::json::object o;
    o["connection"] = h.connection;
    o["tls"] = h.tls;
    o["target"] = h.target;
    o["path"] = h.path;
    o["query"] = pairs(h.query);
    o["headers"] = pairs(h.headers);
    // A handshake without a subprotocol is written as null, which keeps it apart from an empty
    // name.
    o["subprotocol"] = h.subprotocol ? boost::json::value(*h.subprotocol) : nullptr;
    o["status"] = h.status;
    handshakes.push_back(std::move(o));
  }
  boost::json::object out;
  out["handshakes"] = std::move(handshakes);
  // Only the number of pings is written, not the pings themselves.
  out["pings"] = rec.pings.size();
  out["tls_failures"] = rec.tls_failures;
  boost::json::array sessions;
  for (const auto& s : rec.sessions) sessions.push_back(boost::json::value(s));
  out["sessions"] = std::move(sessions);
  boost::json::array requests;
  for (const auto& r : rec.requests) {
    boost::json::object o;
    o["connection"] = r.connection;
    o["session"] = r.session;
    o["seq"] = r.seq;
    o["stream"] = r.stream;
    boost::system::error_code ec;
    // The error_code overload doesn't throw on malformed text; such a body is kept as a plain JSON
    // string, so one bad request can't lose the rest of the record.
    boost::json::value body = boost::json::parse(r.json, ec);
    o["request"] = ec ? boost::json::value(r.json) : std::move(body);
    requests.push_back(std::move(o));
  }
  out["requests"] = std::move(requests);
  boost::json::array events;
  for (const auto& e : rec.events) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(e, ec);
    events.push_back(ec ? boost::json::value(e) : std::move(v));
  }
  out["events"] = std::move(events);
  out["resent"] = boost::json::value_from(rec.resent);
  out["duplicates_dropped"] = rec.duplicates_dropped;
  out["closed_received"] = rec.closed_received;
  out["closed_sent"] = rec.closed_sent;
  out["frame_errors"] = rec.frame_errors;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  worker_sim::Options options;
  std::optional<std::string> record_path, tls_dir;
  std::optional<worker_sim::Script> script;
  // Options are handled from left to right, and the first bad one ends the program with status 2
  // before anything listens. A repeated --port or --record takes the last value.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances i past the value, so the loop doesn't read it again as an option; gives nullptr
    // when the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--port") {
      const char* v = value();
      if (v == nullptr) return usage("--port needs a value");
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v, v + std::strlen(v), port);
      // All three tests are needed: "" fails with an error code, "80x" stops before the
      // terminating zero, and 70000 parses as an unsigned but is no port.
      if (ec != std::errc() || *end != '\0' || port > 65535) return usage("bad port");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--record") {
      const char* v = value();
      if (v == nullptr) return usage("--record needs a file");
      record_path = v;
    } else if (arg == "--script") {
      const char* v = value();
      if (v == nullptr) return usage("--script needs a file");
      std::ifstream in(v, std::ios::binary);
      if (!in) return usage(("cannot read " + std::string(v)).c_str());
      std::stringstream text;
      text << in.rdbuf();
      // Parsed while the arguments are read, so a faulty script is reported as a usage error and
      // not after startup.
      auto parsed = worker_sim::parse_script(text.str());
      if (!parsed) return usage(parsed.error().c_str());
      script = std::move(*parsed);
    } else if (arg == "--tls") {
      const char* v = value();
      if (v == nullptr) return usage("--tls needs a directory");
      tls_dir = v;
    } else if (arg == "--echo") {
      options.mode = worker_sim::Mode::Echo;
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }

  // Recording costs per message: only when asked for.
  options.record = record_path.has_value();

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so blocking here also covers those
  // started later; a thread with the signals unblocked could take SIGINT and end the process
  // before the record is written.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    std::optional<worker_sim::TestCa> ca;
    std::string ca_file;
    if (tls_dir) {
      ca.emplace("worker_sim test CA");
      ca_file = *tls_dir + "/ca.pem";
      ca->write_cert(ca_file);
      // The certificate covers both the name localhost and the loopback addresses, so a client
      // that trusts ca.pem can connect by either. It must be in options before the simulator is
      // built from them.
      options.tls = ca->issue("localhost", {"localhost"}, {"127.0.0.1", "::1"});
    }
    worker_sim::WorkerSim sim(options);
    // Faults are installed before the ports are announced, so a client that waits for the
    // LISTENING line meets them from its first connection.
    if (script) {
      sim.set_handshake_faults(script->handshake);
      sim.set_session_script(script->session);
      sim.set_transport_faults(script->faults);
    }
    if (tls_dir) std::cout << "LISTENING_TLS " << sim.tls_port() << " " << ca_file << "\n";
    // This line comes last because it means ready, and endl flushes it together with the TLS line;
    // a parent reading through a pipe would otherwise wait on buffered text.
    std::cout << "LISTENING " << sim.port() << std::endl;
    int sig = 0;
    // The main thread sleeps here until one of the two blocked signals is pending.
    sigwait(&signals, &sig);
    if (record_path) {
      std::ofstream out(*record_path, std::ios::trunc);
      // The snapshot is taken while sim is still in scope, ahead of its destructor, so what
      // happens during teardown isn't recorded.
      out << boost::json::serialize(to_json(sim.snapshot())) << "\n";
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
