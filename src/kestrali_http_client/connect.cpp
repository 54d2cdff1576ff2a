/*
 * Builds a connection layer by layer. `connect` resolves and dials the first hop, and each further
 * step wraps or uses the stream the previous one left in `Connected`: `secure` takes ownership of
 * it and hands back a TLS stream, while `tunnel` only borrows it to send CONNECT. Each wait
 * follows one pattern: register a way out with the `Gate`, wait, clear the hook, then ask whether
 * the walk was stopped before looking at the wait's own error. Keep that order, since a stop shows
 * up as an ordinary I/O error and would otherwise be reported as a connect failure.
 */
#include "kestrali_http_client/connect.hpp"

#include <openssl/ssl.h>

#include <openssl/x509v3.h>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrali_http_client/resolve.hpp"
#include "kestrali_http_client/streams.hpp"

namespace kestrali_http_client::engine {

namespace {

using tcp = asio::ip::tcp;
using Outcome = wire::Result<Connected, HttpError>;

HttpError failure(HttpError::Kind kind, std::string text) {
  return HttpError{kind, "error sending request: " + std::move(text)};
}

// Expects the host without brackets: "::1" parses as an address, "[::1]" does not. The error_code
// overload makes a host name a plain false instead of an exception.
bool is_ip(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The TLS handshake over `inner` with the server `host` (as the address writes it).
asio::awaitable<wire::Result<std::unique_ptr<Stream>, HttpError>> secure(
    std::unique_ptr<Stream> inner, const Origin& server, const tls::TlsConfig& config,
    bool offer_h2, Gate& gate) {
  using R = wire::Result<std::unique_ptr<Stream>, HttpError>;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Lets OpenSSL give back its read and write buffers while they are empty, which keeps idle
  // connections small.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // ALPN lists are length-prefixed names, here 1+2 and 1+8 bytes, 12 in all; `sizeof - 1` drops
  // the literal's terminating NUL, which would otherwise be read as one more, empty entry.
  static constexpr unsigned char kBoth[] = "\x02h2\x08http/1.1";
  static constexpr unsigned char kH1[] = "\x08http/1.1";
  if (offer_h2)
    SSL_CTX_set_alpn_protos(native, kBoth, sizeof kBoth - 1);
  else
    SSL_CTX_set_alpn_protos(native, kH1, sizeof kH1 - 1);
  // Starts as OK, so with verification off the check after the handshake passes and `ec` alone
  // decides.
  auto verdict = std::make_shared<tls::Verdict>(X509_V_OK);
  if (config.verification == tls::Verification::none) {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  } else {
    // The `set1` form takes a reference of its own, so `config.roots` keeps its store for further
    // connections.
    SSL_CTX_set1_cert_store(native, config.roots.get());
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    if (!tls::verify_servers(native, config, server.host, verdict))
      co_return wire::unexpected(failure(HttpError::Kind::request, "TLS could not be set up"));
  }
  auto stream = tls_stream(std::move(inner), ctx);
  const std::string name = server.bare_host();
  // An IP address is never sent as the name (SNI); the verification takes it from the address.
  if (!is_ip(name)) SSL_set_tlsext_host_name(stream->native(), name.c_str());
  TlsStream* raw = stream.get();
  // The hook holds a bare pointer into `stream`, so it has to be cleared before this coroutine
  // gives the stream away or destroys it.
  gate.on_stop([raw] { raw->close(); });
  const auto ec = co_await raw->handshake();
  gate.clear();
  if (gate.stopped() != StopReason::none)
    co_return wire::unexpected(failure(HttpError::Kind::cancelled, "stopped"));
  // Looked at before `ec`: a rejected certificate can fail the handshake too, and this way it is
  // reported as a `request` error with the verdict's text, not as a `connect` error.
  if (const long v = verdict->load(); v != X509_V_OK)
    co_return wire::unexpected(failure(HttpError::Kind::request, tls::verdict_text(v)));
  if (ec) {
    co_return wire::unexpected(
        failure(HttpError::Kind::connect,
                "TLS handshake with " + server.host_port() + " failed: " + ec.message()));
  }
  co_return R(std::unique_ptr<Stream>(std::move(stream)));
}

// Asks the proxy for a tunnel to `target`; its answer's head read and dropped.
asio::awaitable<std::optional<HttpError>> tunnel(Stream& s, const Origin& target,
                                                 const Proxy& proxy, Gate& gate) {
  // CONNECT needs the port even where it is the scheme's own, hence `host_port()` and not
  // `authority()`: "example.com:443".
  std::string ask =
      "CONNECT " + target.host_port() + " HTTP/1.1\r\nHost: " + target.host_port() + "\r\n";
  if (!proxy.authorization.empty()) ask += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  ask += "\r\n";
  gate.on_stop([&s] { s.close(); });
  auto [wec, wn] = co_await write_all(s, asio::buffer(ask), use_tuple);
  (void)wn;
  // A failed write skips the loop, and a read error lands in the same `wec`, so one check below
  // covers both. The size is tested before each read, so `head` can grow to 65535 + 1024 bytes at
  // most.
  std::string head;
  char buf[1024];
  // One byte at a time past the head would be slow; the proxy sends nothing after its head
  // until the tunnel carries the server's bytes, which only follow our own.
  while (!wec && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    auto [ec, n] = co_await read_some(s, asio::buffer(buf), use_tuple);
    if (ec) {
      wec = ec;
      break;
    }
    head.append(buf, n);
  }
  gate.clear();
  if (gate.stopped() != StopReason::none) co_return failure(HttpError::Kind::cancelled, "stopped");
  if (wec)
    co_return failure(HttpError::Kind::connect,
                      "the proxy set in " + proxy.setting + " closed the tunnel: " + wec.message());
  const auto end = head.find("\r\n\r\n");
  const auto invalid = [&] {
    return failure(HttpError::Kind::connect,
                   "the proxy set in " + proxy.setting + " gave no valid answer to CONNECT");
  };
  // In "HTTP/1.1 200" the status sits at offsets 9 to 11, so a head ending before offset 12 has no
  // room for it.
  if (end == std::string::npos || !head.starts_with("HTTP/1.") || end < 12) co_return invalid();
  const int status = std::atoi(head.substr(9, 3).c_str());
  // A refusal may come with a body (a page asking for credentials); a tunnel carries nothing
  // before our own bytes.
  if (status / 100 == 2 && end + 4 != head.size()) co_return invalid();
  // The kind depends on the status: 502 becomes `connect`, 407 becomes `request`.
  if (status / 100 != 2) {
    co_return failure(status >= 500 ? HttpError::Kind::connect : HttpError::Kind::request,
                      "the proxy set in " + proxy.setting + " refused the tunnel to " +
                          target.host_port() + " with status " + std::to_string(status));
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Outcome> connect(const Origin& target, const std::optional<Proxy>& proxy,
                                 const tls::TlsConfig& tls, Gate& gate) {
  auto ex = co_await asio::this_coro::executor;
  // The hop actually dialled; the target itself is not resolved here when a proxy is set.
  const Origin& first = proxy ? proxy->origin : target;
  const auto stopped = [&]() { return gate.stopped() != StopReason::none; };
  const auto cancelled = [] {
    return wire::unexpected(failure(HttpError::Kind::cancelled, "stopped"));
  };

  auto found = co_await resolve(first.bare_host(), first.port, gate);
  if (stopped()) co_return cancelled();
  if (!found) {
    co_return wire::unexpected(failure(
        HttpError::Kind::connect, (proxy ? "could not resolve the proxy set in " + proxy->setting
                                         : "could not resolve " + first.bare_host()) +
                                      ": " + found.error().message()));
  }
  const Endpoints endpoints = std::move(*found);
  tcp::socket socket(ex);
  // Closing the socket makes the pending connect complete with an error. The hook refers to the
  // local `socket`, so it is cleared before the socket is moved into the stream.
  gate.on_stop([&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  // On failure `cec` is the error of the last address tried.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
  (void)ep;
  gate.clear();
  if (stopped()) co_return cancelled();
  if (cec) {
    co_return wire::unexpected(failure(
        HttpError::Kind::connect, (proxy ? "could not connect to the proxy set in " + proxy->setting
                                         : "could not connect to " + first.host_port()) +
                                      ": " + cec.message()));
  }
  // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements.
  socket.set_option(tcp::no_delay(true));
  Connected out;
  // Read before the move, after which `socket` no longer has the descriptor. It is a borrowed
  // number: the stream does the closing.
  out.fd = socket.native_handle();
  out.stream = tcp_stream(std::move(socket));
  // HTTP/2 is not offered on this leg, because `tunnel` speaks HTTP/1.1 to the proxy.
  if (proxy && proxy->origin.tls()) {
    auto secured = co_await secure(std::move(out.stream), proxy->origin, tls, false, gate);
    if (!secured) co_return wire::unexpected(std::move(secured).error());
    out.stream = std::move(*secured);
  }
  // For an http target no tunnel is made: the returned stream ends at the proxy.
  if (proxy && target.tls()) {
    if (auto refused = co_await tunnel(*out.stream, target, *proxy, gate)) {
      out.stream->close();
      co_return wire::unexpected(std::move(*refused));
    }
  }
  // Behind an https proxy this runs TLS inside TLS, with `out.stream` already being the proxy's
  // TLS stream.
  if (target.tls()) {
    auto secured = co_await secure(std::move(out.stream), target, tls, true, gate);
    if (!secured) co_return wire::unexpected(std::move(secured).error());
    out.stream = std::move(*secured);
  }
  co_return Outcome(std::move(out));
}

}  // namespace kestrali_http_client::engine
