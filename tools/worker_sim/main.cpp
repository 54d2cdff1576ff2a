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
#include <string>

#include "worker_sim/worker_sim.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "worker_sim: %s\nusage: worker_sim --port P [--script FILE] [--record FILE] "
               "[--tls DIR] [--echo]\n",
               why);
  return 2;
}

boost::json::array pairs(const worker_sim::HeaderList& list) {
  boost::json::array out;
  for (const auto& [k, v] : list) out.push_back(boost::json::array{k.c_str(), v.c_str()});
  return out;
}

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
    o["subprotocol"] = h.subprotocol ? boost::json::value(*h.subprotocol) : nullptr;
    o["status"] = h.status;
    handshakes.push_back(std::move(o));
  }
  boost::json::object out;
  out["handshakes"] = std::move(handshakes);
  out["pings"] = rec.pings.size();
  out["tls_failures"] = rec.tls_failures;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  worker_sim::Options options;
  std::optional<std::string> record_path, tls_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* v = value();
      if (v == nullptr) return usage("--port needs a value");
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v, v + std::strlen(v), port);
      if (ec != std::errc() || *end != '\0' || port > 65535) return usage("bad port");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--record") {
      const char* v = value();
      if (v == nullptr) return usage("--record needs a file");
      record_path = v;
    } else if (arg == "--script") {
      const char* v = value();
      if (v == nullptr) return usage("--script needs a file");
      return usage("--script is not supported yet");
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

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    std::optional<worker_sim::TestCa> ca;
    std::string ca_file;
    if (tls_dir) {
      ca.emplace("worker_sim test CA");
      ca_file = *tls_dir + "/ca.pem";
      ca->write_cert(ca_file);
      options.tls = ca->issue("localhost", {"localhost"}, {"127.0.0.1", "::1"});
    }
    worker_sim::WorkerSim sim(options);
    if (tls_dir) std::cout << "LISTENING_TLS " << sim.tls_port() << " " << ca_file << "\n";
    std::cout << "LISTENING " << sim.port() << std::endl;
    int sig = 0;
    sigwait(&signals, &sig);
    if (record_path) {
      std::ofstream out(*record_path, std::ios::trunc);
      out << boost::json::serialize(to_json(sim.snapshot())) << "\n";
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
