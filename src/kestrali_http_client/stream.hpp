// A connected byte stream one HTTP connection runs over: TCP, TLS over TCP, or either inside a
// proxy's CONNECT tunnel. Type-erased so the HTTP/1.1 and HTTP/2 connections are written once for
// every way of reaching the service. Every call, and every completion handler, runs on the
// stream's executor (the pool's strand); one read and one write may be pending at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace kestrali_http_client::engine {

namespace asio = boost::asio;

class Stream {
 public:
  using Handler = std::function<void(boost::system::error_code, std::size_t)>;

  virtual ~Stream() = default;

  virtual asio::any_io_executor get_executor() const = 0;
  // At least one byte, or an error (asio::error::eof when the peer closed cleanly).
  virtual void async_read_some(asio::mutable_buffer buffer, Handler handler) = 0;
  // The whole buffer, or an error.
  virtual void async_write(asio::const_buffer buffer, Handler handler) = 0;
  // Ends pending operations (their handlers see asio::error::operation_aborted) and closes the
  // socket; idempotent.
  virtual void close() = 0;
  // The protocol the TLS handshake chose by ALPN: "h2", "http/1.1", or empty (plain TCP, or the
  // service chose none).
  virtual std::string_view alpn() const = 0;
};

}  // namespace kestrali_http_client::engine
