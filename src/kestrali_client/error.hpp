// The control-plane client's error: fifteen variants with fixed message templates, the test of
// whether a failure is transient (retried) and the short label of the retry warning. Owns its
// payloads; moved between threads, never shared.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kestrali_client/graphql.hpp"
#include "kestrali_http_client/http.hpp"
#include "wire/types.hpp"

namespace kestrali_client {

using kestrali_http_client::HttpError;

// An error raised by a middleware of the chain rather than by the HTTP client.
struct MiddlewareError {
  std::string text;
};

struct KestraliError {
  struct Http {
    HttpError error;
  };
  struct HttpMiddleware {
    std::variant<HttpError, MiddlewareError> error;
  };
  struct Json {
    std::string text;
  };
  struct Io {
    std::string text;
  };
  struct UrlParse {
    std::string text;
  };
  struct FileTooSmall {
    std::uint64_t size = 0;
    std::uint64_t minimum = 0;
  };
  struct FileTooLarge {
    std::uint64_t size = 0;
    std::uint64_t maximum = 0;
  };
  struct GraphQL {
    std::vector<GraphQlError> errors;
  };
  struct NoData {};
  struct JobNotFound {
    wire::Uuid id;
  };
  struct ChunkedUploadInit {
    std::string status;
    std::string body;
  };
  struct ChunkedUploadPart {
    std::string status;
    std::string body;
    std::uint64_t part_number = 0;
  };
  struct CreateDataset {
    std::string text;
  };
  struct HttpStatus {
    std::string status;
    std::string body;
  };
  struct JsonParse {
    std::string error;
    std::string preview;
  };

  std::variant<Http, HttpMiddleware, Json, Io, UrlParse, FileTooSmall, FileTooLarge, GraphQL,
               NoData, JobNotFound, ChunkedUploadInit, ChunkedUploadPart, CreateDataset, HttpStatus,
               JsonParse>
      value;

  template <class V>
  requires(!std::is_same_v<std::decay_t<V>, KestraliError>) KestraliError(V v)
      : value(std::move(v)) {}  // NOLINT: implicit on purpose
  KestraliError(KestraliError&&) = default;
  KestraliError& operator=(KestraliError&&) = default;
  KestraliError(const KestraliError&) = delete;
  KestraliError& operator=(const KestraliError&) = delete;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  // The message (Display).
  std::string to_string() const;
  bool is_retryable() const;
  std::string retryable_summary() const;
};

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

}  // namespace kestrali_client
