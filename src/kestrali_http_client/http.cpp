#include "kestrali_http_client/http.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared_tracing/event.hpp"
#include "shared_tracing/propagation.hpp"

namespace kestrali_http_client {

namespace {
constexpr std::string_view kTarget = "kestrali_http_client::http";

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long to_millis(const config::SecondsDuration& d) {
  // curl takes milliseconds and reads 0 as "no limit": round up, at least 1 ms.
  const std::uint64_t max_secs = static_cast<std::uint64_t>(LONG_MAX / 1000 - 1);
  if (d.secs >= max_secs) return LONG_MAX;
  const std::uint64_t ms = d.secs * 1000 + (d.nanos + 999'999) / 1'000'000;
  return static_cast<long>(std::max<std::uint64_t>(ms, 1));
}

// Visible ASCII, space, tab and bytes >= 0x80 may stand in a header value.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

struct HttpClient::Settings {
  std::optional<tls::TlsConfig> tls;
  long connect_timeout_ms = 0;
  long timeout_ms = 0;
  std::string user_agent;
  bool follow_redirects = true;
  long max_redirects = 10;
};

// One request in flight: its easy handle, the data it needs alive, and its completion.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Request request;
  std::shared_ptr<ResponseSink> sink;
  Response response;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow_redirects = true;
  long current_status = 0;
  bool location_seen = false;
  bool sink_refused = false;
  std::mutex mu;  // guards `complete` and `done`
  std::function<void(Response)> complete;
  bool done = false;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  // Hands the outcome to the awaiting side (posted while the lock is held, so a context that is
  // shutting down sees either no post or a finished one).
  void finish(Response r) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    if (complete) complete(std::move(r));
    complete = nullptr;
  }

  // The awaiting side's context is going away: its completion is destroyed here, never posted.
  void abandon() {
    std::function<void(Response)> dropped;
    {
      std::lock_guard lock(mu);
      done = true;
      dropped = std::move(complete);
      complete = nullptr;
    }
  }
};

// The transfers awaited from one execution context. When that context shuts down (its runtime
// is being destroyed) their completions are dropped instead of being posted into it later.
class PendingTransfers final : public asio::execution_context::service {
 public:
  using key_type = PendingTransfers;
  static inline asio::execution_context::id id;

  explicit PendingTransfers(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mu_);
    std::erase_if(transfers_, [](const std::weak_ptr<Transfer>& w) { return w.expired(); });
    transfers_.push_back(t);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Transfer>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(transfers_);
    }
    for (auto& w : all)
      if (auto t = w.lock()) t->abandon();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Transfer>> transfers_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine() : multi_(curl_multi_init()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      t->finish(cancelled_response());
    }
    for (auto& t : to_add_) t->finish(cancelled_response());
    curl_multi_cleanup(multi_);
  }

  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      to_add_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      to_cancel_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  static Response cancelled_response() {
    Response r;
    r.error = HttpError{HttpError::Kind::cancelled, "request cancelled"};
    return r;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "kestrali-http");
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds, cancels;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        adds.swap(to_add_);
        cancels.swap(to_cancel_);
      }
      for (auto& t : adds) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          Response r;
          r.error = HttpError{HttpError::Kind::request, "unable to start the request"};
          t->finish(std::move(r));
          continue;
        }
        active_.emplace(t->easy, std::move(t));
      }
      for (auto& t : cancels) {
        auto it = active_.find(t->easy);
        if (it == active_.end()) {
          t->finish(cancelled_response());
          continue;
        }
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(it);
        t->finish(cancelled_response());
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = active_.find(easy);
        curl_multi_remove_handle(multi_, easy);
        if (it == active_.end()) continue;
        auto t = std::move(it->second);
        active_.erase(it);
        complete(*t, code);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  static void complete(Transfer& t, CURLcode code) {
    Response r = std::move(t.response);
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    r.status = status;
    if (code != CURLE_OK) {
      const char* text = t.errbuf[0] ? t.errbuf : curl_easy_strerror(code);
      HttpError e;
      e.description = fmt_error(code, text, r.headers_received);
      switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
          e.kind = HttpError::Kind::timeout;
          break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
          e.kind = HttpError::Kind::connect;
          break;
        case CURLE_TOO_MANY_REDIRECTS:
          e.kind = HttpError::Kind::redirect;
          break;
        case CURLE_WRITE_ERROR:
          e.kind = t.sink_refused ? HttpError::Kind::decode : HttpError::Kind::body;
          break;
        default:
          e.kind = r.headers_received ? HttpError::Kind::body : HttpError::Kind::request;
      }
      r.error = std::move(e);
      shared_tracing::event(shared_tracing::Level::debug, kTarget, "HTTP request failed",
                            {shared_tracing::display("error", r.error->description)});
    } else {
      r.headers_received = true;
      shared_tracing::event(shared_tracing::Level::debug, kTarget, "HTTP response",
                            {{"status", static_cast<std::int64_t>(status)}});
    }
    t.finish(std::move(r));
  }

  static std::string fmt_error(CURLcode code, const char* text, bool reading_body) {
    std::string out = reading_body ? "error reading response body: " : "error sending request: ";
    out += text;
    if (std::strcmp(text, curl_easy_strerror(code)) != 0) {
      out += " (";
      out += curl_easy_strerror(code);
      out += ")";
    }
    return out;
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::shared_ptr<Transfer>> to_add_;
  std::vector<std::shared_ptr<Transfer>> to_cancel_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // I/O thread only
};

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    t.response.headers_received = false;
    t.location_seen = false;
    const std::size_t sp = line.find(' ');
    t.current_status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    const long s = t.current_status;
    const bool interim = s >= 100 && s < 200;
    const bool followed = t.follow_redirects && t.location_seen &&
                          (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    if (!interim && !followed) t.response.headers_received = true;
  } else if (line.size() > 9) {
    std::string name(line.substr(0, 9));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == "location:") t.location_seen = true;
  }
  return len;
}

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t.sink) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (!t.sink->on_data(status, data, len)) {
      t.sink_refused = true;
      return 0;
    }
    return len;
  }
  t.response.body.append(data, len);
  return len;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* store = static_cast<X509_STORE*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

template <class Token>
auto async_run(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [](auto handler, std::shared_ptr<Engine> e, std::shared_ptr<Transfer> tr) {
        using H = std::decay_t<decltype(handler)>;
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<std::optional<H>>(std::move(handler));
        asio::use_service<PendingTransfers>(asio::query(ex, asio::execution::context)).add(tr);
        tr->complete = [held, ex](Response r) {
          asio::post(ex, [held, r = std::move(r)]() mutable {
            H h = std::move(**held);
            held->reset();
            std::move(h)(std::move(r));
          });
        };
        if (slot.is_connected()) {
          slot.assign([we = std::weak_ptr<Engine>(e),
                       wt = std::weak_ptr<Transfer>(tr)](asio::cancellation_type) {
            auto ee = we.lock();
            auto tt = wt.lock();
            if (ee && tt) ee->cancel(tt);
          });
        }
        e->submit(std::move(tr));
      },
      token, std::move(engine), std::move(t));
}

asio::awaitable<Response> run_request(std::shared_ptr<Engine> engine,
                                      std::shared_ptr<Transfer> transfer) {
  co_return co_await async_run(std::move(engine), std::move(transfer), asio::use_awaitable);
}

}  // namespace

asio::awaitable<Response> HttpClient::execute(Request request,
                                              std::shared_ptr<ResponseSink> sink) const {
  namespace prop = shared_tracing::propagation;
  prop::HeaderMap trace;
  prop::inject_current(trace);
  for (const auto& [k, v] : trace.entries()) request.headers.emplace_back(k, v);

  // The span of this request; its path only, since a query may carry signed tokens.
  std::string_view shown = request.url;
  shown = shown.substr(0, shown.find('?'));
  shared_tracing::event(
      shared_tracing::Level::debug, kTarget, "HTTP request",
      {shared_tracing::display("method", request.method), shared_tracing::display("url", shown)});

  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->sink = std::move(sink);
  t->easy = curl_easy_init();
  const Settings& s = *settings_;
  t->follow_redirects = s.follow_redirects;
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.empty() ? nullptr : s.user_agent.c_str());
  if (s.connect_timeout_ms) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
  if (s.timeout_ms) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, s.timeout_ms);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, s.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, s.max_redirects);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (s.tls) {
    switch (s.tls->verification) {
      case tls::Verification::none:
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        break;
      case tls::Verification::ignore_hostname:
      case tls::Verification::standard:
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST,
                         s.tls->verification == tls::Verification::standard ? 2L : 0L);
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, s.tls->roots.get());
        break;
    }
  }
  const std::string& m = t->request.method;
  if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (t->request.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body->data());
  } else if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  for (const auto& [k, v] : t->request.headers) {
    t->headers = curl_slist_append(t->headers, (k + ": " + v).c_str());
  }
  // Large bodies would otherwise wait for "100 Continue".
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return run_request(engine_, std::move(t));
}

const std::string& HttpClient::user_agent() const {
  return settings_->user_agent;
}

wire::Result<HttpClient, error::Error> ClientBuilder::build() const {
  global_init_once();
  if (user_agent && !valid_header_value(*user_agent)) {
    return wire::unexpected(
        error::Error{error::Error::ClientBuild{"builder error: invalid user agent header value"}});
  }
  auto settings = std::make_shared<HttpClient::Settings>();
  settings->tls = tls;
  if (connect_timeout) settings->connect_timeout_ms = to_millis(*connect_timeout);
  if (timeout) settings->timeout_ms = to_millis(*timeout);
  if (user_agent) settings->user_agent = *user_agent;
  settings->follow_redirects = follow_redirects;
  settings->max_redirects = static_cast<long>(
      std::min<std::uint64_t>(max_redirects, static_cast<std::uint64_t>(LONG_MAX)));
  HttpClient client;
  client.settings_ = std::move(settings);
  client.engine_ = std::make_shared<Engine>();
  return client;
}

namespace http {

wire::Result<HttpClient, error::Error> build_client(const config::HttpClientConfig& config) {
  auto builder = config.apply(ClientBuilder{});
  if (!builder) return wire::unexpected(std::move(builder).error());
  return builder->build();
}

}  // namespace http

}  // namespace kestrali_http_client
