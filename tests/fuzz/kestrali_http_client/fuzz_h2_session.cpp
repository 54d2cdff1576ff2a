// What an HTTP/2 service sends is untrusted: any bytes after the server's first SETTINGS, fed to
// a client connection with three requests open (a GET, an upload from a string, one from a
// BodySource), in reads of a size the input chooses, give every stream exactly one end and no
// event after it, never a crash; never "unprocessed" after a final head. The first input byte picks
// the read size and what the client does meanwhile (stop reading a body, cancel a stream, close
// gracefully).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kestrali_http_client/h2_connection.hpp"
#include "kestrali_http_client/http.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = kestrali_http_client::engine;

// The server's side: an empty SETTINGS frame, then the input; then EOF. Writes are taken whole.
class FuzzStream final : public engine::Stream {
 public:
  FuzzStream(asio::any_io_executor executor, std::string input, std::size_t chunk)
      : executor_(std::move(executor)), input_(std::move(input)), chunk_(chunk) {}

  asio::any_io_executor get_executor() const override { return executor_; }
  void async_read_some(asio::mutable_buffer buffer, Handler handler) override {
    if (closed_) return post(std::move(handler), asio::error::operation_aborted, 0);
    if (offset_ == input_.size()) return post(std::move(handler), asio::error::eof, 0);
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size() - offset_});
    std::memcpy(buffer.data(), input_.data() + offset_, n);
    offset_ += n;
    post(std::move(handler), {}, n);
  }
  void async_write(asio::const_buffer buffer, Handler handler) override {
    if (closed_) return post(std::move(handler), asio::error::operation_aborted, 0);
    post(std::move(handler), {}, buffer.size());
  }
  void close() override { closed_ = true; }
  std::string_view alpn() const override { return "h2"; }

 private:
  void post(Handler handler, boost::system::error_code ec, std::size_t n) {
    asio::post(executor_, [handler = std::move(handler), ec, n] { handler(ec, n); });
  }
  asio::any_io_executor executor_;
  std::string input_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  bool closed_ = false;
};

struct Events : engine::H2StreamEvents {
  int ends = 0;
  bool head = false;
  std::size_t received = 0;
  std::size_t stop_after = ~std::size_t{0};
  void on_head(int status, engine::Headers) override {
    if (ends != 0 || head || status < 200) std::abort();
    head = true;
  }
  bool on_data(const char*, std::size_t size) override {
    if (ends != 0 || !head) std::abort();
    received += size;
    return received < stop_after;
  }
  void on_end(engine::StreamEnd end, std::uint32_t) override {
    if (ends != 0) std::abort();
    // A final head means the service took the request: never "unprocessed"; "complete" has one.
    if (end == engine::StreamEnd::unprocessed && head) std::abort();
    if (end == engine::StreamEnd::complete && !head) std::abort();
    ++ends;
  }
};

class Source : public kestrali_http_client::BodySource {
 public:
  std::uint64_t size() const override { return 20000; }
  bool read(std::uint64_t offset, char* out, std::size_t n) override {
    if (offset + n > size()) std::abort();
    std::memset(out, 's', n);
    return offset < 15000 || !fail_;
  }
  bool fail_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::size_t chunk = (control & 0x0f) == 0 ? 65536 : (control & 0x0f) * 7;
  std::string input("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // SETTINGS, empty
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);

  asio::io_context ioc;
  auto connection = engine::H2Connection::start(
      std::make_unique<FuzzStream>(ioc.get_executor(), std::move(input), chunk));
  std::vector<std::shared_ptr<Events>> events;
  std::vector<std::int32_t> ids;
  auto source = std::make_shared<Source>();
  source->fail_ = (control & 0x10) != 0;
  for (int i = 0; i < 3; ++i) {
    auto e = std::make_shared<Events>();
    if ((control & 0x20) != 0 && i == 0) e->stop_after = 10;
    engine::H2Request request{
        i == 0 ? "GET" : "POST", "https", "service.test", "/r", {}, nullptr, nullptr};
    request.headers = {{"Accept", "*/*"}};
    if (i == 1) request.body = std::make_shared<const std::string>(100000, 'b');
    if (i == 2) request.source = source;
    auto id = connection->submit(std::move(request), e);
    if (!id) std::abort();  // a fresh connection takes three streams
    events.push_back(e);
    ids.push_back(*id);
  }
  if ((control & 0x40) != 0) {
    asio::post(ioc, [&] { connection->cancel(ids[1]); });
  }
  if ((control & 0x80) != 0) {
    asio::post(ioc, [&] { connection->close(false); });
  }
  ioc.run();
  connection->close(true);
  ioc.restart();
  ioc.run();
  for (const auto& e : events) {
    if (e->ends != 1) std::abort();
  }
  std::weak_ptr<engine::H2Connection> weak = connection;
  connection.reset();
  if (!weak.expired()) std::abort();
  return 0;
}
