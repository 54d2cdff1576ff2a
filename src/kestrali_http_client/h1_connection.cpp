#include "kestrali_http_client/h1_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

namespace kestrali_http_client::engine {

void H1Connection::close() {
  reusable_ = false;
  if (c_.stream) c_.stream->close();
}

bool H1Connection::fit() const {
  if (!reusable_ || !c_.stream || c_.fd < 0) return false;
  if (idle_limit_) {
    // The service closes it about now: a request sent could meet the close on its way. The
    // margin leaves room for the two clocks and the way there.
    const std::chrono::milliseconds limit = *idle_limit_;
    const auto margin = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), limit / 4);
    if (std::chrono::steady_clock::now() - idle_since_ >= limit - margin) return false;
  }
  pollfd p{c_.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// What the writer and the reader of one exchange know of each other.
struct H1Connection::Exchange {
  bool sending = true;
  bool receiving = true;
  bool sent_whole = false;   // every byte of the request went out
  bool unsent = false;       // the connection failed before any byte of it went out
  bool body_failed = false;  // the BodySource could not be read
  std::string read_error;
};

asio::awaitable<void> H1Connection::send(const H1Request& request, Exchange& x) {
  Stream& s = *c_.stream;
  boost::system::error_code ec;
  std::size_t n = 0;
  try {
    // The head, with a small body in the same write.
    std::string first = request.head;
    const bool inline_body = request.body && request.body->size() <= 64 * 1024;
    if (inline_body) first += *request.body;
    std::tie(ec, n) = co_await write_all(s, asio::buffer(first), use_tuple);
    if (!ec && request.body && !inline_body) {
      std::size_t wrote = 0;
      std::tie(ec, wrote) = co_await write_all(s, asio::buffer(*request.body), use_tuple);
      n += wrote;
    }
    if (!ec && request.source) {
      constexpr std::size_t kPart = 256 * 1024;
      const auto buf = std::make_unique_for_overwrite<char[]>(kPart);
      const std::uint64_t size = request.source->size();
      // Once the answer is in, the rest of the body is neither read nor sent.
      for (std::uint64_t offset = 0; offset < size && !ec && x.receiving;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPart, size - offset));
        if (!request.source->read(offset, buf.get(), want)) {
          x.body_failed = true;
          break;
        }
        offset += want;
        std::size_t wrote = 0;
        std::tie(ec, wrote) = co_await write_all(s, asio::buffer(buf.get(), want), use_tuple);
        n += wrote;
      }
    }
  } catch (...) {
    x.sending = false;
    close();
    throw;
  }
  x.sending = false;
  x.sent_whole = !ec && !x.body_failed && x.receiving;
  // A failed write after some bytes went out leaves the reader to find what the service said.
  // The service refusing the very first byte on a connection that carried requests before had
  // closed it while idle: nothing it sent (a 408 before its close) answers this request. An
  // abort is this side's own close (the reader ended, or the walk was stopped), not the
  // service's doing.
  x.unsent = ec && ec != asio::error::operation_aborted && n == 0 && served_ > 1;
  if (x.body_failed || x.unsent) close();
}

asio::awaitable<void> H1Connection::receive(H1Reader& reader, Exchange& x) {
  Stream& s = *c_.stream;
  // Not cleared: only what a read wrote is looked at.
  if (!read_buf_) read_buf_ = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  char* const buf = read_buf_.get();
  try {
    while (reader.state() == H1Reader::State::more) {
      auto [ec, got] = co_await read_some(s, asio::buffer(buf, kReadBuffer), use_tuple);
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        reader.end_of_stream();
      } else if (ec) {
        x.read_error = ec.message();
        break;
      } else {
        reader.feed(std::string_view(buf, got));
      }
    }
  } catch (...) {
    x.receiving = false;
    close();
    throw;
  }
  x.receiving = false;
  // An answer (or a failure) before the whole request went out: what is left is not sent.
  if (x.sending) close();
}

asio::awaitable<H1Outcome> H1Connection::exchange(
    const H1Request& request, Gate& gate, const std::function<bool(const H1Head&)>& on_head,
    const std::function<bool(const char*, std::size_t)>& on_data) {
  using End = H1Outcome::End;
  H1Outcome out;
  reusable_ = false;
  ++served_;
  idle_limit_ = std::nullopt;
  gate.on_stop([this] { close(); });

  H1Reader reader(
      [&](const H1Head& head) {
        idle_limit_ = head.keep_alive;
        return on_head(head);
      },
      on_data);
  Exchange x;
  const auto ex = co_await asio::this_coro::executor;
  auto [order, send_error, receive_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, send(request, x), asio::deferred),
          asio::co_spawn(ex, receive(reader, x), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  gate.clear();
  if (send_error) std::rethrow_exception(send_error);
  if (receive_error) std::rethrow_exception(receive_error);

  out.head_seen = reader.head_seen();
  if (x.unsent) {
    out.end = End::unsent;
  } else if (reader.state() == H1Reader::State::done) {
    out.end = End::complete;
    reusable_ = x.sent_whole && reader.keep_alive() && !reader.leftover();
  } else if (gate.stopped() != StopReason::none) {
    out.end = End::stopped;
  } else if (x.body_failed) {
    out.end = End::body_failed;
  } else if (reader.state() == H1Reader::State::failed) {
    out.end = reader.refused() ? End::refused : End::lost;
    out.error = reader.error();
  } else {
    out.end = End::lost;
    out.error = x.read_error;
  }
  if (reusable_) {
    idle_since_ = std::chrono::steady_clock::now();
  } else {
    close();
  }
  co_return out;
}

}  // namespace kestrali_http_client::engine
