#include "kestrali_http_client/resolve.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kestrali_http_client::engine {

namespace {

using tcp = asio::ip::tcp;
using Resolved = wire::Result<Endpoints, boost::system::error_code>;

// Trivially destructible, all of them: a lookup thread may still run after the static destructors.
std::atomic<LookupFunction> g_resolve_with{nullptr};
std::atomic<bool> g_resolve_exiting{false};
std::atomic<int> g_resolve_posting{0};  // threads inside a post
std::atomic<unsigned> g_resolve_generation{0};
std::atomic<int> g_resolve_installed{0};  // 0 no, 1 under way, 2 yes

// A post in flight finishes before the static destructors start; none begins after.
void resolve_on_exit() {
  g_resolve_exiting.store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (g_resolve_posting.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

// The parent's lookup threads are not in the child: their states (perhaps locked) are left alone.
void resolve_on_fork_child() {
  g_resolve_generation.fetch_add(1);
  g_resolve_posting.store(0);
  int midway = 1;
  g_resolve_installed.compare_exchange_strong(midway, 0);
}

// At load: the order of fork handlers does not matter.
const bool g_resolve_fork_handled = pthread_atfork(nullptr, nullptr, &resolve_on_fork_child) == 0;

// On first use, so that the exit handler runs before the destructors of every static object made
// before (Asio's among them).
void install_exit_handler() {
  for (;;) {
    int seen = 0;
    if (g_resolve_installed.compare_exchange_strong(seen, 1)) {
      std::atexit(&resolve_on_exit);
      g_resolve_installed.store(2);
      return;
    }
    if (seen == 2) return;
    std::this_thread::yield();  // another thread installs it (a fork midway sets it back to 0)
  }
}

// One lookup: what its thread and its waiter share.
struct Lookup {
  std::string host;
  std::string service;
  unsigned generation = g_resolve_generation.load();

  std::mutex mu;
  // Left by the thread, under `mu`.
  bool done = false;
  int status = 0;  // getaddrinfo's
  int error = 0;   // errno, for EAI_SYSTEM
  Endpoints found;
  // Where the waiter is woken, while it is registered (under `mu`): only then the thread posts.
  std::optional<asio::any_io_executor> waiter;
  // The waiter's timer, cancelled to wake it. On the waiter's strand only.
  asio::steady_timer* wake = nullptr;

  bool in_this_process() const { return generation == g_resolve_generation.load(); }
};

// Asio's resolver's reading of getaddrinfo's failures, so the texts stay what they were.
boost::system::error_code lookup_error(int status, int error) {
  namespace e = asio::error;
  switch (status) {
    case 0:
      return {};
    case EAI_AGAIN:
      return e::host_not_found_try_again;
    case EAI_BADFLAGS:
      return e::invalid_argument;
    case EAI_FAIL:
      return e::no_recovery;
    case EAI_FAMILY:
      return e::address_family_not_supported;
    case EAI_MEMORY:
      return e::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return e::host_not_found;
    case EAI_SERVICE:
      return e::service_not_found;
    case EAI_SOCKTYPE:
      return e::socket_type_not_supported;
    default:  // EAI_SYSTEM
      return {error, e::get_system_category()};
  }
}

// The lookup thread's whole life: it owns its share of the state and nothing else.
void run_lookup(const std::shared_ptr<Lookup>& l) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const char* host = l->host.empty() ? nullptr : l->host.c_str();
  errno = 0;
  const LookupFunction with = g_resolve_with.load();
  const int status = with ? with(host, l->service.c_str(), &hints, &list)
                          : ::getaddrinfo(host, l->service.c_str(), &hints, &list);
  const int error = errno;
  Endpoints found;
  if (status == 0) {
    for (const addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      if (a->ai_addrlen > ep.capacity()) continue;
      ep.resize(a->ai_addrlen);
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      found.push_back(ep);
    }
    ::freeaddrinfo(list);
  }
  std::lock_guard lock(l->mu);
  l->done = true;
  l->status = status;
  l->error = error;
  l->found = std::move(found);
  if (!l->waiter) return;
  g_resolve_posting.fetch_add(1);
  if (!g_resolve_exiting.load()) {
    asio::post(*l->waiter, [l] {
      if (l->wake) l->wake->cancel();
    });
  }
  g_resolve_posting.fetch_sub(1);
}

// A detached thread with the asynchronous signals blocked (they belong to the threads that
// handle them).
std::error_code start_lookup(std::shared_ptr<Lookup> l) {
  sigset_t all, before;
  sigfillset(&all);
  for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, own);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::error_code failed;
  try {
    std::thread([l = std::move(l)] {
      pthread_setname_np(pthread_self(), "kestrali-dns");
      run_lookup(l);
    }).detach();
  } catch (const std::system_error& e) {
    failed = e.code();
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return failed;
}

// The waiter's place in its lookup: taken before the thread starts, left (under the lock) when
// the wait ends, or when the walk suspended in it is destroyed with its io_context.
class Registration {
 public:
  Registration(std::shared_ptr<Lookup> l, asio::any_io_executor ex, asio::steady_timer& wake)
      : l_(std::move(l)) {
    l_->waiter = std::move(ex);
    l_->wake = &wake;
  }
  ~Registration() {
    l_->wake = nullptr;
    if (!l_->in_this_process()) return;  // its lock may be held by a thread that is not here
    std::lock_guard lock(l_->mu);
    l_->waiter.reset();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // The outcome once the thread left it. A lookup begun before a fork never ends in the child.
  std::optional<Resolved> outcome() {
    if (!l_->in_this_process())
      return Resolved(wire::unexpected(asio::error::host_not_found_try_again));
    std::lock_guard lock(l_->mu);
    if (!l_->done) return std::nullopt;
    if (l_->status != 0) return Resolved(wire::unexpected(lookup_error(l_->status, l_->error)));
    return Resolved(std::move(l_->found));
  }

 private:
  std::shared_ptr<Lookup> l_;
};

}  // namespace

void set_lookup_for_testing(LookupFunction fn) {
  g_resolve_with.store(fn);
}

asio::awaitable<Resolved> resolve(const std::string& host, std::uint16_t port, Gate& gate) {
  boost::system::error_code literal;
  const auto ip = asio::ip::make_address(host, literal);
  if (!literal) co_return Endpoints{tcp::endpoint(ip, port)};

  (void)g_resolve_fork_handled;
  install_exit_handler();
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = std::to_string(port);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  Registration registration(lookup, ex, wake);
  if (const std::error_code failed = start_lookup(lookup))
    co_return wire::unexpected(
        boost::system::error_code(failed.value(), boost::system::system_category()));

  gate.on_stop([&wake] { wake.cancel(); });
  std::optional<Resolved> out;
  // The thread's wake-up is posted to this strand, so it cannot slip in between a look at the
  // outcome and the wait that follows it.
  while (gate.stopped() == StopReason::none && !(out = registration.outcome()))
    co_await wake.async_wait(use_tuple);
  gate.clear();
  if (!out) co_return wire::unexpected(boost::system::error_code(asio::error::operation_aborted));
  co_return std::move(*out);
}

}  // namespace kestrali_http_client::engine
