// `KestraliClient`: the control-plane API client. Six GraphQL operations, the chunked-upload
// REST requests and authenticated downloads, whose attempts run under the optional retry
// policy: the GraphQL operations as Asio coroutines (the calling thread's trace context is
// captured when one is called, so run it with rt::block_on or co_await it on a runtime) and
// sent from the calling thread; uploads and downloads from the calling thread only. Immutable after
// construction; copies share one HTTP client and connection pool; safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "kestrali_client/error.hpp"
#include "kestrali_client/grader.hpp"
#include "kestrali_client/graphql.hpp"
#include "kestrali_client/job_progress.hpp"
#include "kestrali_client/queries.hpp"
#include "kestrali_client/retry.hpp"
#include "kestrali_http_client/http.hpp"
#include "shared_tracing/propagation.hpp"

namespace kestrali_client {

using shared_tracing::propagation::Context;

inline constexpr std::string_view kUserAgent = "kestrali-client/0.13.1";

using kestrali_http_client::utf8_lossy;

class KestraliClient {
 public:
  // Reads the HTTP configuration from the environment and builds the client; nothing is sent.
  // The error is the whole message ("Failed to build HTTP client: …"). `driver`: the runtime
  // whose threads carry the connection pool's I/O (none: a thread of the client's own).
  static wire::Result<KestraliClient, std::string> with_retry_policy(
      boost::urls::url base_url, std::string api_key, std::optional<RetryPolicy> retry_policy,
      std::optional<kestrali_http_client::IoDriver> driver = std::nullopt);

  KestraliClient clone() const { return *this; }

  const boost::urls::url& graphql_url() const { return graphql_url_; }
  const boost::urls::url& base_url() const { return base_url_; }
  const std::optional<RetryPolicy>& retry_policy() const { return retry_policy_; }
  const kestrali_http_client::HttpClient& http_client() const { return client_; }

  template <class Op>
  asio::awaitable<KResult<typename Op::ResponseData>> execute_query(
      typename Op::Variables variables) const {
    return run_query<Op>(*this, write_body<Op>(variables), Context::current());
  }

  // The operation sent and awaited on the calling thread, retries included (see
  // HttpClient::perform): empty when `interrupted` said to give up.
  template <class Op>
  std::optional<KResult<typename Op::ResponseData>> execute_query_blocking(
      const typename Op::Variables& variables,
      const kestrali_http_client::Interrupted& interrupted) const {
    auto text = send_graphql_blocking(write_body<Op>(variables), interrupted);
    if (!text) return std::nullopt;
    if (!*text)
      return KResult<typename Op::ResponseData>(wire::unexpected(std::move(*text).error()));
    return decode_reply<Op>(**text);
  }

  asio::awaitable<KResult<get_dataset::ResponseData>> get_dataset(std::string id_or_key,
                                                                  std::string project) const;
  asio::awaitable<KResult<update_job_progress::ResponseData>> update_job_progress(
      wire::Uuid job_id, JobProgressEventInput event) const;
  std::optional<KResult<update_job_progress::ResponseData>> update_job_progress_blocking(
      wire::Uuid job_id, JobProgressEventInput event,
      const kestrali_http_client::Interrupted& interrupted) const;
  asio::awaitable<KResult<get_grader::ResponseData>> get_grader(std::string id,
                                                                std::string project) const;
  asio::awaitable<KResult<get_recipe::ResponseData>> get_recipe(std::string project,
                                                                std::string id_or_key) const;
  asio::awaitable<KResult<get_artifact::ResponseData>> get_artifact(std::string project,
                                                                    wire::Uuid id) const;

  // The chunked-upload requests and downloads, sent and awaited on the calling thread (see
  // HttpClient::perform), retries included: empty when `interrupted` said to give up, the
  // request in flight abandoned. These transfers run long, so a thread that waits for them
  // moves them on itself instead of handing them to the pool's runtime.

  // Returns the upload session id.
  std::optional<KResult<std::string>> init_chunked_upload_blocking(
      std::string content_type, std::optional<wire::Json> metadata, std::uint64_t total_parts_count,
      const kestrali_http_client::Interrupted& interrupted) const;
  std::optional<KResult<wire::Unit>> upload_part_blocking(
      const std::string& session_id, std::uint64_t part_number,
      std::shared_ptr<const std::string> data,
      const kestrali_http_client::Interrupted& interrupted) const;
  // The part's bytes read from `source` as they are sent (again from its start on a retry).
  std::optional<KResult<wire::Unit>> upload_part_blocking(
      const std::string& session_id, std::uint64_t part_number,
      std::shared_ptr<kestrali_http_client::BodySource> source,
      const kestrali_http_client::Interrupted& interrupted) const;
  // Never retried; any answer counts as done.
  std::optional<KResult<wire::Unit>> abort_chunked_upload_blocking(
      std::string session_id, const kestrali_http_client::Interrupted& interrupted) const;
  // The same abort as a coroutine, for a caller that does not wait for it.
  asio::awaitable<KResult<wire::Unit>> abort_chunked_upload(std::string session_id) const;
  // Streams a 2xx body into a new file beside `path` (mode 0666 before the umask) and renames
  // it over `path` once complete; a failure or an interruption leaves `path` as it was. `url`:
  // absolute, or relative to the base address; written the way a browser accepts it (spaces,
  // non-ASCII). The bearer token goes only to the base address's own origin.
  std::optional<KResult<wire::Unit>> download_file_to_path_blocking(
      std::string url, const std::filesystem::path& path,
      const kestrali_http_client::Interrupted& interrupted) const;

 private:
  using UrlResult = wire::Result<boost::urls::url, std::string>;
  KestraliClient() = default;

  // The request, with the bearer token when `url` is on the base address's origin.
  kestrali_http_client::Request authorized(std::string method, const boost::urls::url& url) const;
  // One part's POST with its retries; `attach` puts the body on each attempt's request.
  std::optional<KResult<wire::Unit>> send_part_blocking(
      const std::string& session_id, std::uint64_t part_number,
      const std::function<void(kestrali_http_client::Request&)>& attach,
      const kestrali_http_client::Interrupted& interrupted) const;
  kestrali_http_client::Request upload_request(std::string method, const boost::urls::url& url,
                                               std::string_view content_type) const;
  static asio::awaitable<KResult<wire::Unit>> run_abort(KestraliClient self, UrlResult url,
                                                        std::string body, Context context);

// GCC 12 pairs the inlined aligned_alloc of Asio's coroutine frames with their sized delete and
// warns about a mismatch that is not there; the pragma covers the coroutines defined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  template <class Op>
  static asio::awaitable<KResult<typename Op::ResponseData>> run_query(KestraliClient self,
                                                                       std::string body,
                                                                       Context context) {
    auto text = co_await send_graphql(std::move(self), std::move(body), std::move(context));
    if (!text) co_return wire::unexpected(std::move(text).error());
    co_return decode_reply<Op>(*text);
  }
#pragma GCC diagnostic pop

  // The operation's data from a 2xx answer's text, or its errors.
  template <class Op>
  static KResult<typename Op::ResponseData> decode_reply(const std::string& text) {
    auto envelope = read_envelope<Op>(text);
    if (!envelope) {
      return wire::unexpected(
          KestraliError(KestraliError::JsonParse{std::move(envelope).error(), body_preview(text)}));
    }
    if (envelope->data) return std::move(*envelope->data);
    if (envelope->errors)
      return wire::unexpected(KestraliError(KestraliError::GraphQL{std::move(*envelope->errors)}));
    return wire::unexpected(KestraliError(KestraliError::NoData{}));
  }

  // POSTs the body to the GraphQL endpoint under the retry policy; the 2xx answer's text.
  static asio::awaitable<KResult<std::string>> send_graphql(KestraliClient self, std::string body,
                                                            Context context);
  std::optional<KResult<std::string>> send_graphql_blocking(
      std::string body, const kestrali_http_client::Interrupted& interrupted) const;
  kestrali_http_client::Request graphql_request(std::shared_ptr<const std::string> body) const;

  kestrali_http_client::HttpClient client_;
  boost::urls::url graphql_url_;
  boost::urls::url base_url_;
  std::string api_key_;
  std::optional<RetryPolicy> retry_policy_;
};

}  // namespace kestrali_client
