/*
 * Puts plain TCP and TLS behind the same Stream interface, so callers read and write either alike.
 * Tls passes plaintext to asio's ssl stream, which moves the encrypted records through Layer into
 * the inner Stream. Each wrapper owns what it wraps, and closing a Tls closes the streams beneath
 * it. The handshake has to succeed before application data is read or written.
 */
#include "kestrali_http_client/streams.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

namespace kestrali_http_client::engine {

namespace {

class Tcp final : public Stream {
 public:
  explicit Tcp(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  asio::any_io_executor get_executor() const override {
    return const_cast<asio::ip::tcp::socket&>(socket_).get_executor();
  }
  void async_read_some(asio::mutable_buffer b, Handler h) override {
    socket_.async_read_some(b, std::move(h));
  }
  void async_write(asio::const_buffer b, Handler h) override {
    asio::async_write(socket_, b, std::move(h));
  }
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  std::string_view alpn() const override { return {}; }

 private:
  asio::ip::tcp::socket socket_;
};

// A Stream as the next layer of asio::ssl::stream.
class Layer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = Layer;
  explicit Layer(std::unique_ptr<Stream> s) : inner_(std::move(s)) {}
  executor_type get_executor() const { return inner_->get_executor(); }
  Layer& lowest_layer() { return *this; }
  Stream& inner() { return *inner_; }

  template <class Buffers, class H>
  void async_read_some(const Buffers& buffers, H&& handler) {
    // Held by shared pointer so that the lambda stays copyable even when the handler is move-only.
    auto h = std::make_shared<std::decay_t<H>>(std::forward<H>(handler));
    // Only the first buffer of the sequence is filled; a short read is allowed by the contract of
    // async_read_some.
    inner_->async_read_some(*asio::buffer_sequence_begin(buffers),
                            [h](boost::system::error_code ec, std::size_t n) { (*h)(ec, n); });
  }
  template <class Buffers, class H>
  void async_write_some(const Buffers& buffers, H&& handler) {
    auto h = std::make_shared<std::decay_t<H>>(std::forward<H>(handler));
    // Writes the whole first buffer and reports its size, so a caller with more buffers sees a
    // partial write and has to continue.
    inner_->async_write(*asio::buffer_sequence_begin(buffers),
                        [h](boost::system::error_code ec, std::size_t n) { (*h)(ec, n); });
  }

 private:
  std::unique_ptr<Stream> inner_;
};

class Tls final : public TlsStream {
 public:
  Tls(std::unique_ptr<Stream> inner, std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(Layer(std::move(inner)), *ctx_) {}
  asio::any_io_executor get_executor() const override {
    return const_cast<asio::ssl::stream<Layer>&>(stream_).next_layer().get_executor();
  }
  void async_read_some(asio::mutable_buffer b, Handler h) override {
    stream_.async_read_some(b, std::move(h));
  }
  void async_write(asio::const_buffer b, Handler h) override {
    asio::async_write(stream_, b, std::move(h));
  }
  // Closes the transport directly, without sending a TLS close_notify.
  void close() override { stream_.next_layer().inner().close(); }
  std::string_view alpn() const override {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    // The view points into memory owned by the SSL object, so it must not outlive this stream. It
    // is empty when no protocol was negotiated.
    SSL_get0_alpn_selected(const_cast<asio::ssl::stream<Layer>&>(stream_).native_handle(), &p, &n);
    return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
  }
  asio::awaitable<boost::system::error_code> handshake() override {
    // A failed handshake comes back as a value through the tuple instead of being thrown.
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, use_tuple);
    co_return ec;
  }
  SSL* native() override { return stream_.native_handle(); }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<Layer> stream_;
};

}  // namespace

std::unique_ptr<Stream> tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<Tcp>(std::move(socket));
}

std::unique_ptr<TlsStream> tls_stream(std::unique_ptr<Stream> inner,
                                      std::shared_ptr<asio::ssl::context> ctx) {
  return std::make_unique<Tls>(std::move(inner), std::move(ctx));
}

}  // namespace kestrali_http_client::engine
