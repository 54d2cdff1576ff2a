// The public face of the HTTP client: settings built once, requests checked and traced, then
// handed to the pool's strand (walk.cpp) and their outcome handed back to whoever waits.
#include "kestrali_http_client/http.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "kestrali_http_client/walk.hpp"
#include "rt/runtime.hpp"
#include "shared_tracing/event.hpp"
#include "shared_tracing/propagation.hpp"
#include "wire/url_text.hpp"

namespace kestrali_http_client {

namespace {
constexpr std::string_view kTarget = "kestrali_http_client::http";

std::chrono::nanoseconds to_duration(const config::SecondsDuration& d) {
  // A limit of zero would fail every request at once: 1 ms at least. Beyond a century is none.
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600;
  const auto ns = d.secs >= kCentury
                      ? std::chrono::nanoseconds(std::chrono::seconds(kCentury))
                      : std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
  return std::max<std::chrono::nanoseconds>(ns, std::chrono::milliseconds(1));
}

// Where an outcome goes, once: the awaiting side's handler, or nowhere once that side's context
// shut down.
class Completion {
 public:
  explicit Completion(std::function<void(Response)> fn) : fn_(std::move(fn)) {}
  void finish(Response r) {
    std::lock_guard lock(mu_);
    if (!fn_) return;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn(std::move(r));  // posts, under the lock: a shutdown sees no post or a finished one
  }
  void abandon() {
    std::function<void(Response)> dropped;
    std::lock_guard lock(mu_);
    dropped = std::move(fn_);
    fn_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::function<void(Response)> fn_;
};

// The calls awaited from one execution context. When that context shuts down (its runtime is
// being destroyed) their completions are dropped instead of being posted into it later.
class PendingCalls final : public asio::execution_context::service {
 public:
  using key_type = PendingCalls;
  static inline asio::execution_context::id id;

  explicit PendingCalls(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Completion>& c) {
    std::lock_guard lock(mu_);
    std::erase_if(pending_, [](const std::weak_ptr<Completion>& w) { return w.expired(); });
    pending_.push_back(c);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Completion>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(pending_);
    }
    for (auto& w : all)
      if (auto c = w.lock()) c->abandon();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Completion>> pending_;
};

constexpr std::string_view kForked =
    "error sending request: the client was made before this process forked; make a new one here";

}  // namespace

// Visible ASCII, space, tab and bytes >= 0x80 may stand in a header value.
const char* header_value_problem(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n') return "a line break (CR or LF)";
    if (c == 0) return "a NUL byte";
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "a control character";
  }
  return nullptr;
}

struct HttpClient::Settings : engine::Settings {};

// The pool and what runs it, shared by the copies of a client. The pool's context belongs to
// no thread: a thread that waits for its own request runs it meanwhile (so a lone caller's
// request goes from its call to the socket and back without a thread hop), and while
// requests awaited from coroutines are in flight, a background thread runs it for them.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(std::optional<IoDriver> background)
      : io_(rt::Runtime::Lent{}),
        pool_(std::make_shared<engine::Pool>(asio::make_strand(io_.executor()))),
        background_(std::move(background)) {}
  ~Engine() {
    if (io_.inherited()) {
      // The parent's pool, whose strand and context a thread of the parent may have held locked
      // at the fork: left as it is, like the context.
      static_cast<void>(new std::shared_ptr<engine::Pool>(std::move(pool_)));
      return;
    }
    // Closed now when this thread may run the context, else by the next thread that does: the
    // context goes with its last holder.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    asio::post(pool_->strand(), [p = pool_, closed] {
      p->close_all();
      closed->store(true);
    });
    io_.lend([&] { return closed->load(); },
             std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    pool_.reset();
    // May be the background runtime's last owner: its thread is joined (or handed to a
    // reaper) here.
    background_.reset();
  }

  void start(std::shared_ptr<const engine::Settings> settings, std::shared_ptr<engine::Call> call,
             std::shared_ptr<Completion> done) {
    // What the service said while nobody ran the pool (a GOAWAY, a close) is read before a
    // connection is chosen.
    io_.poll();
    asio::co_spawn(
        pool_->strand(), engine::walk(pool_, std::move(settings), call),
        [done = std::move(done)](std::exception_ptr e, Response r) {
          if (e) {
            r = Response{};
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              r.error = HttpError{HttpError::Kind::request,
                                  std::string("error sending request: ") + x.what()};
            } catch (...) {
              r.error =
                  HttpError{HttpError::Kind::request, "error sending request: unknown failure"};
            }
          }
          if (r.error) {
            if (shared_tracing::enabled(shared_tracing::Level::debug, kTarget)) {
              shared_tracing::event(shared_tracing::Level::debug, kTarget, "HTTP request failed",
                                    {shared_tracing::display("error", r.error->description)});
            }
          } else {
            shared_tracing::event(shared_tracing::Level::debug, kTarget, "HTTP response",
                                  {{"status", static_cast<std::int64_t>(r.status)}});
          }
          done->finish(std::move(r));
        });
  }

  // A request awaited from a coroutine: the background thread runs the pool until no such
  // request is in flight.
  void start_awaited(std::shared_ptr<const engine::Settings> settings,
                     std::shared_ptr<engine::Call> call, std::shared_ptr<Completion> done) {
    {
      std::lock_guard lock(awaited_->mu);
      ++awaited_->in_flight;
    }
    start(std::move(settings), std::move(call),
          std::make_shared<Completion>(
              [done = std::move(done), awaited = awaited_, wake = io_.waker()](Response r) {
                done->finish(std::move(r));
                {
                  std::lock_guard lock(awaited->mu);
                  --awaited->in_flight;
                }
                wake();
              }));
    std::lock_guard lock(awaited_->mu);
    if (awaited_->driven) return;
    awaited_->driven = true;
    post_drive();
  }

  // The calling thread runs the pool until its call ends; false when nothing may run it any
  // more (the process is ending, or this is a forked child's copy of the parent's pool).
  bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) {
    return io_.lend(done, until);
  }
  rt::Runtime::Waker waker() const { return io_.waker(); }
  bool inherited() const { return io_.inherited(); }

  void stop(const std::shared_ptr<engine::Call>& call) {
    asio::post(pool_->strand(), [call] { call->gate.stop(engine::StopReason::cancelled); });
  }

 private:
  struct Awaited {
    std::mutex mu;
    std::size_t in_flight = 0;
    bool driven = false;  // the background thread has the drive
  };

  // One slice, then the thread goes back to its own context's other work: the drive is posted
  // again while such requests are in flight.
  void drive_awaited() {
    const auto none = [a = awaited_.get()] {
      std::lock_guard lock(a->mu);
      return a->in_flight == 0;
    };
    const bool runs = !rt::Runtime::stopping_here() &&
                      io_.lend(none, std::chrono::steady_clock::now() + kInterruptCheckEvery);
    std::lock_guard lock(awaited_->mu);
    // Given up only with the lock held: a request starting now finds the drive free and hands
    // it out again.
    if (awaited_->in_flight == 0 || !runs) {
      awaited_->driven = false;
      return;
    }
    post_drive();
  }

  // With awaited_->mu held.
  void post_drive() {
    if (!background_) {
      auto own = std::make_shared<rt::Runtime>(1, "kestrali-http");
      background_.emplace(IoDriver{own->executor(), own});
    }
    asio::post(background_->executor, [self = shared_from_this()] { self->drive_awaited(); });
  }

  rt::Runtime io_;
  std::shared_ptr<engine::Pool> pool_;
  std::optional<IoDriver> background_;  // none: one of its own, at the first need
  std::shared_ptr<Awaited> awaited_ = std::make_shared<Awaited>();
};

namespace {

template <class Token>
auto async_run(std::shared_ptr<Engine> engine, std::shared_ptr<const engine::Settings> settings,
               std::shared_ptr<engine::Call> call, Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [](auto handler, std::shared_ptr<Engine> e, std::shared_ptr<const engine::Settings> s,
         std::shared_ptr<engine::Call> c) {
        using H = std::decay_t<decltype(handler)>;
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<std::optional<H>>(std::move(handler));
        auto done = std::make_shared<Completion>([held, ex](Response r) {
          asio::post(ex, [held, r = std::move(r)]() mutable {
            H h = std::move(**held);
            held->reset();
            std::move(h)(std::move(r));
          });
        });
        asio::use_service<PendingCalls>(asio::query(ex, asio::execution::context)).add(done);
        if (slot.is_connected()) {
          slot.assign([we = std::weak_ptr<Engine>(e),
                       wc = std::weak_ptr<engine::Call>(c)](asio::cancellation_type) {
            auto ee = we.lock();
            auto cc = wc.lock();
            if (ee && cc) ee->stop(cc);
          });
        }
        e->start_awaited(std::move(s), std::move(c), std::move(done));
      },
      token, std::move(engine), std::move(settings), std::move(call));
}

asio::awaitable<Response> run_call(std::shared_ptr<Engine> engine,
                                   std::shared_ptr<const engine::Settings> settings,
                                   std::shared_ptr<engine::Call> call) {
  co_return co_await async_run(std::move(engine), std::move(settings), std::move(call),
                               asio::use_awaitable);
}

asio::awaitable<Response> refuse(HttpError error) {
  Response r;
  r.error = std::move(error);
  co_return r;
}

}  // namespace

asio::awaitable<Response> HttpClient::execute(Request request) const {
  // Nothing queued on the parent's pool: its context may have been locked at the fork.
  if (engine_->inherited())
    return refuse(HttpError{HttpError::Kind::request, std::string(kForked)});
  auto call = prepare(std::move(request), nullptr);
  if (!call) return refuse(std::move(call).error());
  return run_call(engine_, settings_, std::move(*call));
}

std::optional<Response> HttpClient::perform(Request request, const Interrupted& interrupted,
                                            std::shared_ptr<ResponseSink> sink) const {
  const auto failed = [](HttpError error) {
    Response r;
    r.error = std::move(error);
    return r;
  };
  // Nothing queued on the parent's pool: its context may have been locked at the fork.
  if (engine_->inherited())
    return failed(HttpError{HttpError::Kind::request, std::string(kForked)});
  auto call = prepare(std::move(request), std::move(sink));
  if (!call) return failed(std::move(call).error());
  struct Waiter {
    std::atomic<bool> done{false};
    Response outcome;
  };
  auto waiter = std::make_shared<Waiter>();
  engine_->start(settings_, *call,
                 std::make_shared<Completion>([waiter, wake = engine_->waker()](Response r) {
                   waiter->outcome = std::move(r);
                   waiter->done.store(true, std::memory_order_release);
                   wake();
                 }));
  const std::function<bool()> done = [&w = *waiter] {
    return w.done.load(std::memory_order_acquire);
  };
  for (;;) {
    const bool runs =
        engine_->run_until(done, std::chrono::steady_clock::now() + kInterruptCheckEvery);
    if (done()) return std::move(waiter->outcome);
    if (!runs)
      return failed(
          HttpError{HttpError::Kind::request, "error sending request: the process is ending"});
    if (interrupted && interrupted()) {
      // From here the walk never touches the sink; it closes its connection when the pool
      // next runs, which this thread lets it do for a moment.
      if ((*call)->sink) (*call)->sink->close();
      engine_->stop(*call);
      engine_->run_until(done, std::chrono::steady_clock::now() + kInterruptCheckEvery);
      return std::nullopt;
    }
  }
}

wire::Result<std::shared_ptr<engine::Call>, HttpError> HttpClient::prepare(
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
  auto call = std::make_shared<engine::Call>();
  call->request = std::move(request);
  if (sink) call->sink = std::make_shared<engine::SinkGate>(std::move(sink));
  return call;
}

const std::string& HttpClient::user_agent() const {
  return settings_->user_agent;
}

wire::Result<HttpClient, error::Error> ClientBuilder::build() const {
  if (user_agent && header_value_problem(*user_agent)) {
    return wire::unexpected(
        error::Error{error::Error::ClientBuild{"builder error: invalid user agent header value"}});
  }
  auto settings = std::make_shared<HttpClient::Settings>();
  if (tls) {
    settings->tls = *tls;
  } else {
    // No trust given: the system's roots, verified by the same rules.
    auto built = tls::build_tls_config(config::HttpClientConfig{});
    if (!built)
      return wire::unexpected(error::Error{
          error::Error::ClientBuild{"builder error: the TLS trust could not be read"}});
    settings->tls = std::move(*built);
  }
  if (connect_timeout) settings->connect_timeout = to_duration(*connect_timeout);
  if (timeout) settings->timeout = to_duration(*timeout);
  if (user_agent) settings->user_agent = *user_agent;
  settings->follow_redirects = follow_redirects;
  settings->max_redirects = max_redirects;
  HttpClient client;
  client.settings_ = std::move(settings);
  client.engine_ = std::make_shared<Engine>(driver);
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
