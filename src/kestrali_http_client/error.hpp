// The HTTP client library's error: what can go wrong while reading the configuration, building
// the TLS trust and building the client. Only its diagnostic rendering is ever shown (inside the
// control-plane client's construction failure). Plain value.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace kestrali_http_client::error {

// One value that could not be read into its key: the kind of mismatch, the key path and the
// layer (environment variable or default) it came from.
struct ConfigError {
  std::string kind;
  std::string path;
  std::string source;
};

// One failed range check: key, code, exclusive minimum and the rejected value.
struct FieldValidationError {
  std::string key;
  std::string code;
  double exclusive_min = 0.0;
  float value = 0.0f;
};

struct ValidationErrors {
  // Errors of the inner record, filed under "http_client".
  std::vector<FieldValidationError> http_client;
};

struct Error {
  struct CertificateLoad {
    std::string path;
    std::string source;  // the I/O or PEM reader's error
  };
  struct ClientBuild {
    std::string description;
  };
  struct Config {
    ConfigError error;
  };
  struct Validation {
    ValidationErrors errors;
  };
  struct TlsConfig {
    std::string text;
  };
  std::variant<CertificateLoad, ClientBuild, Config, Validation, TlsConfig> value;

  // Variant name followed by its fields in structured debug notation.
  std::string debug() const;
};

}  // namespace kestrali_http_client::error
