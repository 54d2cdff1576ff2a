// Name lookups for new connections, each on a thread of its own. getaddrinfo can be neither
// cancelled nor bounded (a name server that never answers holds it for its whole time-out times
// its attempts), and Asio's resolver runs the lookups of one io_context one after another on one
// thread: a lookup that hangs would hold up every other request that needs one. Here a waiting
// walk ends its wait at once when its gate stops it; the lookup finishes on its thread in the
// background and its result is dropped.
//
// What such a thread may touch, by construction: only the state it shares with its waiter
// (heap, shared ownership) and trivially destructible globals. It posts its wake-up to the
// waiter's executor only under the state's lock and only while the waiter is registered there,
// and the waiter lives inside its io_context's handlers (a suspended coroutine), so it leaves
// the state, under that lock, before that io_context is gone. Once the process is exiting (the
// first lookup registers an exit handler, which runs before the static destructors of anything
// made earlier) it posts nothing. A forked child has no lookup threads: a lookup begun before the
// fork is never waited for there, nor its lock taken.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "kestrali_http_client/engine.hpp"
#include "wire/result.hpp"

namespace kestrali_http_client::engine {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// The TCP addresses of `host` (a name, or an address, which needs no lookup) on `port`, in the
// order getaddrinfo gives them (any family, no flags), or the failure as Asio's resolver reports
// it (its error codes). Strand only; stopped through `gate` (the error is then
// operation_aborted, and `gate.stopped()` tells why).
asio::awaitable<wire::Result<Endpoints, boost::system::error_code>> resolve(const std::string& host,
                                                                            std::uint16_t port,
                                                                            Gate& gate);

// What stands for getaddrinfo in lookups started from now on (null: getaddrinfo itself); what it
// returns is released with freeaddrinfo. For tests.
using LookupFunction = int (*)(const char* host, const char* service, const addrinfo* hints,
                               addrinfo** out);
void set_lookup_for_testing(LookupFunction fn);

}  // namespace kestrali_http_client::engine
