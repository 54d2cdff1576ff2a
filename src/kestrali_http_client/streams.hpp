// The byte streams a connection runs over: a TCP socket, and TLS over any stream (a socket, or a
// tunnel through an HTTPS proxy's own TLS). Strand only.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "kestrali_http_client/engine.hpp"

namespace kestrali_http_client::engine {

std::unique_ptr<Stream> tcp_stream(asio::ip::tcp::socket socket);

// TLS client over `inner`, not yet shaken hands; `ctx` set up by the caller (roots, ALPN).
class TlsStream : public Stream {
 public:
  virtual ~TlsStream() = default;
  virtual asio::awaitable<boost::system::error_code> handshake() = 0;
  virtual SSL* native() = 0;
};
std::unique_ptr<TlsStream> tls_stream(std::unique_ptr<Stream> inner,
                                      std::shared_ptr<asio::ssl::context> ctx);

}  // namespace kestrali_http_client::engine
