// Making a connection to an origin: the name resolved (each lookup on a thread of its own:
// resolve.hpp), TCP connected (each address in turn), through the proxy if there is one (over TLS
// to an https:// proxy, then CONNECT for an https target), and the TLS handshake for https with
// ALPN "h2" then "http/1.1" (plain http is HTTP/1.1 only). Every server is verified by
// tls::verify_servers, the proxy's against its own address. Strand only; stopped through the
// walk's Gate.
#pragma once

#include <memory>
#include <optional>

#include "kestrali_http_client/engine.hpp"
#include "kestrali_http_client/http.hpp"
#include "kestrali_http_client/proxy.hpp"
#include "kestrali_http_client/tls.hpp"
#include "wire/result.hpp"

namespace kestrali_http_client::engine {

struct Connected {
  std::unique_ptr<Stream> stream;
  int fd = -1;  // the TCP socket under it, to look at while the connection is idle
};

asio::awaitable<wire::Result<Connected, HttpError>> connect(const Origin& target,
                                                            const std::optional<Proxy>& proxy,
                                                            const tls::TlsConfig& tls, Gate& gate);

}  // namespace kestrali_http_client::engine
