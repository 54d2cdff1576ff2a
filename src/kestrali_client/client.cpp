/*
 * Carries out the GraphQL queries, chunked uploads and downloads of KestraliClient over one HTTP
 * client. An operation settles its address first, builds a fresh request for each attempt and
 * passes the Response to a function such as graphql_answer or part_answer, which turns it into a
 * value or a KestraliError. The retry helpers run these attempts, except for the abort calls,
 * which are sent once. Blocking calls return an empty optional when perform was interrupted. The
 * coroutines send_graphql and run_abort take client, body and trace context by value, so they need
 * nothing of the caller's while suspended.
 */
#include "kestrali_client/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "kestrali_client/url_text.hpp"
#include "kestrali_http_client/config.hpp"
#include "wire/url_text.hpp"

// GCC 12 pairs the inlined aligned_alloc of Asio's coroutine frames with their sized delete and
// warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrali_client {
namespace {

using kestrali_http_client::Request;
using kestrali_http_client::Response;
using shared_tracing::propagation::ContextGuard;

bool success(long status) {
  return status >= 200 && status <= 299;
}

// Follows the RFC 3986 rules, under which the last path segment of the base is replaced: "graphql"
// against a base path of "/api/" gives "/api/graphql", but against "/api" it gives "/graphql". An
// absolute reference replaces the base altogether.
wire::Result<boost::urls::url, std::string> resolve(const boost::urls::url& base,
                                                    std::string_view reference) {
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) return wire::unexpected(ref.error().message());
  boost::urls::url dest;
  auto rv = boost::urls::resolve(base, *ref, dest);
  if (!rv) return wire::unexpected(rv.error().message());
  return dest;
}

kestrali_http_client::Request make_request(std::string method, const boost::urls::url& url,
                                           const std::string& api_key) {
  Request r;
  r.method = std::move(method);
  r.url = std::string(url.buffer());
  r.headers.emplace_back("Authorization", "Bearer " + api_key);
  return r;
}

// Sends with the captured trace context current, so the middleware injects it.
asio::awaitable<Response> send(const kestrali_http_client::HttpClient& client, Request request,
                               const Context& context) {
  // The guard covers the call to execute and ends before the co_await, so it is not held across a
  // suspension. This relies on execute reading the current context when it is called, not when its
  // result is awaited.
  auto pending = [&] {
    ContextGuard guard(context);
    return client.execute(std::move(request));
  }();
  co_return co_await std::move(pending);
}

// Needs r.error to be set and moves it out, so it may be called once per response. The kind tells
// how far the exchange got: Http once headers had arrived, HttpMiddleware before that.
KestraliError send_failure(Response& r) {
  if (r.headers_received) return KestraliError::Http{std::move(*r.error)};
  return KestraliError::HttpMiddleware{std::move(*r.error)};
}

// A GraphQL attempt's outcome: the 2xx answer's text, or why not.
KResult<std::string> graphql_answer(Response& r) {
  // Checked before the status, so a 2xx answer whose body broke off is a failure and its partial
  // text is not returned.
  if (r.error) return wire::unexpected(send_failure(r));
  std::string text = utf8_lossy(r.body);
  if (!success(r.status)) {
    return wire::unexpected(
        KestraliError(KestraliError::HttpStatus{status_text(r.status), std::move(text)}));
  }
  return text;
}

// The error body of a non-2xx answer: its text, or empty when reading it failed.
std::string error_body(const Response& r) {
  return r.error ? std::string() : utf8_lossy(r.body);
}

// "No such file or directory (os error 2)".
std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Writes a 2xx body to a new file beside the destination as it arrives and renames it over the
// destination when complete; keeps a non-2xx body as text. The new file is removed unless it
// was renamed, so a failed attempt leaves the destination as it was and nothing beside it.
class DownloadSink final : public kestrali_http_client::ResponseSink {
 public:
  explicit DownloadSink(std::filesystem::path path) : path_(std::move(path)) {}
  // Covers a sink dropped without discard. After discard or a successful finish both tests fail,
  // so no descriptor is closed twice and no name is removed twice.
  ~DownloadSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  // Returns false when the new file cannot be made or written, with the cause left in io_error_.
  // The file is opened at the first non-empty 2xx chunk, so an error answer creates none.
  bool on_data(long status, const char* data, std::size_t size) override {
    if (!success(status)) {
      error_body_.append(data, size);
      return true;
    }
    if (size == 0) return true;
    if (fd_ < 0 && !open()) return false;
    // write may take less than it was given: of 10 bytes it may accept 4, and the next pass then
    // offers the remaining 6 from data + 4. A call interrupted by a signal is repeated unchanged.
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A return of 0 sets no errno, hence the fixed text for that case.
        io_error_ = n < 0 ? os_error(errno) : "failed to write whole buffer";
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Creates the new file in the destination's own directory because rename cannot move a file to
  // another filesystem.
  bool open() {
    // Shared by all sinks in the process and atomic, so two threads opening at the same clock
    // reading still draw different numbers.
    static std::atomic<std::uint64_t> counter{0};
    const std::filesystem::path dir = path_.parent_path();
    const std::string base = "." + path_.filename().string() + ".part-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto stamp =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      // The process id separates processes; the counter, shifted up 20 bits, is mixed into the
      // clock value to separate opens within one. A count of 3, for instance, flips bits 20 and
      // 21.
      const std::string name = base + std::to_string(::getpid()) + "-" +
                               std::to_string(stamp ^ (counter.fetch_add(1) << 20));
      const std::filesystem::path candidate =
          dir.empty() ? std::filesystem::path(name) : dir / name;
      // O_EXCL makes an existing name fail with EEXIST instead of being opened and overwritten.
      // O_CLOEXEC keeps the descriptor out of programs the process starts, and the umask narrows
      // mode 0666 as for an ordinary new file.
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        temp_ = candidate;
        return true;
      }
      // Another name helps only against a clash; an error such as a missing directory would come
      // back for every candidate.
      if (errno != EEXIST) break;
    }
    io_error_ = os_error(errno);
    return false;
  }

  // Completes the download by closing first and renaming second. An empty 2xx body never reached
  // open, so the file is created here and the destination becomes an empty file.
  bool finish() {
    if (fd_ < 0 && !open()) return false;
    // close can report a write error that was held back, so its result decides whether the rename
    // happens. fd_ is reset before that check because the number must not be closed again: another
    // thread may already have been given it.
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      io_error_ = os_error(errno);
      return false;
    }
    // The rename replaces the destination in one step, so a reader finds either the old file or
    // the complete new one. On failure temp_ stays set, which lets discard remove the new file.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      io_error_ = os_error(errno);
      return false;
    }
    temp_.clear();
    return true;
  }

  // Closes and removes the new file now, not whenever the last holder lets go (the HTTP
  // client's thread may still hold the sink for a moment). Only once the transfer has ended.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  const std::string& io_error() const { return io_error_; }
  const std::string& error_body() const { return error_body_; }

 private:
  std::filesystem::path path_;
  // Non-empty exactly while a new file exists that still has to be removed; finish empties it once
  // the rename has succeeded.
  std::filesystem::path temp_;
  int fd_ = -1;
  // Empty as long as no file operation has failed; download_answer relies on that to tell a local
  // failure from a transfer failure.
  std::string io_error_;
  std::string error_body_;
};

}  // namespace

// The GraphQL address is derived while base_url is still intact, since base_url is moved into the
// client further down. Each failing step returns a text that names the step, and no client.
wire::Result<KestraliClient, std::string> KestraliClient::with_retry_policy(
    boost::urls::url base_url, std::string api_key, std::optional<RetryPolicy> retry_policy,
    std::optional<kestrali_http_client::IoDriver> driver) {
  auto graphql = resolve(base_url, "graphql");
  if (!graphql) {
    return wire::unexpected("Failed to append graphql to base URL: " + graphql.error());
  }
  auto config = kestrali_http_client::config::HttpClientConfig::from_env();
  if (!config) {
    return wire::unexpected("Invalid http client configuration: " + config.error().debug());
  }
  // Set after from_env, so it replaces any user agent the configuration came with.
  config->user_agent = std::string(kUserAgent);
  auto http = kestrali_http_client::http::build_client(*config, std::move(driver));
  if (!http) return wire::unexpected("Failed to build HTTP client: " + http.error().debug());
  KestraliClient c;
  c.client_ = std::move(*http);
  c.graphql_url_ = std::move(*graphql);
  c.base_url_ = std::move(base_url);
  c.api_key_ = std::move(api_key);
  c.retry_policy_ = std::move(retry_policy);
  return c;
}

// An Asio coroutine does not start until it is awaited, by which time the caller's objects may be
// gone; its frame therefore owns copies of the client, the text and the context.
asio::awaitable<KResult<std::string>> KestraliClient::send_graphql(KestraliClient self,
                                                                   std::string body_text,
                                                                   Context context) {
  // Shared and constant, so repeated attempts send the same bytes without copying them.
  const auto body = std::make_shared<const std::string>(std::move(body_text));
  // The lambda's references point into this coroutine's frame, which stays alive until the awaited
  // retry has finished.
  co_return co_await retry<std::string>(
      self.retry_policy_, [&]() -> asio::awaitable<KResult<std::string>> {
        Response r = co_await send(self.client_, self.graphql_request(body), context);
        co_return graphql_answer(r);
      });
}

// Two layers of result: the outer optional is empty when the call was interrupted, and otherwise
// holds the answer or a KestraliError. An interruption is thus never reported as an error.
std::optional<KResult<std::string>> KestraliClient::send_graphql_blocking(
    std::string body_text, const kestrali_http_client::Interrupted& interrupted) const {
  const auto body = std::make_shared<const std::string>(std::move(body_text));
  return retry_blocking<std::string>(retry_policy_, interrupted,
                                     [&]() -> std::optional<KResult<std::string>> {
                                       auto r = client_.perform(graphql_request(body), interrupted);
                                       if (!r) return std::nullopt;
                                       return graphql_answer(*r);
                                     });
}

// Attaches the key without the origin test that authorized makes, because graphql_url_ was
// resolved from the base address itself.
Request KestraliClient::graphql_request(std::shared_ptr<const std::string> body) const {
  Request req = make_request("POST", graphql_url_, api_key_);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

asio::awaitable<KResult<get_dataset::ResponseData>> KestraliClient::get_dataset(
    std::string id_or_key, std::string project) const {
  return execute_query<GetDataset>({std::move(id_or_key), std::move(project)});
}

asio::awaitable<KResult<update_job_progress::ResponseData>> KestraliClient::update_job_progress(
    wire::Uuid job_id, JobProgressEventInput event) const {
  return execute_query<UpdateJobProgress>({Id{job_id}, std::move(event)});
}

std::optional<KResult<update_job_progress::ResponseData>>
KestraliClient::update_job_progress_blocking(
    wire::Uuid job_id, JobProgressEventInput event,
    const kestrali_http_client::Interrupted& interrupted) const {
  return execute_query_blocking<UpdateJobProgress>({Id{job_id}, std::move(event)}, interrupted);
}

asio::awaitable<KResult<get_grader::ResponseData>> KestraliClient::get_grader(
    std::string id, std::string project) const {
  return execute_query<GetGrader>({std::move(id), std::move(project)});
}

// The braces fill the query's variables by position. Project comes first here but second in
// get_dataset and get_grader, and as both values are strings a swapped pair would still compile.
asio::awaitable<KResult<get_recipe::ResponseData>> KestraliClient::get_recipe(
    std::string project, std::string id_or_key) const {
  return execute_query<GetRecipe>({std::move(project), std::move(id_or_key)});
}

asio::awaitable<KResult<get_artifact::ResponseData>> KestraliClient::get_artifact(
    std::string project, wire::Uuid id) const {
  return execute_query<GetArtifact>({std::move(project), Id{id}});
}

// Adds the Authorization header only for an address of the same origin as the base. A download
// address on another host gets a plain request, so the API key does not leave with it.
kestrali_http_client::Request KestraliClient::authorized(std::string method,
                                                         const boost::urls::url& url) const {
  if (same_origin(url, base_url_)) return make_request(std::move(method), url, api_key_);
  Request r;
  r.method = std::move(method);
  r.url = std::string(url.buffer());
  return r;
}

namespace {

wire::Result<boost::urls::url, std::string> part_url(const boost::urls::url& base,
                                                     const std::string& session_id,
                                                     std::uint64_t part_number) {
  auto url = resolve(base, "v1/upload/part");
  if (url) {
    // Pairs in order, form-encoded, after whatever query the address has.
    std::string query(url->encoded_query());
    if (!query.empty()) query.push_back('&');
    query += "session_id=" + wire::form_encode(session_id) +
             "&part_number=" + std::to_string(part_number);
    // The text is already encoded and is stored as it stands; set_query would encode its percent
    // signs a second time. Session "s1" and part 3 give "session_id=s1&part_number=3".
    url->set_encoded_query(query);
  }
  return url;
}

// What one attempt's answer means for each request: the value, or the failure.
KResult<std::string> init_answer(Response& r) {
  // Without headers there is no status to judge, so this comes first. A non-2xx status is then
  // reported even if its body could not be read, and a body failure counts by itself only after a
  // 2xx, where the session id is needed.
  if (r.error && !r.headers_received) return wire::unexpected(send_failure(r));
  if (!success(r.status)) {
    return wire::unexpected(
        KestraliError(KestraliError::ChunkedUploadInit{status_text(r.status), error_body(r)}));
  }
  if (r.error) return wire::unexpected(send_failure(r));
  auto decoded = wire::read_json<rest_types::InitChunkedUploadResponse>(r.body);
  if (!decoded) {
    return wire::unexpected(KestraliError(
        KestraliError::Http{{kestrali_http_client::HttpError::Kind::decode,
                             "error decoding response body: " + decoded.error().text()}}));
  }
  return std::move(decoded->session_id);
}

// A 2xx status settles the part even when reading the body failed afterwards, as nothing in that
// body is used.
KResult<wire::Unit> part_answer(Response& r, std::uint64_t part_number) {
  if (r.error && !r.headers_received) return wire::unexpected(send_failure(r));
  if (success(r.status)) return wire::Unit{};
  return wire::unexpected(KestraliError(
      KestraliError::ChunkedUploadPart{status_text(r.status), error_body(r), part_number}));
}

// Once headers have arrived the abort counts as done whatever the status, so even a 404 gives
// success; the one failure is an exchange that ended before any headers.
KResult<wire::Unit> abort_answer(Response& r) {
  if (r.error && !r.headers_received) return wire::unexpected(send_failure(r));
  return wire::Unit{};
}

// The file is renamed into place only here, after a complete 2xx answer; any other outcome
// removes it.
KResult<wire::Unit> download_answer(Response& r, DownloadSink& sink) {
  // Its destructor runs on every return below. After a successful finish the sink holds neither
  // descriptor nor name, so nothing is removed then.
  struct Discard {
    DownloadSink& sink;
    ~Discard() { sink.discard(); }
  } discard{sink};
  // Comes before the transfer's own error, so that a full disk is reported as Io with the system's
  // text even when the transfer failed as well.
  if (!sink.io_error().empty())
    return wire::unexpected(KestraliError(KestraliError::Io{sink.io_error()}));
  if (r.error && !r.headers_received) return wire::unexpected(send_failure(r));
  if (!success(r.status)) {
    // The error text is taken from the sink, which received the body as it arrived.
    std::string body = r.error ? std::string() : utf8_lossy(sink.error_body());
    return wire::unexpected(
        KestraliError(KestraliError::HttpStatus{status_text(r.status), std::move(body)}));
  }
  if (r.error) return wire::unexpected(send_failure(r));
  // Reached only for a 2xx answer without a transfer error; finishing earlier could put a
  // truncated file over the destination.
  if (!sink.finish()) return wire::unexpected(KestraliError(KestraliError::Io{sink.io_error()}));
  return wire::Unit{};
}

// Wraps the failure in a filled optional, because an empty one would tell the caller that the call
// was interrupted. T appears only in the return type, so callers have to name it.
template <class T>
std::optional<KResult<T>> url_failure(const std::string& why) {
  return KResult<T>(wire::unexpected(KestraliError(KestraliError::UrlParse{why})));
}

}  // namespace

Request KestraliClient::upload_request(std::string method, const boost::urls::url& url,
                                       std::string_view content_type) const {
  Request req = authorized(std::move(method), url);
  req.headers.emplace_back("Content-Type", std::string(content_type));
  return req;
}

std::optional<KResult<std::string>> KestraliClient::init_chunked_upload_blocking(
    std::string content_type, std::optional<wire::Json> metadata, std::uint64_t total_parts_count,
    const kestrali_http_client::Interrupted& interrupted) const {
  // Resolved once, outside the retry: a malformed address would fail the same way on each attempt.
  const auto url = resolve(base_url_, "v1/upload/init");
  if (!url) return url_failure<std::string>(url.error());
  rest_types::InitChunkedUploadRequest request{std::move(content_type), std::move(metadata),
                                               total_parts_count};
  const auto body = std::make_shared<const std::string>(wire::to_json(request));
  return retry_blocking<std::string>(
      retry_policy_, interrupted, [&]() -> std::optional<KResult<std::string>> {
        // perform takes the request by move, so each attempt builds its own and shares just the
        // body text.
        Request req = upload_request("POST", *url, "application/json");
        req.body = body;
        auto r = client_.perform(std::move(req), interrupted);
        if (!r) return std::nullopt;
        return init_answer(*r);
      });
}

std::optional<KResult<wire::Unit>> KestraliClient::upload_part_blocking(
    const std::string& session_id, std::uint64_t part_number,
    std::shared_ptr<const std::string> data,
    const kestrali_http_client::Interrupted& interrupted) const {
  // Null data is treated as an empty part, so the request still carries a body object.
  if (!data) data = std::make_shared<const std::string>();
  return send_part_blocking(
      session_id, part_number, [&](Request& req) { req.body = data; }, interrupted);
}

std::optional<KResult<wire::Unit>> KestraliClient::upload_part_blocking(
    const std::string& session_id, std::uint64_t part_number,
    std::shared_ptr<kestrali_http_client::BodySource> source,
    const kestrali_http_client::Interrupted& interrupted) const {
  // The same source object is attached on each attempt, so a repeated attempt needs it to yield
  // the part from its beginning.
  return send_part_blocking(
      session_id, part_number, [&](Request& req) { req.source = source; }, interrupted);
}

// Common path of both upload_part_blocking overloads, which differ only in what attach puts into
// the request. attach runs once per attempt and so must copy its pointer, not move it away.
std::optional<KResult<wire::Unit>> KestraliClient::send_part_blocking(
    const std::string& session_id, std::uint64_t part_number,
    const std::function<void(Request&)>& attach,
    const kestrali_http_client::Interrupted& interrupted) const {
  const auto url = part_url(base_url_, session_id, part_number);
  if (!url) return url_failure<wire::Unit>(url.error());
  return retry_blocking<wire::Unit>(
      retry_policy_, interrupted, [&]() -> std::optional<KResult<wire::Unit>> {
        Request req = upload_request("POST", *url, "application/octet-stream");
        attach(req);
        auto r = client_.perform(std::move(req), interrupted);
        if (!r) return std::nullopt;
        return part_answer(*r, part_number);
      });
}

// Sent once, outside the retry policy; a failed abort goes straight back to the caller.
std::optional<KResult<wire::Unit>> KestraliClient::abort_chunked_upload_blocking(
    std::string session_id, const kestrali_http_client::Interrupted& interrupted) const {
  const auto url = resolve(base_url_, "v1/upload/abort");
  if (!url) return url_failure<wire::Unit>(url.error());
  rest_types::AbortChunkedUploadRequest request{std::move(session_id)};
  Request req = upload_request("DELETE", *url, "application/json");
  req.body = std::make_shared<const std::string>(wire::to_json(request));
  auto r = client_.perform(std::move(req), interrupted);
  if (!r) return std::nullopt;
  return abort_answer(*r);
}

// An ordinary function, not a coroutine: address, body and current trace context are fixed at the
// call, and run_abort gets a copy of the client. The result may therefore be awaited after this
// client is gone.
asio::awaitable<KResult<wire::Unit>> KestraliClient::abort_chunked_upload(
    std::string session_id) const {
  rest_types::AbortChunkedUploadRequest request{std::move(session_id)};
  return run_abort(*this, resolve(base_url_, "v1/upload/abort"), wire::to_json(request),
                   Context::current());
}

asio::awaitable<KResult<wire::Unit>> KestraliClient::run_abort(KestraliClient self, UrlResult url,
                                                               std::string body_text,
                                                               Context context) {
  // A bad address travels here as a value, so the caller meets it when awaiting, like any other
  // failure.
  if (!url) co_return wire::unexpected(KestraliError(KestraliError::UrlParse{url.error()}));
  Request req = self.upload_request("DELETE", *url, "application/json");
  req.body = std::make_shared<const std::string>(std::move(body_text));
  Response r = co_await send(self.client_, std::move(req), context);
  co_return abort_answer(r);
}

std::optional<KResult<wire::Unit>> KestraliClient::download_file_to_path_blocking(
    std::string url, const std::filesystem::path& path,
    const kestrali_http_client::Interrupted& interrupted) const {
  const std::string text = browser_url_text(url);
  // An address with an HTTP scheme is parsed as it stands; anything else is taken relative to the
  // base, so "/files/a" is fetched from the base's host.
  UrlResult address = has_http_scheme(text) ? [&]() -> UrlResult {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return wire::unexpected(parsed.error().message());
    return boost::urls::url(*parsed);
  }()
      : resolve(base_url_, text);
  if (!address) return url_failure<wire::Unit>(address.error());
  return retry_blocking<wire::Unit>(
      retry_policy_, interrupted, [&]() -> std::optional<KResult<wire::Unit>> {
        // A new sink per attempt keeps the bytes and error text of a failed attempt out of the
        // next one.
        auto sink = std::make_shared<DownloadSink>(path);
        auto r = client_.perform(authorized("GET", *address), interrupted, sink);
        if (!r) {
          // Abandoned half-way: whatever arrived goes, the destination stays as it was.
          sink->discard();
          return std::nullopt;
        }
        return download_answer(*r, *sink);
      });
}

}  // namespace kestrali_client
