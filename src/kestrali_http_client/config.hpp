// HTTP client settings: time-outs, TLS switches, extra trusted roots, user agent and redirect
// policy, read from built-in defaults overlaid by "KESTRALI_" environment variables ("__"
// nests keys) and range-checked. Plain values; `from_env` reads the environment on each call
// and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrali_http_client/error.hpp"
#include "wire/result.hpp"

namespace kestrali_http_client {
class ClientBuilder;
}

namespace kestrali_http_client::config {

struct RedirectPolicy {
  struct follow {
    std::uint64_t count = 10;
    friend bool operator==(const follow&, const follow&) = default;
  };
  struct none {
    friend bool operator==(const none&, const none&) = default;
  };
  std::variant<follow, none> value{follow{}};
  friend bool operator==(const RedirectPolicy&, const RedirectPolicy&) = default;
};

std::optional<std::string> default_user_agent();

struct HttpClientConfig {
  std::optional<float> connect_timeout_secs = 5.0f;
  std::optional<float> timeout_secs = 60.0f;
  std::optional<bool> accept_invalid_hostnames = false;
  std::optional<bool> accept_invalid_certs = false;
  std::vector<std::string> additional_root_certs;
  std::optional<std::string> user_agent = default_user_agent();
  RedirectPolicy redirect;

  friend bool operator==(const HttpClientConfig&, const HttpClientConfig&) = default;

  // Defaults overlaid by the process environment, validated.
  static wire::Result<HttpClientConfig, error::Error> from_env();
  // The same over an explicit list of variables (name, value).
  static wire::Result<HttpClientConfig, error::Error> from_vars(
      const std::vector<std::pair<std::string, std::string>>& vars);

  // Transfers the settings onto the builder (TLS trust first; its failure is returned as is).
  wire::Result<ClientBuilder, error::Error> apply(ClientBuilder builder) const;
};

// Whole seconds and nanoseconds of a validated time-out, rounded to the nearest nanosecond
// (ties to even); none when the value is not finite or reaches 2^64 seconds.
struct SecondsDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};
std::optional<SecondsDuration> seconds_to_duration(float seconds);

}  // namespace kestrali_http_client::config
