#include "kestrali_http_client/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "rt/runtime.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "curl_global/curl_global.hpp"
#include "shared_tracing/event.hpp"
#include "shared_tracing/propagation.hpp"
#include "wire/url_text.hpp"

namespace kestrali_http_client {

namespace {
constexpr std::string_view kTarget = "kestrali_http_client::http";

// The pooled connection died after the request went out, which the service may have acted on:
// not a failure to connect, so the retry policy does not send it again either.
constexpr const char* kLostOnReusedConnection =
    "error sending request: connection closed before an answer arrived (reused connection)";

long to_millis(const config::SecondsDuration& d) {
  // curl takes milliseconds and reads 0 as "no limit": round up, at least 1 ms.
  const std::uint64_t max_secs = static_cast<std::uint64_t>(LONG_MAX / 1000 - 1);
  if (d.secs >= max_secs) return LONG_MAX;
  const std::uint64_t ms = d.secs * 1000 + (d.nanos + 999'999) / 1'000'000;
  return static_cast<long>(std::max<std::uint64_t>(ms, 1));
}

}  // namespace

void global_init() {
  curl_global::init();
}

// Visible ASCII, space, tab and bytes >= 0x80 may stand in a header value.
const char* header_value_problem(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n') return "a line break (CR or LF)";
    if (c == 0) return "a NUL byte";
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "a control character";
  }
  return nullptr;
}

struct HttpClient::Settings {
  std::optional<tls::TlsConfig> tls;
  long connect_timeout_ms = 0;
  long timeout_ms = 0;
  std::string user_agent;
  bool follow_redirects = true;
  long max_redirects = 10;
};

// An eventfd that tells a thread driving its own requests that one of them completed.
struct WakeFd {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t n = 0;
    if (fd >= 0) (void)!::read(fd, &n, sizeof n);
  }
};

// Easy handles kept for later requests: a reused handle is reset but keeps its allocations, which
// a request would otherwise make anew. Only the handle of a transfer that ended well comes back:
// curl_easy_reset keeps curl's mark of a refused HTTP/2 stream, which would make a later request's
// loss on a new connection look like a refusal.
class EasyPool {
 public:
  ~EasyPool() {
    for (CURL* e : idle_) curl_easy_cleanup(e);
  }
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  // `e` is in no multi handle any more.
  void give_back(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kKeep) {
        idle_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

 private:
  static constexpr std::size_t kKeep = 4;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// The HTTP/2 connections of one pool as curl's texts name them (its connection numbers, never
// reused within a pool): which requests are on each, and the lowest last stream id a GOAWAY on it
// named. Whichever transfer reads a GOAWAY, every request on that connection is judged by it.
class H2Connections {
 public:
  struct Joined {
    long conn = -1;  // -1: none
    std::uint64_t seq = 0;
    bool busy = false;  // another request was on the connection when this one joined
  };
  Joined join(long conn) {
    std::lock_guard lock(mu_);
    State& s = states_[conn];
    Joined j{conn, ++s.joins, s.on > 0};
    ++s.on;
    return j;
  }
  void leave(const Joined& j) {
    std::lock_guard lock(mu_);
    auto it = states_.find(j.conn);
    if (it != states_.end() && --it->second.on == 0) states_.erase(it);
  }
  // No other request was on the connection at any time since `j` joined it.
  bool alone(const Joined& j) {
    std::lock_guard lock(mu_);
    auto it = states_.find(j.conn);
    return !j.busy && it != states_.end() && it->second.joins == j.seq;
  }
  void goaway(long conn, long last_stream_id) {
    std::lock_guard lock(mu_);
    auto it = states_.find(conn);
    if (it != states_.end())
      it->second.goaway_last = std::min(it->second.goaway_last, last_stream_id);
  }
  // Whether a GOAWAY on the connection said that `stream_id` was not processed.
  bool above_goaway(long conn, long stream_id) {
    std::lock_guard lock(mu_);
    auto it = states_.find(conn);
    return it != states_.end() && stream_id > it->second.goaway_last;
  }

 private:
  struct State {
    int on = 0;
    std::uint64_t joins = 0;
    long goaway_last = LONG_MAX;  // none received
  };
  std::mutex mu_;
  std::map<long, State> states_;
};

// The sockets of one pool's connections, from their making to their closing: curl names an idle
// pooled connection's socket to nobody, yet a request about to reuse it needs it (on_prereq).
// Which transfer made each is kept too: a socket made by the transfer itself is not a reused one.
class Sockets {
 public:
  std::uint64_t next_maker() { return ++makers_; }
  void opened(curl_socket_t fd, std::uint64_t maker) {
    std::lock_guard lock(mu_);
    Entry& e = open_[fd];  // a number curl closed and made anew: a new socket
    e = Entry{};
    e.maker = maker;
  }
  void closed(curl_socket_t fd) {
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }
  struct Found {
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::uint64_t maker = 0;
  };
  using Clock = std::chrono::steady_clock;
  // The service said how long it keeps the connection open while idle (Keep-Alive: timeout).
  void keep_alive(curl_socket_t fd, std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(fd); it != open_.end()) {
      it->second.idle_limit = limit;
      it->second.idle_since = Clock::now();
    }
  }
  // An answer on the connection ended now: its idle time starts again.
  void used(curl_socket_t fd) {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(fd); it != open_.end()) it->second.idle_since = Clock::now();
  }
  // Whether the connection has been idle for nearly as long as the service keeps it: a
  // request sent now could meet the service's close on its way. The margin leaves room for the
  // two clocks and the way there.
  bool near_idle_limit(curl_socket_t fd) {
    std::lock_guard lock(mu_);
    auto it = open_.find(fd);
    if (it == open_.end() || it->second.idle_limit.count() < 0) return false;
    const auto limit = it->second.idle_limit;
    const auto margin = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), limit / 4);
    return Clock::now() - it->second.idle_since >= limit - margin;
  }
  // The connected socket from `local_port` to `peer_ip`:`peer_port`; none when it is not known
  // for sure.
  Found find(long local_port, std::string_view peer_ip, long peer_port) {
    std::lock_guard lock(mu_);
    Found by_port, by_address;
    int ports = 0, addresses = 0;
    for (auto& [fd, e] : open_) {
      if (!e.named && !name(fd, e)) continue;  // not connected (yet)
      if (e.local_port != local_port || e.peer_port != peer_port) continue;
      ++ports;
      by_port = {fd, e.maker};
      // A local port may serve several peers at once: their addresses tell them apart.
      if (e.peer_ip == peer_ip) {
        ++addresses;
        by_address = {fd, e.maker};
      }
    }
    if (ports == 1) return by_port;
    return addresses == 1 ? by_address : Found{};
  }

  static int on_open(void* user, curl_socket_t fd, curlsocktype purpose);
  static int on_close(void* user, curl_socket_t fd) {
    static_cast<Sockets*>(user)->closed(fd);
    return ::close(fd);
  }

 private:
  struct Entry {
    std::uint64_t maker = 0;
    std::chrono::milliseconds idle_limit{-1};  // none said
    Clock::time_point idle_since;
    bool named = false;
    long local_port = 0;
    long peer_port = 0;
    std::string peer_ip;
  };
  static bool name(curl_socket_t fd, Entry& e) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
      return false;
    char ip[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      const auto& l = reinterpret_cast<const sockaddr_in&>(local);
      const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
      ::inet_ntop(AF_INET, &p.sin_addr, ip, sizeof ip);
      e.local_port = ntohs(l.sin_port);
      e.peer_port = ntohs(p.sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
      const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
      ::inet_ntop(AF_INET6, &p.sin6_addr, ip, sizeof ip);
      e.local_port = ntohs(l.sin6_port);
      e.peer_port = ntohs(p.sin6_port);
    } else {
      return false;
    }
    e.peer_ip = ip;
    e.named = true;
    return true;
  }
  std::atomic<std::uint64_t> makers_{0};
  std::mutex mu_;
  std::map<curl_socket_t, Entry> open_;
};

// One request in flight: its easy handle, the data it needs alive, and its completion.
struct Transfer {
  CURL* easy = nullptr;
  std::shared_ptr<EasyPool> pool;  // where `easy` goes back to
  curl_slist* headers = nullptr;
  Request request;
  std::shared_ptr<ResponseSink> sink;
  Response response;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow_redirects = true;
  long current_status = 0;
  bool location_seen = false;
  bool resent_unprocessed = false;  // the one resend of a request declared unprocessed is made
  // The current hop's connection as on_prereq named it, and the Keep-Alive time-out its
  // current answer announced (-1: none).
  long hop_local_port = 0;
  long hop_peer_port = 0;
  std::string hop_peer_ip;
  long answer_keep_alive_ms = -1;
  void keep_alive_hint(std::string_view value);
  // The hop's connection's socket; bad when not known for sure.
  curl_socket_t hop_socket() const {
    return hop_local_port ? sockets->find(hop_local_port, hop_peer_ip, hop_peer_port).fd
                          : CURL_SOCKET_BAD;
  }
  bool sink_refused = false;
  std::uint64_t source_offset = 0;  // how much of the body source went out
  bool source_failed = false;
  bool redirect_pending = false;  // a followed redirect's next request is due
  bool answered = false;          // an answer arrived (a followed redirect's, or the final one)
  int requests_started = 0;
  bool resend_refused = false;
  // The service had closed the pooled connection the request was about to go out on: nothing of
  // it was written there, and curl's own resend on a new connection is its first send.
  bool stale_connection = false;
  std::shared_ptr<Sockets> sockets;
  std::uint64_t maker = 0;  // marks the sockets this transfer made (Sockets)
  bool reusable = false;    // the transfer ended well: its handle may serve another request
  // How its servers are verified, and what a verification that failed found (on_ssl_ctx).
  tls::TlsConfig tls;
  std::shared_ptr<tls::Verdict> verdict = std::make_shared<tls::Verdict>(X509_V_OK);
  // What curl said about the current hop, the request sent on one connection (on_debug); a
  // followed redirect starts the next hop.
  std::shared_ptr<H2Connections> connections;
  H2Connections::Joined conn;  // the hop's connection, once curl named it
  bool hop_answered = false;   // with a redirect: texts until the next hop's are about no request
  long stream_id = 0;          // its HTTP/2 stream, once curl named it
  bool stream_quiet = false;   // nothing but the upload's end said since the stream began
  bool refused = false;        // the service refused the hop's own stream
  bool hop_heard = false;      // an answer to the hop's request began (a status line arrived)
  bool given_up = false;       // curl gave the hop's request up: later texts are not about it
  // Every socket curl waits on for this transfer and what it waits for (pool lock): two while a
  // followed redirect leaves one connection for another or a connect tries two addresses, and a
  // shared HTTP/2 connection's after the transfer left it (its thread then drives that one too).
  std::vector<std::pair<curl_socket_t, int>> polled;
  // Set when the calling thread drives it (perform): the runtime then leaves its socket alone.
  std::shared_ptr<WakeFd> wake;
  std::mutex mu;  // guards `complete` and `done`
  std::function<void(Response)> complete;
  bool done = false;

  ~Transfer() {
    end_hop();
    if (easy && pool && reusable)
      pool->give_back(easy);
    else if (easy)
      curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  void end_hop() {
    if (connections && conn.conn >= 0) connections->leave(conn);
    conn = {};
    hop_answered = false;
    stream_id = 0;
    stream_quiet = false;
    refused = false;
    hop_heard = false;
  }

  // The hop's request was answered with a redirect to follow. The transfer still reads the rest
  // of that answer on the hop's connection, so it stays counted there (H2Connections::alone)
  // until the next hop names its own.
  void redirected() {
    hop_answered = true;
    stream_id = 0;
    stream_quiet = false;
    refused = false;
    hop_heard = false;
  }

  // Whether the service declared the hop's request unprocessed: its own stream refused, or above
  // the last stream id of a GOAWAY received on its own connection (by whichever transfer), before
  // any answer to it began.
  bool unprocessed() const {
    if (stream_id <= 0 || hop_heard) return false;
    return refused || (conn.conn >= 0 && connections->above_goaway(conn.conn, stream_id));
  }

  // Hands the outcome to the awaiting side (posted while the lock is held, so a context that is
  // shutting down sees either no post or a finished one).
  void finish(Response r) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    if (complete) complete(std::move(r));
    complete = nullptr;
    if (wake && !on_waiting_thread()) wake->signal();
  }

  // curl sends a request kept from a closed pooled connection again at most five times, each
  // time on whichever pooled connection it takes next: when a burst left more of them and the
  // service closed them all, curl gives up with nothing sent. The transfer then starts over from
  // its first request, still unsent (curl's count starts anew); every start leaves closed
  // connections behind and one this transfer makes is never judged closed, so this ends.
  bool restart_after_stale(CURLcode code) {
    if (code != CURLE_SEND_ERROR || !stale_connection || requests_started > 0 || answered ||
        source_failed || ++restarts > kMaxRestarts)
      return false;
    stale_connection = false;
    start_over();
    return true;
  }
  static constexpr int kMaxRestarts = 64;
  int restarts = 0;

  // The request that the service declared unprocessed before answering it goes out again at
  // once, once, on a new easy handle (curl's marks of the old one's streams stay behind): when
  // the next connection refuses it too, the retry policy paces it. Returns the new handle, or
  // null to let the failure stand. `easy` is in no multi handle.
  CURL* resend_elsewhere(CURLcode code);

  // Per-send state, as before the first send.
  void start_over() {
    stale_connection = false;
    source_offset = 0;
    errbuf[0] = '\0';
    response = Response{};
    current_status = 0;
    location_seen = false;
    given_up = false;
    end_hop();
  }

  // Whether the thread that waits for this transfer is the one running now.
  bool on_waiting_thread() const;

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

// The connection pool: one curl multi handle driven through its socket interface by the threads
// of an io_context. Every call into the multi handle (and so every curl callback) runs under
// `mu_`; the Asio objects that watch curl's sockets and its timer are touched only under it too.
// Pending waits hold the core by shared pointer and do nothing once it is closed.
class Engine {
 public:
  // The pool holds the runtime; its pending waits hold only the core, so a wait that is still
  // queued never keeps the runtime alive.
  explicit Engine(IoDriver driver)
      : keep_alive_(std::exchange(driver.keep_alive, nullptr)),
        core_(std::make_shared<Core>(std::move(driver))) {
    core_->start();
  }
  ~Engine() {
    core_->close();
    core_.reset();
    // May be the runtime's last owner: its threads are joined (or handed to a reaper) here.
    keep_alive_.reset();
  }

  struct Core;
  const std::shared_ptr<H2Connections> connections = std::make_shared<H2Connections>();
  // Outlives every connection: curl's connections close within the multi handle's life.
  const std::shared_ptr<Sockets> sockets = std::make_shared<Sockets>();

  // Starts the transfer on the calling thread: it connects and sends as far as it can at once;
  // the runtime's threads carry it on.
  void submit(std::shared_ptr<Transfer> t);

  // Starts the transfer and moves it on from the calling thread until it ends (see
  // HttpClient::perform); empty when `interrupted` said to give up.
  std::optional<Response> drive(const std::shared_ptr<Transfer>& t, const Interrupted& interrupted);

  void cancel(std::shared_ptr<Transfer> t) {
    asio::post(core_->driver.executor,
               [c = core_, t = std::move(t)]() mutable { c->remove(t, cancelled_response()); });
  }

  static Response cancelled_response() {
    Response r;
    r.error = HttpError{HttpError::Kind::cancelled, "request cancelled"};
    return r;
  }

 public:
  struct Watch {
    // Registered with the runtime's reactor only once the runtime is to wait on the socket: a
    // registered socket wakes the runtime's threads whenever data arrives, even for a request
    // whose own thread is reading it.
    std::optional<asio::posix::stream_descriptor> descriptor;
    asio::io_context::executor_type executor;
    int fd;
    // curl closes a socket and may open the next one under the same number: a readiness seen
    // on the one it closed is never handed to curl for the next (nor is a freed watch's address).
    std::uint64_t serial;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false;
    bool writing = false;
    Watch(const asio::io_context::executor_type& ex, int f, std::uint64_t n)
        : executor(ex), fd(f), serial(n) {}
    asio::posix::stream_descriptor& registered() {
      if (!descriptor) descriptor.emplace(executor, fd);
      return *descriptor;
    }
    // curl closes the socket itself: let go of it without closing, waits cancelled.
    void let_go() {
      if (descriptor) descriptor->release();
    }
  };

  struct Core : std::enable_shared_from_this<Core> {
    IoDriver driver;
    std::mutex mu;
    CURLM* multi = nullptr;
    bool closed = false;
    bool adding = false;  // add() acts at once: curl's "act now" timer is not needed then
    std::unique_ptr<asio::steady_timer> timer;
    std::optional<std::chrono::steady_clock::time_point> timer_due;
    std::map<curl_socket_t, std::unique_ptr<Watch>> watches;
    std::uint64_t watches_made = 0;
    std::map<CURL*, std::shared_ptr<Transfer>> active;

    // Under `mu`: the serial of the socket curl now has under `fd` (0: none).
    std::uint64_t socket_serial(curl_socket_t fd) const {
      auto it = watches.find(fd);
      return it == watches.end() ? 0 : it->second->serial;
    }

    explicit Core(IoDriver d) : driver(std::move(d)) {}
    ~Core() {
      if (multi) curl_multi_cleanup(multi);
    }

    void start() {
      multi = curl_multi_init();
      timer = std::make_unique<asio::steady_timer>(driver.executor);
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    void close() {
      std::lock_guard lock(mu);
      closed = true;
      for (auto& [easy, t] : active) {
        curl_multi_remove_handle(multi, easy);
        t->end_hop();
        t->finish(cancelled_response());
      }
      active.clear();
      // Cleaning up closes the pooled connections; their watches are let go through
      // on_socket, and whatever is left here while the context is still alive.
      curl_multi_cleanup(multi);
      multi = nullptr;
      for (auto& [fd, w] : watches) {
        w->let_go();
      }
      watches.clear();
      timer.reset();
    }

    void add(const std::shared_ptr<Transfer>& t) {
      std::lock_guard lock(mu);
      if (closed) {
        t->finish(cancelled_response());
        return;
      }
      adding = true;
      const CURLMcode added = curl_multi_add_handle(multi, t->easy);
      adding = false;
      if (added != CURLM_OK) {
        Response r;
        r.error = HttpError{HttpError::Kind::request, "unable to start the request"};
        t->finish(std::move(r));
        return;
      }
      active.emplace(t->easy, t);
      act(CURL_SOCKET_TIMEOUT, 0);
    }

    void remove(const std::shared_ptr<Transfer>& t, Response r) {
      std::lock_guard lock(mu);
      auto it = active.find(t->easy);
      if (it != active.end()) {
        active.erase(it);
        if (!closed) curl_multi_remove_handle(multi, t->easy);
      }
      forget(t.get());
      t->end_hop();
      t->finish(std::move(r));
    }

    // Under `mu`.
    void act(curl_socket_t fd, int events) {
      int running = 0;
      curl_multi_socket_action(multi, fd, events, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = active.find(easy);
        curl_multi_remove_handle(multi, easy);
        if (it == active.end()) continue;
        if (it->second->restart_after_stale(code) && curl_multi_add_handle(multi, easy) == CURLM_OK)
          continue;
        auto t = std::move(it->second);
        active.erase(it);
        if (code != CURLE_OK) {
          if (CURL* next = t->resend_elsewhere(code)) {
            curl_easy_cleanup(std::exchange(t->easy, next));
            active.emplace(next, t);
            if (curl_multi_add_handle(multi, next) == CURLM_OK) continue;
            active.erase(next);
          }
        }
        forget(t.get());
        complete(*t, code);
      }
    }

    // Under `mu`: whether a thread waiting for its own transfer polls the socket; the runtime
    // waits on every other socket curl watches. One of the two drives each socket, always.
    bool thread_polls(curl_socket_t fd) const {
      for (const auto& [easy, t] : active) {
        if (!t->wake) continue;
        for (const auto& [s, wanted] : t->polled)
          if (s == fd) return true;
      }
      return false;
    }

    // Under `mu`, once the transfer has left `active`: the sockets its thread polled go back to
    // the runtime (another transfer may still be on them).
    void forget(Transfer* t) {
      if (t->wake) {
        for (const auto& [fd, wanted] : t->polled) {
          auto it = watches.find(fd);
          if (it != watches.end() && !closed) arm(fd, *it->second);
        }
      }
      t->polled.clear();
    }

    // Under `mu`: (re)starts the waits curl asked for on this socket. Asio reports readiness
    // by edges and curl may leave data unread, so a socket that is ready now is acted on at
    // once instead of waiting for an edge that may never come.
    void arm(curl_socket_t fd, Watch& w) {
      if (thread_polls(fd)) return;
      const bool want_in = (w.wanted & CURL_POLL_IN) && !w.reading;
      const bool want_out = (w.wanted & CURL_POLL_OUT) && !w.writing;
      if (!want_in && !want_out) return;
      pollfd p{fd, static_cast<short>((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0};
      const bool polled = ::poll(&p, 1, 0) == 1;
      auto start = [&](bool& busy, asio::posix::descriptor_base::wait_type type, int event,
                       short ready_bits) {
        busy = true;
        auto done = [self = shared_from_this(), fd, serial = w.serial,
                     event](boost::system::error_code ec) { self->ready(fd, serial, ec, event); };
        if (polled && (p.revents & (ready_bits | POLLERR | POLLHUP)))
          asio::post(driver.executor, [done]() mutable { done({}); });
        else
          w.registered().async_wait(type, std::move(done));
      };
      if (want_in)
        start(w.reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN, POLLIN);
      if (want_out)
        start(w.writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT, POLLOUT);
    }

    void ready(curl_socket_t fd, std::uint64_t serial, boost::system::error_code ec, int event) {
      std::lock_guard lock(mu);
      if (closed) return;
      auto it = watches.find(fd);
      if (it == watches.end() || it->second->serial != serial) return;  // a later socket's
      Watch& w = *it->second;
      (event == CURL_CSELECT_IN ? w.reading : w.writing) = false;
      if (ec == asio::error::operation_aborted) {
        arm(fd, w);
        return;
      }
      const int bit = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(w.wanted & bit)) return;
      // A waiting thread polls it now (a wait armed before it did): that thread's poll sees the
      // same readiness, and one driver per socket keeps the two from contending.
      if (thread_polls(fd)) return;
      act(fd, ec ? CURL_CSELECT_ERR : event);
      it = watches.find(fd);
      if (it != watches.end()) arm(fd, *it->second);
    }

    void fire_timer(boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard lock(mu);
      if (closed) return;
      timer_due.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }

    // curl callbacks: called inside a multi call, so `mu` is held.
    // curl names a socket's combined wants along with whichever transfer changed them, and a
    // transfer's new sockets before those it stopped using (a redirect's next connection before
    // the last one's removal): every transfer that waits on the socket follows the change.
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
      auto& c = *static_cast<Core*>(user);
      for (auto& [e, t] : c.active) {
        Transfer& tr = *t;
        auto it = std::find_if(tr.polled.begin(), tr.polled.end(),
                               [fd](const auto& p) { return p.first == fd; });
        bool changed = true;
        if (what == CURL_POLL_REMOVE && it != tr.polled.end())
          tr.polled.erase(it);
        else if (what != CURL_POLL_REMOVE && it != tr.polled.end() && it->second != what)
          it->second = what;
        else if (what != CURL_POLL_REMOVE && it == tr.polled.end() && e == easy)
          tr.polled.emplace_back(fd, what);
        else
          changed = false;
        // A thread blocked in poll() on the sockets it had is told to look again.
        if (changed && tr.wake && !tr.on_waiting_thread()) tr.wake->signal();
      }
      if (what == CURL_POLL_REMOVE) {
        auto it = c.watches.find(fd);
        if (it != c.watches.end()) {
          it->second->let_go();
          c.watches.erase(it);
        }
        return 0;
      }
      auto& w = c.watches[fd];
      if (!w) w = std::make_unique<Watch>(c.driver.executor, fd, ++c.watches_made);
      w->wanted = what;
      if (!c.closed) c.arm(fd, *w);
      return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
      auto& c = *static_cast<Core*>(user);
      // Acting early is harmless (curl looks at the clock), so a pending timer that is due
      // sooner is kept: every re-arm costs a system call, and curl asks several times a request.
      if (!c.timer || timeout_ms < 0 || (timeout_ms == 0 && c.adding)) return 0;
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      if (c.timer_due && *c.timer_due <= due) return 0;
      c.timer->expires_at(due);
      c.timer->async_wait(
          [self = c.shared_from_this()](boost::system::error_code ec) { self->fire_timer(ec); });
      c.timer_due = due;
      return 0;
    }
  };

  static void complete(Transfer& t, CURLcode code) {
    Response r = std::move(t.response);
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    r.status = status;
    if (code != CURLE_OK) {
      HttpError e;
      // A request went out and no answer to it came (a followed redirect's was answered).
      const bool went_out = t.requests_started > 0 && !t.redirect_pending;
      if (t.source_failed) {
        // The body's source keeps the reason; a second attempt would read it the same way.
        e.kind = HttpError::Kind::request;
        e.description = "error sending request: the request body could not be read";
      } else if (const long verdict = t.verdict->load(); verdict != X509_V_OK) {
        // The verification's own verdict, whatever libcurl made of the failed handshake: final,
        // as trying again cannot change it.
        e.kind = HttpError::Kind::request;
        e.description = "error sending request: " + tls::verdict_text(verdict);
      } else if (t.unprocessed() && code != CURLE_OPERATION_TIMEDOUT) {
        const std::string stream = "(HTTP/2 stream " + std::to_string(t.stream_id) + ")";
        if (t.answered) {
          // The request that was redirected reached the service: never sent again.
          e.kind = HttpError::Kind::request;
          e.description =
              "error sending request: the service refused the redirected request unprocessed " +
              stream + " after answering the first";
        } else {
          // Nothing of it was acted on: as safe to send again as a connection never made.
          e.kind = HttpError::Kind::connect;
          e.description =
              "error sending request: the service refused the request unprocessed " + stream;
        }
      } else if (t.resend_refused) {
        e.kind = HttpError::Kind::request;
        e.description = kLostOnReusedConnection;
      } else {
        // curl's text may quote an address (a redirect's, say): never with its password. After a
        // closed connection was left, curl keeps that error's text for the transfer.
        const bool own_text = t.errbuf[0] && !t.stale_connection;
        const std::string quoted = curl_global::shown_error_text(own_text ? t.errbuf : "");
        const char* text = own_text ? quoted.c_str() : curl_easy_strerror(code);
        e.description = fmt_error(code, text, r.headers_received);
        switch (code) {
          case CURLE_OPERATION_TIMEDOUT:
            e.kind = HttpError::Kind::timeout;
            break;
          case CURLE_COULDNT_CONNECT:
          case CURLE_COULDNT_RESOLVE_HOST:
          case CURLE_COULDNT_RESOLVE_PROXY:
          case CURLE_SSL_CONNECT_ERROR:
            e.kind = HttpError::Kind::connect;
            break;
          case CURLE_PEER_FAILED_VERIFICATION:
          case CURLE_SSL_CACERT_BADFILE:
            // Trying again cannot change the verdict.
            e.kind = HttpError::Kind::request;
            e.description =
                "error sending request: TLS certificate verification failed: " + std::string(text);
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
        if (own_text && curl_global::names_unreadable_proxy(t.errbuf)) {
          // libcurl reports a proxy setting it cannot read as a proxy it could not reach.
          e.kind = HttpError::Kind::request;
        }
        if (t.stale_connection && code == CURLE_SEND_ERROR) {
          // curl gave up finding a connection the service had not closed: nothing went out.
          e.kind = HttpError::Kind::connect;
        }
        if (e.kind == HttpError::Kind::connect && went_out) {
          // curl's own resend of a request lost on a reused connection failed to connect: the
          // service may have acted on the first one, so the policy must not send it again.
          e.kind = HttpError::Kind::request;
          e.description = kLostOnReusedConnection;
        } else if (e.kind == HttpError::Kind::connect && t.answered) {
          // A redirect's target could not be reached: the request that was redirected reached
          // the service, so the policy must not send it again.
          e.kind = HttpError::Kind::request;
        }
      }
      r.error = std::move(e);
      if (shared_tracing::enabled(shared_tracing::Level::debug, kTarget)) {
        shared_tracing::event(shared_tracing::Level::debug, kTarget, "HTTP request failed",
                              {shared_tracing::display("error", r.error->description)});
      }
    } else {
      r.headers_received = true;
      shared_tracing::event(shared_tracing::Level::debug, kTarget, "HTTP response",
                            {{"status", static_cast<std::int64_t>(status)}});
    }
    if (code == CURLE_OK) {
      // The connection is idle from now, as far as its Keep-Alive time-out goes.
      const curl_socket_t fd = t.hop_socket();
      if (fd != CURL_SOCKET_BAD) t.sockets->used(fd);
    }
    t.reusable = code == CURLE_OK;
    t.end_hop();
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

  std::shared_ptr<void> keep_alive_;
  std::shared_ptr<Core> core_;
};

namespace {
// What poll() should watch for on a socket that curl wants `wanted` (CURL_POLL_*) on.
short poll_events(int wanted) {
  return static_cast<short>(((wanted & CURL_POLL_IN) ? POLLIN : 0) |
                            ((wanted & CURL_POLL_OUT) ? POLLOUT : 0));
}

// What poll() saw, as curl_multi_socket_action's CURL_CSELECT_* flags.
int curl_events(short revents) {
  int events = 0;
  if (revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
  if (revents & POLLOUT) events |= CURL_CSELECT_OUT;
  if (revents & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
  return events;
}

// The calling thread's wake-up descriptor, once it has one.
thread_local const WakeFd* t_wake = nullptr;

// One wake-up descriptor per thread, kept for the thread's later blocking calls.
std::shared_ptr<WakeFd> thread_wake_fd() {
  thread_local std::shared_ptr<WakeFd> wake = [] {
    auto w = std::make_shared<WakeFd>();
    t_wake = w.get();
    return w;
  }();
  return wake;
}
}  // namespace

bool Transfer::on_waiting_thread() const {
  return wake && wake.get() == t_wake;
}

int Sockets::on_open(void* user, curl_socket_t fd, curlsocktype) {
  auto& t = *static_cast<Transfer*>(user);
  t.sockets->opened(fd, t.maker);
  return CURL_SOCKOPT_OK;
}

std::optional<Response> Engine::drive(const std::shared_ptr<Transfer>& t,
                                      const Interrupted& interrupted) {
  using clock = std::chrono::steady_clock;
  std::optional<Response> out;
  t->wake = thread_wake_fd();
  // Runs under the transfer's lock, on this thread or on the runtime's (a timer that ends it).
  t->complete = [&out](Response r) { out = std::move(r); };
  core_->add(t);
  auto next_check = clock::now() + kInterruptCheckEvery;
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> serials;  // which socket each of `fds` was when polled
  for (;;) {
    {
      std::lock_guard lock(t->mu);
      if (t->done) break;
    }
    fds.assign(1, pollfd{t->wake->fd, POLLIN, 0});
    serials.assign(1, 0);
    {
      std::lock_guard lock(core_->mu);
      if (!core_->closed) {
        for (const auto& [fd, wanted] : t->polled) {
          if (const short events = poll_events(wanted)) {
            fds.push_back(pollfd{fd, events, 0});
            serials.push_back(core_->socket_serial(fd));
          }
        }
      }
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(next_check - clock::now()).count();
    if (left > 0) {
      if (::poll(fds.data(), fds.size(), static_cast<int>(left)) > 0) {
        if (fds[0].revents) t->wake->drain();
        std::unique_lock<std::mutex> lock(core_->mu, std::defer_lock);
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          if (!lock.owns_lock()) lock.lock();
          if (core_->closed) break;
          // Acting on one socket (here or on another thread, while this one polled) may have
          // made curl close it, and open another under its number: that one was not polled
          // (an invalid descriptor's POLLNVAL would fail its transfer as a poll error).
          const bool still = std::any_of(t->polled.begin(), t->polled.end(),
                                         [&](const auto& p) { return p.first == fds[i].fd; });
          if (still && core_->socket_serial(fds[i].fd) == serials[i])
            core_->act(fds[i].fd, curl_events(fds[i].revents));
        }
      }
      // A transfer that keeps its socket busy is asked about all the same.
      if (clock::now() < next_check) continue;
    }
    next_check = clock::now() + kInterruptCheckEvery;
    if (interrupted && interrupted()) {
      // Taken out of the pool half done: curl closes its connection, nothing more goes out.
      core_->remove(t, cancelled_response());
      t->abandon();
      return std::nullopt;
    }
  }
  return out;
}

void Engine::submit(std::shared_ptr<Transfer> t) {
  core_->add(t);
}

namespace {

// `v` without the blanks and line ends around it.
std::string_view trimmed(std::string_view v) {
  const std::size_t first = v.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1);
}

// Whether `line` is the header `name` (lower case, with its colon), in any case.
bool header_is(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

}  // namespace

// "timeout=N" of a Keep-Alive header ("timeout=5, max=100"): whole seconds.
void Transfer::keep_alive_hint(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = trimmed(value.substr(0, comma));
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    if (!header_is(item, "timeout=")) continue;
    item.remove_prefix(8);
    if (item.empty() || item.size() > 6) return;
    long secs = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return;
      secs = secs * 10 + (c - '0');
    }
    answer_keep_alive_ms = secs * 1000;
    return;
  }
}

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    t.hop_heard = true;
    t.response.headers_received = false;
    t.location_seen = false;
    t.answer_keep_alive_ms = -1;
    const std::size_t sp = line.find(' ');
    t.current_status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    const long s = t.current_status;
    const bool interim = s >= 100 && s < 200;
    const bool followed = t.follow_redirects && t.location_seen &&
                          (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    if (!interim && !followed) t.response.headers_received = true;
    if (!interim) {
      t.answered = true;
      if (t.answer_keep_alive_ms >= 0) {
        const curl_socket_t fd = t.hop_socket();
        if (fd != CURL_SOCKET_BAD)
          t.sockets->keep_alive(fd, std::chrono::milliseconds(t.answer_keep_alive_ms));
      }
    }
    if (followed) {
      t.redirect_pending = true;
      // What curl says from here on (the rest of this answer, then its search for the next
      // hop's connection) is about no request of this transfer's.
      t.redirected();
    }
  } else if (header_is(line, "location:")) {
    t.location_seen = true;
  } else if (header_is(line, "keep-alive:")) {
    t.keep_alive_hint(trimmed(line.substr(std::string_view("keep-alive:").size())));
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

}  // namespace

CURL* Transfer::resend_elsewhere(CURLcode code) {
  if (code == CURLE_OK || code == CURLE_OPERATION_TIMEDOUT || source_failed || sink_refused ||
      answered || resent_unprocessed || !unprocessed())
    return nullptr;
  CURL* next = curl_easy_duphandle(easy);
  if (!next) return nullptr;
  // Not on a pooled connection: one curl's own refused resend left behind (connected, nothing
  // read yet) would be taken first.
  curl_easy_setopt(next, CURLOPT_FRESH_CONNECT, 1L);
  // Nothing of it was acted on: this is still its first send, with the whole total time-out the
  // copy carries. What was left of the first would time out a request the service then
  // processes, and the retry policy would send it once more.
  resent_unprocessed = true;
  requests_started = 0;
  resend_refused = false;
  start_over();
  return next;
}

namespace {

// What curl says about a request's connection and HTTP/2 stream, read to learn whether the
// service declared the request unprocessed: RST_STREAM with REFUSED_STREAM on its own stream, or a
// GOAWAY received on its own connection whose last stream id is below its stream's. libcurl 7.88
// tells these only in its informational texts, and only to the transfer that reads the
// connection. Every text relied on is listed here, each matched from its start exactly as 7.88
// writes it, its numbers read where 7.88 puts them; the HTTP/2 tests against a real service fail
// if an update of libcurl changes them. Texts that echo request data (the "h2h3 [name: value]"
// header dumps, URLs) start otherwise and are never read as signals:
//   "Connected to H (A) port P (#N)"             a hop's request goes out on a new connection N
//                                                (N read from the text's end: H is the URL's)
//   "Re-using existing connection #N with "      ... on connection N, made earlier
//   "Using Stream ID: S (easy handle "           ... on stream S
//   "We are completely uploaded and fine"        said of every request with a body
//   "old SSL session ID is stale, removing"      a TLS session ticket read, and
//   "Connection state changed ("                 the service's settings read: both about the
//                                                connection, whenever curl first reads it (a
//                                                pooled connection curl's own resend made and
//                                                left unread), never about the stream
//   "REFUSED_STREAM, retrying a fresh connect"   said only on a new connection, by the transfer
//                                                that read its own stream's refusal (curl's mark
//                                                of it outlives curl_easy_reset: see EasyPool);
//                                                after this hop's stream began, that stream was
//                                                refused
//   "Connection died, retrying a fresh connect"  curl gives the request up to send it anew. On a
//                                                reused connection, with nothing else said since
//                                                the stream began, the stream was reset: refused
//                                                if this transfer read the reset itself, which is
//                                                sure only when no other request was on the
//                                                connection meanwhile (another that reads this
//                                                stream's cancel tells this one nothing). After
//                                                on_prereq found the connection closed by the
//                                                service, nothing of the request went out: the
//                                                hop starts anew
//   "recveived GOAWAY, error=E, last_stream=L"   (7.88's spelling) streams above L on the reading
//                                                transfer's connection were not processed; read
//                                                before the hop has a connection, or after a
//                                                redirect's answer (its rest, or curl checking
//                                                idle connections for the next hop), it is tied
//                                                to none
// A text missing, or one that cannot be tied to the request and its connection, leaves the
// request counted as possibly processed: it is not sent again.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_TEXT) return 0;
  auto& t = *static_cast<Transfer*>(user);
  if (t.given_up) return 0;
  std::string_view text(data, size);
  if (text.ends_with('\n')) text.remove_suffix(1);
  // Consumes `prefix` from the front of `s`.
  const auto take = [](std::string_view& s, std::string_view prefix) {
    if (!s.starts_with(prefix)) return false;
    s.remove_prefix(prefix.size());
    return true;
  };
  // Consumes the decimal number at the front of `s`: -1 when there is none.
  const auto number = [](std::string_view& s) -> long {
    long n = -1;
    std::size_t i = 0;
    for (; i < s.size() && i < 10 && s[i] >= '0' && s[i] <= '9'; ++i)
      n = std::max(n, 0L) * 10 + (s[i] - '0');
    s.remove_prefix(i);
    return n;
  };
  // A connection named: the hop's; once the hop has one, curl moving its request elsewhere on
  // its own, which it is not allowed to send (on_prereq).
  const auto connection_named = [&](long conn) {
    if (t.hop_answered) t.end_hop();
    if (t.conn.conn >= 0 || t.stream_id > 0)
      t.given_up = true;
    else if (conn >= 0)
      t.conn = t.connections->join(conn);
  };
  std::string_view rest = text;
  if (take(rest, "Connected to ")) {
    long conn = -1;
    if (const auto at = rest.rfind(" (#"); at != std::string_view::npos && rest.ends_with(')')) {
      std::string_view n = rest.substr(at + 3, rest.size() - at - 4);
      conn = number(n);
      if (!n.empty()) conn = -1;
    }
    connection_named(conn);
  } else if (take(rest, "Re-using existing connection #")) {
    const long conn = number(rest);
    connection_named(rest.starts_with(" with ") ? conn : -1);
  } else if (take(rest, "Using Stream ID: ")) {
    const long id = number(rest);
    t.stream_id = rest.starts_with(" (easy handle ") ? id : 0;
    t.stream_quiet = true;
  } else if (text == "We are completely uploaded and fine" ||
             text == "old SSL session ID is stale, removing" ||
             text.starts_with("Connection state changed (")) {
    // Said of every request with a body, or of the connection: the stream stays quiet.
  } else if (text == "REFUSED_STREAM, retrying a fresh connect") {
    t.refused = t.stream_id > 0;
  } else if (text.starts_with("Connection died, retrying a fresh connect")) {
    if (t.stale_connection) {
      t.end_hop();
      return 0;
    }
    if (t.stream_id > 0 && t.stream_quiet && t.conn.conn >= 0 && t.connections->alone(t.conn))
      t.refused = true;
    t.given_up = true;
  } else if (take(rest, "recveived GOAWAY, error=") && number(rest) >= 0 &&
             take(rest, ", last_stream=")) {
    const long last = number(rest);
    if (rest.empty() && last >= 0 && t.conn.conn >= 0 && !t.hop_answered)
      t.connections->goaway(t.conn.conn, last);
    t.stream_quiet = false;
  } else {
    t.stream_quiet = false;
  }
  return 0;
}

// Whether the service closed the pooled HTTP/1.x connection the hop's request is about to go out
// on. libcurl 7.88 checks a pooled connection by peeking a byte, and a pending TLS close_notify
// passes for life: the request would be written into a connection already closed. Anything
// readable on an idle HTTP/1.x connection (close_notify, FIN, reset) means the service closed it;
// readable data that is not a close (a late session ticket) costs a new connection, no more.
// HTTP/2 connections, where frames arrive unasked and other requests share the connection, are
// left to curl; so is a connection this transfer made itself (a new one reads its session tickets
// later).
bool closed_by_service(Transfer& t, const char* peer_ip, long peer_port, long local_port) {
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls) return false;
  if (tls->internals) {
    if (tls->backend != CURLSSLBACKEND_OPENSSL) return false;  // its protocol cannot be told
    const unsigned char* alpn = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(static_cast<const SSL*>(tls->internals), &alpn, &len);
    if (std::string_view(reinterpret_cast<const char*>(alpn), alpn ? len : 0) == "h2") return false;
  }  // else plain HTTP: HTTP/2 is offered over TLS only
  const auto found = t.sockets->find(local_port, peer_ip ? peer_ip : "", peer_port);
  if (found.fd == CURL_SOCKET_BAD) return false;
  if (t.sockets->near_idle_limit(found.fd)) {
    // The service closes it about now: the request goes out on a new one instead.
    ::shutdown(found.fd, SHUT_WR);
    return true;
  }
  if (found.maker == t.maker) return false;
  pollfd p{found.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  // curl's first write now fails before a byte leaves, and curl sends the request again on a
  // new connection (its "Connection died, retrying a fresh connect").
  ::shutdown(found.fd, SHUT_WR);
  return true;
}

// Called before each request goes out on a connection. A second request without a redirect is
// curl about to send the same request again (after a reused connection failed, or its HTTP/2
// stream was refused): refused, so the failure reaches the caller instead of a silent duplicate.
// A request kept from a connection the service had closed does not count as sent.
int on_prereq(void* user, char* peer_ip, char*, int peer_port, int local_port) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.requests_started > 0 && !t.redirect_pending) {
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t.stale_connection) {
    // curl's send again of the request kept from the closed connection: its body from the
    // start, and the closed connection's error is not this attempt's.
    t.stale_connection = false;
    t.source_offset = 0;
    t.errbuf[0] = '\0';
  }
  t.hop_local_port = local_port;
  t.hop_peer_port = peer_port;
  t.hop_peer_ip = peer_ip ? peer_ip : "";
  if (closed_by_service(t, peer_ip, peer_port, local_port)) {
    t.stale_connection = true;
    return CURL_PREREQFUNC_OK;
  }
  ++t.requests_started;
  t.redirect_pending = false;
  return CURL_PREREQFUNC_OK;
}

std::size_t on_read(char* out, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  BodySource& source = *t.request.source;
  const std::uint64_t left = source.size() - std::min(t.source_offset, source.size());
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, left));
  if (want == 0) return 0;
  if (!source.read(t.source_offset, out, want)) {
    t.source_failed = true;
    return CURL_READFUNC_ABORT;
  }
  t.source_offset += want;
  return want;
}

// A followed redirect sends the body again from its start.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  t.source_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The host a handshake that sends no name (SNI) is for: the address's host (a followed
// redirect's), as libcurl reads it; for an HTTPS proxy's own handshake (connected elsewhere, no
// tunnel answered yet), the proxy's address, an IP address as it sends no name either. Left to
// libcurl, a proxy's name would be checked with its fallback to the certificate's CN.
std::string verified_host(CURL* easy) {
  char* url = nullptr;
  std::string host;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return host;
  CURLU* u = curl_url();
  char* h = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK)
    host = h;
  curl_free(h);
  curl_url_cleanup(u);
  char* peer = nullptr;
  long tunnel = 0;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer && *peer &&
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK && tunnel == 0 &&
      host != peer && host != "[" + std::string(peer) + "]")
    return peer;
  return host;
}

// Each new connection's TLS context: the client's roots, and its own verification of the server.
CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, t.tls.roots.get());
  return tls::verify_servers(ctx, t.tls, verified_host(easy), t.verdict) ? CURLE_OK
                                                                         : CURLE_OUT_OF_MEMORY;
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

asio::awaitable<Response> refuse(HttpError error) {
  Response r;
  r.error = std::move(error);
  co_return r;
}

}  // namespace

asio::awaitable<Response> HttpClient::execute(Request request) const {
  auto t = prepare(std::move(request), nullptr);
  if (!t) return refuse(std::move(t).error());
  return run_request(engine_, std::move(*t));
}

std::optional<Response> HttpClient::perform(Request request, const Interrupted& interrupted,
                                            std::shared_ptr<ResponseSink> sink) const {
  auto t = prepare(std::move(request), std::move(sink));
  if (!t) {
    Response r;
    r.error = std::move(t).error();
    return r;
  }
  return engine_->drive(*t, interrupted);
}

wire::Result<std::shared_ptr<Transfer>, HttpError> HttpClient::prepare(
    Request request, std::shared_ptr<ResponseSink> sink) const {
  // A line break would end the header early and let the rest pass as headers of its own; a NUL
  // would cut the value. Nothing is sent; the value itself (often a credential) is not shown.
  for (const auto& [name, value] : request.headers) {
    if (const char* problem = header_value_problem(value)) {
      std::string what = name == "Authorization" ? "the Authorization header (the API token)"
                                                 : "the " + name + " header";
      return wire::unexpected(
          HttpError{HttpError::Kind::request,
                    "builder error: " + what + " contains " + problem + "; nothing was sent"});
    }
  }
  namespace prop = shared_tracing::propagation;
  prop::HeaderMap trace;
  prop::inject_current(trace);
  for (const auto& [k, v] : trace.entries()) request.headers.emplace_back(k, v);

  // The span of this request; its path only, since a query may carry signed tokens, and any
  // password of the address hidden.
  if (shared_tracing::enabled(shared_tracing::Level::debug, kTarget)) {
    // Hidden before the query goes: a password may hold an unencoded "?".
    std::string shown = wire::hide_url_passwords(request.url);
    shown.resize(std::min(shown.size(), shown.find('?')));
    shared_tracing::event(
        shared_tracing::Level::debug, kTarget, "HTTP request",
        {shared_tracing::display("method", request.method), shared_tracing::display("url", shown)});
  }

  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->sink = std::move(sink);
  t->pool = pool_;
  t->easy = pool_->take();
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
  // A proxy's answer to CONNECT is no answer to the request: seen as one, a failure after the
  // tunnel (a TLS verdict, say) would pass for a response of status 0.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  t->sockets = engine_->sockets;
  t->maker = t->sockets->next_maker();
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Sockets::on_open);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Sockets::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t->sockets.get());
  // HTTP/2 is offered over TLS only: a plain request needs curl's texts (on_debug) only when a
  // redirect may take it there, where it may share a connection the others must know of.
  t->connections = engine_->connections;
  if (t->request.url.starts_with("https:") || t->request.url.starts_with("HTTPS:") ||
      t->follow_redirects) {
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, t.get());
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  }
  if (t->sink) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);  // a streamed download
  const std::uint64_t body_size = t->request.source ? t->request.source->size()
                                  : t->request.body ? t->request.body->size()
                                                    : 0;
  if (body_size > 64 * 1024)
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);  // the largest curl takes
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
        t->tls = *s.tls;
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
        break;
    }
  }
  const std::string& m = t->request.method;
  if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (t->request.source) {
    // Read into curl's own send buffer as it goes: no copy of the whole body is kept.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
  } else if (t->request.body) {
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
  // A service tells how long it keeps an idle connection (Keep-Alive: timeout=N) only to a client
  // that asks to keep it (Apache). curl leaves the header out of HTTP/2 requests.
  t->headers = curl_slist_append(t->headers, "Connection: keep-alive");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return t;
}

const std::string& HttpClient::user_agent() const {
  return settings_->user_agent;
}

wire::Result<HttpClient, error::Error> ClientBuilder::build() const {
  global_init();
  if (user_agent && header_value_problem(*user_agent)) {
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
  std::optional<IoDriver> io = driver;
  if (!io) {
    auto own = std::make_shared<rt::Runtime>(1, "kestrali-http");
    io.emplace(IoDriver{own->executor(), own});
  }
  client.engine_ = std::make_shared<Engine>(std::move(*io));
  client.pool_ = std::make_shared<EasyPool>();
  return client;
}

namespace http {

wire::Result<HttpClient, error::Error> build_client(const config::HttpClientConfig& config,
                                                    std::optional<IoDriver> driver) {
  auto builder = config.apply(ClientBuilder{});
  if (!builder) return wire::unexpected(std::move(builder).error());
  builder->driver = std::move(driver);
  return builder->build();
}

}  // namespace http

}  // namespace kestrali_http_client
