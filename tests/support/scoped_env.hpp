// Sets or unsets environment variables for one test and restores the previous values on exit,
// so environment-dependent tests never leak into one another. Tests only; not thread-safe.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane_testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    apply(name, value);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    apply(name, std::nullopt);
    return *this;
  }
  // Requests to the simulators on loopback go straight there, whatever proxy the machine has.
  ScopedEnv& without_proxies() {
    set("NO_PROXY", "127.0.0.1,127.0.0.2,localhost");
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unset(name);
    return *this;
  }

 private:
  void remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvane_testing
