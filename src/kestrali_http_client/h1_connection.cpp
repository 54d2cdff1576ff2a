#include "kestrali_http_client/h1_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <vector>

#include <boost/asio/ssl/error.hpp>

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

asio::awaitable<H1Outcome> H1Connection::exchange(
    const H1Request& request, Gate& gate, const std::function<bool(const H1Head&)>& on_head,
    const std::function<bool(const char*, std::size_t)>& on_data) {
  using End = H1Outcome::End;
  H1Outcome out;
  reusable_ = false;
  ++served_;
  Stream& s = *c_.stream;
  gate.on_stop([this] { c_.stream->close(); });
  const auto stopped = [&] { return gate.stopped() != StopReason::none; };

  // The head, with a small body in the same write.
  std::string first = request.head;
  const bool inline_body = request.body && request.body->size() <= 64 * 1024;
  if (inline_body) first += *request.body;
  auto [ec, n] = co_await write_all(s, asio::buffer(first), use_tuple);
  if (!ec && request.body && !inline_body)
    std::tie(ec, n) = co_await write_all(s, asio::buffer(*request.body), use_tuple);
  if (!ec && request.source) {
    constexpr std::size_t kPart = 256 * 1024;
    const auto buf = std::make_unique_for_overwrite<char[]>(kPart);
    const std::uint64_t size = request.source->size();
    for (std::uint64_t offset = 0; offset < size && !ec;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPart, size - offset));
      if (!request.source->read(offset, buf.get(), want)) {
        gate.clear();
        close();
        out.end = End::body_failed;
        co_return out;
      }
      offset += want;
      std::size_t wrote = 0;
      std::tie(ec, wrote) = co_await write_all(s, asio::buffer(buf.get(), want), use_tuple);
      n += wrote;
    }
  }
  if (stopped()) {
    out.end = End::stopped;
    co_return out;
  }
  if (ec) {
    gate.clear();
    close();
    out.end = n == 0 && served_ > 1 ? End::unsent : End::lost;
    out.error = ec.message();
    co_return out;
  }

  idle_limit_ = std::nullopt;
  H1Reader reader(
      [&](const H1Head& head) {
        idle_limit_ = head.keep_alive;
        return on_head(head);
      },
      on_data);
  // Not cleared: only what a read wrote is looked at.
  if (!read_buf_) read_buf_ = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  char* const buf = read_buf_.get();
  while (reader.state() == H1Reader::State::more) {
    auto [rec, got] = co_await read_some(s, asio::buffer(buf, kReadBuffer), use_tuple);
    if (stopped()) break;
    if (rec) {
      if (rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) {
        reader.end_of_stream();
      } else {
        out.error = rec.message();
        break;
      }
    } else {
      reader.feed(std::string_view(buf, got));
    }
  }
  gate.clear();
  out.head_seen = reader.head_seen();
  if (stopped()) {
    close();
    out.end = End::stopped;
    co_return out;
  }
  switch (reader.state()) {
    case H1Reader::State::done:
      out.end = End::complete;
      reusable_ = reader.keep_alive() && !reader.leftover();
      break;
    case H1Reader::State::failed:
      out.end = reader.refused() ? End::refused : End::lost;
      out.error = reader.error();
      break;
    case H1Reader::State::more:
      out.end = End::lost;
      break;
  }
  if (reusable_) {
    idle_since_ = std::chrono::steady_clock::now();
  } else {
    close();
  }
  co_return out;
}

}  // namespace kestrali_http_client::engine
