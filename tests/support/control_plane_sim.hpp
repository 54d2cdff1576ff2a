// Starts tools/control_plane_sim as a child process (python3) on loopback, reads its ports and
// talks to its control port. While it runs, the proxy variables are cleared so that clients
// reach it directly. Tests only; one simulator per fixture, not thread-safe.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/scoped_env.hpp"

namespace corvane_testing {

// Launches the simulator script and turns the single line it prints into a port table, which the
// port getters, URLs and control requests then read. The constructor returns only after that line
// has been parsed, so a constructed object already knows its ports. Tests load data and scripted
// answers through the control port, run their client, then read the recorded requests and
// violations back from the log. The child's stdin pipe sets its lifetime: closing it asks for an
// exit, and SIGKILL follows after about two seconds.
struct ControlPlaneSimOptions {
  bool tls = false;  // also open the HTTPS listeners (certificates made with openssl)
  std::string api_key = "test-key";
};

class ControlPlaneSim {
 public:
  using Options = ControlPlaneSimOptions;

  ControlPlaneSim() : ControlPlaneSim(Options{}) {}
  explicit ControlPlaneSim(Options options) {
    namespace fs = std::filesystem;
    // Comes before fork so that the child inherits the cleared environment too.
    env_.without_proxies();
    const fs::path root = fs::path(CORVANE_TEST_DATA_DIR).parent_path().parent_path();
    const std::string script = (root / "tools/control_plane_sim/control_plane_sim.py").string();
    const std::string golden = (root / "tests/data/kestrali_client").string();
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/cpsim-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Debian's interpreter where there is one: the HTTP/2 listener needs its python3-h2.
    const std::string python =
        ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, script,      "--golden-dir",
                                     golden, "--api-key", options.api_key};
    if (options.tls) {
      args.push_back("--tls-dir");
      args.push_back(dir_ + "/tls");
    }
    // `in` feeds the child's stdin and `out` carries its stdout back; each process closes the ends
    // it does not use.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // These pointers borrow from args, which must stay unchanged until exec replaces the
      // process.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(python.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[1024] = {};
    // Blocks until the simulator prints its line. If exec fails, the child exits with 127 and the
    // pipe reaches its end, so fgets returns null; that works only because the parent has closed
    // its own write end.
    if (!f || !std::fgets(line, sizeof line, f))
      throw std::runtime_error("simulator did not start");
    std::fclose(f);
    parse(line);
  }

  ~ControlPlaneSim() {
    ::close(stdin_);  // the simulator exits when its input ends
    int status = 0;
    // 200 polls of 10 ms give the child about two seconds to leave by itself.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped, so the kill below cannot hit a process that has since been
        // given the same id.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  int alt_port() const { return ports_.at("alt"); }
  // The name is given without its prefix: "x" looks up "tls_x". A listener that was not announced
  // throws std::out_of_range.
  int tls_port(const std::string& name) const { return ports_.at("tls_" + name); }
  int port_of(const std::string& listener) const { return ports_.at(listener); }
  // Until the main listener accepts connections again (after a behaviour took it down).
  void wait_listening() const {
    // Gives up after 1000 tries 10 ms apart, roughly ten seconds.
    for (int i = 0; i < 1000; ++i) {
      // A fresh socket for each try, since the state of one whose connect failed is unspecified.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the simulator's listener did not come back");
  }
  const std::string& ca_path() const { return ca_; }
  const std::string& dir() const { return dir_; }
  std::string base(int port = 0) const {
    return "http://127.0.0.1:" + std::to_string(port ? port : port_) + "/api/";
  }

  // A POST to the control port over a plain socket: the test must not depend on the client it
  // tests.
  boost::json::value control(std::string_view path, const boost::json::value& body = {}) {
    // The default null body is sent as an empty object, so the simulator gets valid JSON either
    // way.
    const std::string payload =
        boost::json::serialize(body.is_null() ? boost::json::object() : body);
    const std::string request = "POST " + std::string(path) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" +
                                payload;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(ports_.at("control")));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    for (std::size_t sent = 0; ok && sent < request.size();) {
      // send may take only part of the request, hence the offset. MSG_NOSIGNAL makes a closed peer
      // an error here instead of a SIGPIPE that ends the test.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) sent += static_cast<std::size_t>(n);
    }
    // To the end of the body its Content-Length announces, or to the close.
    std::size_t want = std::string::npos;
    while (ok) {
      const auto head_end = response.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        std::string head = response.substr(0, head_end);
        // Header names are case-insensitive; lowering a copy leaves the response itself untouched.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto cl = head.find("content-length:");
        // With the head ending at offset 80 and a length of 20, want is 80 + 4 + 20 = 104; the 4
        // is the blank line's separator.
        if (cl != std::string::npos) want = head_end + 4 + std::stoul(head.substr(cl + 15));
      }
      // Tested before recv, which could otherwise block on a connection the server keeps open.
      if (want != std::string::npos && response.size() >= want) break;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      response.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    const auto head_end = response.find("\r\n\r\n");
    // The status code is not examined: an error answer with a JSON body is returned like any
    // other.
    if (!ok || head_end == std::string::npos || response.compare(0, 5, "HTTP/") != 0)
      throw std::runtime_error("simulator control request failed");
    return boost::json::parse(response.substr(head_end + 4));
  }

  void seed(const boost::json::value& v) { control("/__sim/seed", v); }
  void script(const boost::json::value& v) { control("/__sim/script", v); }
  // The answers to the next requests of one route, in order.
  void script(std::string_view route, boost::json::array answers) {
    // Builds {route: [answers]}, the form the other overload posts.
    boost::json::object o;
    o[route] = std::move(answers);
    script(o);
  }
  boost::json::object log() { return control("/__sim/log").as_object(); }
  // Fetches a new log on every call, so this and violations() are separate snapshots.
  boost::json::array requests() { return log()["requests"].as_array(); }
  boost::json::array violations() { return log()["violations"].as_array(); }

 private:
  // "LISTENING 8080 alt=8081 ca=/tmp/x" sets port_ to 8080, ports_["alt"] to 8081 and ca_ to
  // "/tmp/x". Values end at a space, so none may contain one.
  void parse(std::string_view line) {
    // LISTENING <port> key=value...
    std::size_t pos = line.find(' ');
    if (line.substr(0, pos) != "LISTENING") throw std::runtime_error("unexpected simulator output");
    port_ = std::stoi(std::string(line.substr(pos + 1)));
    while ((pos = line.find(' ', pos + 1)) != std::string_view::npos) {
      std::string_view tok = line.substr(pos + 1);
      // fgets keeps the newline, so the last token has to be cut there as well.
      tok = tok.substr(0, tok.find_first_of(" \n"));
      const auto eq = tok.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(tok.substr(0, eq)), value(tok.substr(eq + 1));
      if (key == "ca") {
        ca_ = value;
      } else {
        // Any key other than "ca" must carry a number, or stoi throws and construction fails.
        ports_[key] = std::stoi(value);
      }
    }
  }

  ScopedEnv env_;  // restored after the simulator has stopped
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::map<std::string, int> ports_;
  std::string ca_;
  std::string dir_;
};

}  // namespace corvane_testing
