/*
 * Carries one request to its final answer in two nested loops of a single coroutine: the outer one
 * takes a hop (the first address, then each followed redirect's), the inner one an attempt at that
 * hop. An attempt takes a pooled connection or makes one, then runs an HTTP/1.1 exchange or an
 * HTTP/2 stream; both feed the same two callbacks, which tell a redirect from the answer. It ends
 * by setting `done`, by filling `failure`, or with `continue` to try again. The call's gate
 * records time-outs and cancellation, and its state decides what an interrupted attempt reports.
 */
#include "kestrali_http_client/walk.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/steady_timer.hpp>

#include "kestrali_http_client/connect.hpp"
#include "kestrali_http_client/proxy.hpp"

namespace kestrali_http_client::engine {

namespace {

using Kind = HttpError::Kind;

// Other 3xx codes are final answers even with a Location header: a 304 goes to the caller as it
// is.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool has_header(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return iequals(kv.first, name); });
}

// Headers HTTP/2 forbids (RFC 9113 8.2.2) or writes otherwise (Host is :authority).
bool connection_specific(std::string_view name) {
  // Content-Length is on the list because h2_request adds its own, counted from the body.
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade", "host", "te", "content-length"})
    if (iequals(name, n)) return true;
  return false;
}

// What one hop sends: method, headers and body, and where.
struct Hop {
  Target target;
  std::string method;
  HeaderList headers;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<BodySource> source;

  // A non-null pointer to an empty string still counts as a body, so such a request carries
  // "Content-Length: 0".
  bool has_body() const { return body || source; }
  // When both are set, the source decides the size, and without either it is 0.
  std::uint64_t body_size() const { return source ? source->size() : body ? body->size() : 0; }
};

std::string h1_head(const Hop& hop, const Settings& s, const std::optional<Proxy>& proxy) {
  // Through a proxy without a tunnel, the request names its whole address.
  const bool absolute = proxy && !hop.target.origin.tls();
  std::string h;
  h.reserve(512);
  h += hop.method;
  h += ' ';
  h += absolute ? hop.target.url : hop.target.path;
  h += " HTTP/1.1\r\nHost: ";
  h += hop.target.origin.authority();
  h += "\r\n";
  if (!s.user_agent.empty() && !has_header(hop.headers, "user-agent"))
    h += "User-Agent: " + s.user_agent + "\r\n";
  if (!has_header(hop.headers, "accept")) h += "Accept: */*\r\n";
  for (const auto& [k, v] : hop.headers) {
    // The head writes its own version of these three. A second Content-Length that disagreed with
    // the body would break the framing of the connection.
    if (iequals(k, "content-length") || iequals(k, "host") || iequals(k, "connection")) continue;
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  // A POST without a body states a length of 0, so the server does not have to guess whether one
  // follows; a GET without a body states none.
  if (hop.has_body() || hop.method == "POST")
    h += "Content-Length: " + std::to_string(hop.body_size()) + "\r\n";
  // A service tells how long it keeps an idle connection (Keep-Alive: timeout=N) only to a
  // client that asks to keep it.
  h += "Connection: keep-alive\r\n";
  // Through a tunnel this head is read by the origin server, which must not see the proxy's
  // credentials, so they are written only for a request the proxy itself reads.
  if (absolute && !proxy->authorization.empty())
    h += "Proxy-Authorization: " + proxy->authorization + "\r\n";
  h += "\r\n";
  return h;
}

// Takes no proxy, unlike h1_head: the walk uses HTTP/2 only where ALPN chose it, which means
// inside TLS, so the request is addressed to the origin alone.
H2Request h2_request(const Hop& hop, const Settings& s) {
  H2Request r;
  r.method = hop.method;
  r.scheme = hop.target.origin.scheme;
  r.authority = hop.target.origin.authority();
  r.path = hop.target.path;
  if (!s.user_agent.empty() && !has_header(hop.headers, "user-agent"))
    r.headers.emplace_back("user-agent", s.user_agent);
  if (!has_header(hop.headers, "accept")) r.headers.emplace_back("accept", "*/*");
  // HTTP/2 treats a field name with capitals as malformed, so the caller's names are lowered here.
  for (const auto& [k, v] : hop.headers)
    if (!connection_specific(k)) r.headers.emplace_back(lower(k), v);
  if (hop.has_body() || hop.method == "POST")
    r.headers.emplace_back("content-length", std::to_string(hop.body_size()));
  r.body = hop.body;
  r.source = hop.source;
  return r;
}

// What one stream of an HTTP/2 connection hears, kept for the walk that waits on `wake`. The
// walk's callbacks are called only while it waits (`detached` after).
struct StreamWatch final : H2StreamEvents {
  // Serves as a condition variable: it is set never to expire, and cancelling it wakes the walk,
  // which then reads the flags below.
  std::shared_ptr<asio::steady_timer> wake;
  std::function<bool(const H1Head&)> head_fn;
  std::function<bool(const char*, std::size_t)> data_fn;
  // The two functions refer to locals of the walk's current attempt, while the connection may hold
  // this object for longer. Once this is set they must not be called.
  bool detached = false;
  bool head_seen = false;
  bool refused = false;
  bool ended = false;
  StreamEnd end = StreamEnd::connection_lost;
  std::uint32_t code = 0;

  void on_head(int status, Headers headers) override {
    if (detached || head_seen) return;
    head_seen = true;
    H1Head h;
    h.status = status;
    h.headers = std::move(headers);
    if (const std::string* cl = h.find("content-length")) {
      char* e = nullptr;
      // The whole value has to be a number: "120" gives 120, while "120x" stops at the 'x' and an
      // empty value has no digits, so both leave the length unset.
      const unsigned long long n = std::strtoull(cl->c_str(), &e, 10);
      if (e && *e == '\0' && !cl->empty()) h.content_length = n;
    }
    // The flag is set before the wake-up, so the walk finds it on waking and cancels the stream.
    if (!head_fn(h)) {
      refused = true;
      wake->cancel();
    }
  }
  bool on_data(const char* data, std::size_t size) override {
    if (detached || refused) return false;
    if (!data_fn(data, size)) {
      refused = true;
      return false;
    }
    return true;
  }
  void on_end(StreamEnd e, std::uint32_t c) override {
    // The outcome is stored even when detached; only the wake-up depends on a walk still waiting.
    ended = true;
    end = e;
    code = c;
    if (!detached) wake->cancel();
  }
};

struct Failure {
  Kind kind;
  std::string text;
};

}  // namespace

// The three pointers are taken by value so that the coroutine's frame owns them: `s` and `gate`
// below refer into them across each suspension.
asio::awaitable<Response> walk(std::shared_ptr<Pool> pool, std::shared_ptr<const Settings> settings,
                               std::shared_ptr<Call> call) {
  const Settings& s = *settings;
  Gate& gate = call->gate;
  const auto ex = pool->strand();
  Response r;
  // Adds the error to whatever `r` already holds, so a body that breaks off after a 200 still
  // reports that status and the part received.
  const auto fail = [&](Kind kind, std::string text) {
    r.error = HttpError{kind, std::move(text)};
    return r;
  };

  // The total time-out: the whole walk, started again for the resend of an unprocessed request.
  asio::steady_timer total(ex);
  const auto arm_total = [&] {
    if (!s.timeout) return;
    // Setting a new expiry cancels the pending wait, whose handler then gets an error code and
    // does nothing. Calling this again therefore restarts the clock instead of adding a second
    // one.
    total.expires_after(*s.timeout);
    total.async_wait([call](boost::system::error_code ec) {
      if (!ec) call->gate.stop(StopReason::timeout);
    });
  };
  arm_total();

  // What a stopped walk reports: `reading` once the final answer's head arrived.
  const auto stopped_failure = [&](bool reading) -> Failure {
    const std::string lead = reading ? "error reading response body: " : "error sending request: ";
    switch (gate.stopped()) {
      case StopReason::timeout:
        return {Kind::timeout, lead + "operation timed out"};
      case StopReason::connect_timeout:
        return {Kind::timeout, "error sending request: connecting timed out"};
      default:
        return {Kind::cancelled, "request cancelled"};
    }
  };

  Hop hop;
  {
    std::string why;
    auto t = parse_target(call->request.url, why);
    if (!t) co_return fail(Kind::request, "builder error: " + why);
    hop.target = std::move(*t);
  }
  hop.method = call->request.method;
  hop.headers = call->request.headers;
  hop.body = call->request.body;
  hop.source = call->request.source;
  // Kept for the whole walk, since credentials are judged against the first address and not
  // against the previous hop.
  const Origin first_origin = hop.target.origin;
  bool answered =
      false;  // an answer (a followed redirect) arrived: the request reached the service
  std::uint64_t redirects = 0;

  for (;;) {  // each hop
    // Looked up anew for each hop, because a redirect can change the scheme or host that the
    // choice of proxy rests on.
    auto proxy = proxy_for(hop.target.origin);
    if (!proxy) co_return fail(Kind::request, "error sending request: " + proxy.error());
    // The proxy is part of the key, so a connection made through one is not taken for a direct
    // request to the same origin, whose key starts with "direct|".
    const std::string key = (*proxy ? (*proxy)->key() : std::string("direct")) + "|" +
                            hop.target.origin.scheme + "://" + hop.target.origin.host_port();
    bool fresh = false;   // the next attempt needs a new connection
    bool resent = false;  // the one resend of an unprocessed request was made
    const H2Connection* avoid = nullptr;
    std::optional<std::string> location;
    int redirect_status = 0;
    Failure failure{Kind::request, {}};
    bool done = false;

    for (;;) {  // each attempt of the hop
      std::shared_ptr<H2Connection> h2;
      std::unique_ptr<H1Connection> h1;
      // A fresh attempt passes over the pool, so a request that met a dead idle connection does
      // not go on to try the next idle one.
      if (!fresh) {
        h2 = pool->h2(key, avoid);
        if (!h2) h1 = pool->take_h1(key);
      }
      if (!h2 && !h1) {
        // Another walk is already connecting to this TLS origin. If that connection turns out to
        // be HTTP/2 this request can share it, so it waits and then looks in the pool again rather
        // than opening its own.
        if (!fresh && hop.target.origin.tls() && pool->connecting(key)) {
          co_await pool->wait_connecting(key, gate);
          if (gate.stopped() != StopReason::none) {
            failure = stopped_failure(false);
            break;
          }
          continue;
        }
        // A fresh attempt can get here while another walk's announcement stands. It must not make
        // or end one of its own then, or it would end the other walk's.
        const bool announce = hop.target.origin.tls() && !pool->connecting(key);
        if (announce) pool->begin_connecting(key);
        asio::steady_timer limit(ex);
        // Cancelling the timer does not recall a handler that is already queued with success. This
        // shared flag keeps such a late handler from stopping a call whose connection has just
        // been made.
        auto live = std::make_shared<bool>(true);
        if (s.connect_timeout) {
          limit.expires_after(*s.connect_timeout);
          limit.async_wait([call, live](boost::system::error_code ec) {
            if (!ec && *live) call->gate.stop(StopReason::connect_timeout);
          });
        }
        auto made = co_await connect(hop.target.origin, *proxy, s.tls, gate);
        *live = false;
        limit.cancel();
        if (!made) {
          if (announce) pool->end_connecting(key, std::nullopt);
          // A stop also makes the connect fail, so the gate is asked first; otherwise a time-out
          // would be reported as a connection error.
          failure = gate.stopped() != StopReason::none
                        ? stopped_failure(false)
                        : Failure{made.error().kind, made.error().description};
          break;
        }
        fresh = false;
        if (made->stream->alpn() == "h2") {
          h2 = H2Connection::start(std::move(made->stream));
          // Added before the announcement ends, so that walks released by it find the connection
          // in the pool.
          pool->add_h2(key, h2);
          if (announce) pool->end_connecting(key, true);
        } else {
          h1 = std::make_unique<H1Connection>(std::move(*made));
          if (announce) pool->end_connecting(key, false);
        }
      }

      // The answer's head: a redirect to follow, or the final answer.
      bool following = false;
      r = Response{};
      const auto on_head = [&](const H1Head& head) {
        const std::string* loc = head.find("location");
        // A redirect status without a Location, or with following switched off, is the final
        // answer and reaches the caller with its body.
        following = s.follow_redirects && is_redirect(head.status) && loc;
        if (following) {
          location = *loc;
          redirect_status = head.status;
          return true;
        }
        r.status = head.status;
        r.headers_received = true;
        return !call->sink || call->sink->head(head.status, head.content_length);
      };
      const auto on_data = [&](const char* p, std::size_t n) {
        if (following) return true;  // a redirect's own body is read and dropped
        if (call->sink) return call->sink->data(r.status, p, n);
        r.body.append(p, n);
        return true;
      };

      if (h1) {
        H1Request wire{h1_head(hop, s, *proxy), hop.body, hop.source};
        const H1Outcome out = co_await h1->exchange(wire, gate, on_head, on_data);
        using End = H1Outcome::End;
        if (out.end == End::complete) {
          // Only a completed exchange leaves the connection at the start of a new answer. After
          // the other outcomes it is dropped with `h1`.
          pool->give_back(key, std::move(h1));
          done = true;
          break;
        }
        if (out.end == End::unsent) {
          fresh = true;  // nothing of it left: its first send is still to come
          continue;
        }
        const bool reused = h1->reused();
        switch (out.end) {
          case End::stopped:
            // An interrupted redirect counts as still sending, because the caller has seen nothing
            // of an answer yet.
            failure = stopped_failure(out.head_seen && !following);
            break;
          case End::body_failed:
            failure = {Kind::request, "error sending request: the request body could not be read"};
            break;
          case End::refused:
            failure = {Kind::decode, "error reading response body: the receiver refused the body"};
            break;
          default:
            if (out.head_seen && !following) {
              failure = {Kind::body,
                         "error reading response body: " +
                             (out.error.empty() ? std::string("connection closed") : out.error)};
            } else {
              failure = {Kind::request,
                         std::string("error sending request: connection closed before an answer "
                                     "arrived") +
                             (reused ? " (reused connection)" : "")};
            }
        }
        break;
      }

      // HTTP/2: one stream of a connection others may share.
      auto watch = std::make_shared<StreamWatch>();
      watch->wake = std::make_shared<asio::steady_timer>(ex);
      watch->head_fn = on_head;
      watch->data_fn = on_data;
      // Read before submitting, so that this request's own stream is not counted.
      const bool shared_before = h2->active_streams() > 0;
      const auto id = h2->submit(h2_request(hop, s), watch);
      if (!id) {
        // No stream was opened, so nothing was sent and the one resend stays unused; the next
        // lookup is told to pass over this connection.
        avoid = h2.get();
        continue;
      }
      // Holds the connection and the watch by value, so a stop can cancel the stream and wake the
      // walk without touching the walk's own locals.
      gate.on_stop([h2, sid = *id, watch] {
        h2->cancel(sid);
        watch->wake->cancel();
      });
      bool cancel_sent = false;
      while (!watch->ended && gate.stopped() == StopReason::none) {
        // After the receiver's refusal the stream is cancelled once, and the loop goes on until
        // on_end reports how it ended.
        if (watch->refused && !cancel_sent) {
          cancel_sent = true;
          h2->cancel(*id);
          continue;
        }
        watch->wake->expires_at(asio::steady_timer::time_point::max());
        co_await watch->wake->async_wait(use_tuple);
      }
      gate.clear();
      watch->detached = true;
      const bool reading = watch->head_seen && !following;
      // A whole answer wins over a stop that came in at the same moment; a stream that ended in
      // another way is reported as stopped.
      if (gate.stopped() != StopReason::none &&
          !(watch->ended && watch->end == StreamEnd::complete)) {
        failure = stopped_failure(reading);
        break;
      }
      const std::string stream = "(HTTP/2 stream " + std::to_string(*id) + ")";
      switch (watch->end) {
        case StreamEnd::complete:
          done = true;
          break;
        case StreamEnd::unprocessed:
          if (!resent) {
            // Nothing of it was acted on (a redirect's follow-up no less: the redirect answered
            // the request before it): this is still its first send, with the whole total
            // time-out, on another connection.
            resent = true;
            fresh = true;
            avoid = h2.get();
            arm_total();
            continue;
          }
          // A second refusal within the hop. `resent` starts anew with each hop, so a redirect's
          // follow-up has a resend of its own.
          failure = {
              Kind::connect,
              "error sending request: the service refused the request unprocessed " + stream};
          break;
        case StreamEnd::reset:
          failure = {
              reading ? Kind::body : Kind::request,
              std::string(reading ? "error reading response body: " : "error sending request: ") +
                  "the service reset the stream " + stream + " with error code " +
                  std::to_string(watch->code)};
          break;
        case StreamEnd::body_failed:
          failure = {Kind::request, "error sending request: the request body could not be read"};
          break;
        case StreamEnd::cancelled:
          failure = watch->refused
                        ? Failure{Kind::decode,
                                  "error reading response body: the receiver refused the body"}
                        : Failure{Kind::cancelled, "request cancelled"};
          break;
        case StreamEnd::connection_lost:
          failure =
              reading
                  ? Failure{Kind::body, "error reading response body: connection closed " + stream}
                  : Failure{Kind::request,
                            "error sending request: connection closed before an answer "
                            "arrived" +
                                std::string(shared_before || resent ? " (reused connection)" : "")};
          break;
      }
      break;
    }

    if (!done) {
      // A request that reached the service (its redirect answered) is never for the retry
      // policy to send again, whatever its follow-up met.
      if (answered && failure.kind == Kind::connect) failure.kind = Kind::request;
      co_return fail(failure.kind, std::move(failure.text));
    }
    if (!location) break;  // the answer

    // A redirect to follow.
    answered = true;
    // With a limit of 10, ten redirects are followed and the eleventh fails; with 0 the first one
    // fails, whereas follow_redirects = false would return it as the answer.
    if (redirects >= s.max_redirects) {
      co_return fail(Kind::redirect, "error following redirect: too many redirects (more than " +
                                         std::to_string(s.max_redirects) + ")");
    }
    ++redirects;
    std::string why;
    auto next = resolve_location(hop.target, *location, why);
    if (!next) co_return fail(Kind::redirect, "error following redirect: " + why);
    hop.target = std::move(*next);
    // 307 and 308 skip this block and send the same method and body again to the new address.
    if (redirect_status == 301 || redirect_status == 302 || redirect_status == 303) {
      // The follow-up asks for what the answer points at: a GET, without the body.
      hop.method = "GET";
      hop.body = nullptr;
      hop.source = nullptr;
      std::erase_if(hop.headers, [](const auto& kv) { return iequals(kv.first, "content-type"); });
    }
    // Once removed they are not restored: a walk from A to B and back to A arrives without them.
    if (hop.target.origin != first_origin) {
      // Credentials stay with the origin they were given for.
      std::erase_if(hop.headers, [](const auto& kv) {
        return iequals(kv.first, "authorization") || iequals(kv.first, "cookie");
      });
    }
    // Left set, it would make the next hop's final answer look like another redirect.
    location.reset();
  }
  // Ends the pending wait so that it cannot stop the gate of a finished call. On the early returns
  // the timer's destructor does this.
  total.cancel();
  co_return r;
}

}  // namespace kestrali_http_client::engine
