/*
 * Collects an answer's bytes in pending_ and lets run() offer them to a Beast parser, whose
 * callbacks pass the final head and each piece of body straight to the two receivers. The parser
 * refers back to its reader and sets head_seen_ and refused_ there. Feed bytes while the state is
 * more, and call end_of_stream() when the connection ends; done and failed are both final. Each
 * interim answer uses up one parser, and a new one takes over the bytes still pending.
 */
#include "kestrali_http_client/h1_reader.hpp"

#include <cctype>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace kestrali_http_client::engine {

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // std::tolower is undefined for negative values other than EOF, and a plain char may be signed:
  // hence the casts, for bytes above 0x7F.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trimmed(std::string_view v) {
  const std::size_t first = v.find_first_not_of(" \t");
  // An all-blank value ends here: substr(npos) would throw.
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t") - first + 1);
}

}  // namespace

const std::string* H1Head::find(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

// For "max=100, timeout=5" the first item has seven characters and is skipped; the second is
// trimmed, loses its eight-character prefix and gives 5. The first timeout item decides: if
// malformed, the result is nullopt even when a good one follows.
std::optional<std::chrono::seconds> keep_alive_timeout(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = trimmed(value.substr(0, comma));
    // Without the npos case, comma + 1 would wrap to 0, nothing would be removed and the loop
    // would not end.
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    if (item.size() < 8 || !iequals(item.substr(0, 8), "timeout=")) continue;
    item.remove_prefix(8);
    // Six digits at most keep secs within 999999, so the sum below cannot overflow.
    if (item.empty() || item.size() > 6) return std::nullopt;
    long secs = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      secs = secs * 10 + (c - '0');
    }
    return std::chrono::seconds(secs);
  }
  return std::nullopt;
}

class H1Reader::Parser final : public http::basic_parser<false> {
 public:
  // Eager parsing lets one put() run on from the head into the body. Lifting Beast's default body
  // limit leaves on_data to decide how much is accepted.
  explicit Parser(H1Reader& r) : r_(r) {
    eager(true);
    header_limit(64 * 1024);
    body_limit(boost::none);
  }
  bool interim() const { return head_.status >= 100 && head_.status < 200; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, error_code& ec) override {
    head_.status = code;
    if (code < 100) ec = http::error::bad_status;  // three digits, but no status
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    head_.headers.emplace_back(std::string(name), std::string(value));
    if (iequals(name, "keep-alive")) head_.keep_alive = keep_alive_timeout(value);
  }
  void on_header_impl(error_code& ec) override {
    // Set before announce(), so the receiver of the head already knows the length.
    if (const auto length = content_length()) head_.content_length = *length;
    announce(ec);
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    deliver(body, ec);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    deliver(body, ec);
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { announce(ec); }

  // The final answer's head, once: before its body, or at its end when it has none.
  void announce(error_code& ec) {
    if (announced_ || interim()) return;
    announced_ = true;
    r_.head_seen_ = true;
    if (!r_.on_head_(head_)) {
      r_.refused_ = true;
      // The code only makes the parser stop; run() tells a refusal from bad HTTP by refused_.
      ec = http::error::body_limit;
    }
  }
  void deliver(boost::beast::string_view body, error_code& ec) {
    if (body.empty()) return;
    if (!r_.on_data_(body.data(), body.size())) {
      r_.refused_ = true;
      ec = http::error::body_limit;
    }
  }

  H1Reader& r_;
  H1Head head_;
  bool announced_ = false;
};

H1Reader::H1Reader(std::function<bool(const H1Head&)> on_head,
                   std::function<bool(const char*, std::size_t)> on_data)
    : on_head_(std::move(on_head)),
      on_data_(std::move(on_data)),
      parser_(std::make_unique<Parser>(*this)) {}

// Defined here because unique_ptr can delete a Parser only where its type is complete.
H1Reader::~H1Reader() = default;

H1Reader::State H1Reader::feed(std::string_view bytes) {
  if (state_ != State::more) {
    pending_.append(bytes);
    return state_;
  }
  pending_.append(bytes);
  return run();
}

H1Reader::State H1Reader::run() {
  while (state_ == State::more && !pending_.empty()) {
    // Beast takes a chunk header it asked more for again only with five bytes at least (it
    // asserts as much); the last chunk is no shorter, so more is awaited until then.
    if (need_more_ && parser_->is_header_done() && parser_->chunked() && pending_.size() < 5)
      return state_;
    error_code ec;
    const std::size_t used = parser_->put(boost::asio::buffer(pending_), ec);
    pending_.erase(0, used);
    // Wanting more is no failure: the unconsumed tail stays in pending_ and is offered again with
    // the next bytes behind it.
    need_more_ = ec == http::error::need_more;
    if (need_more_) return state_;
    if (ec) {
      state_ = State::failed;
      error_ = refused_ ? "the answer's body was refused" : "the answer is not valid HTTP/1.1";
      return state_;
    }
    if (parser_->is_done()) {
      if (parser_->interim()) {
        parser_ = std::make_unique<Parser>(*this);  // the final answer follows
        need_more_ = false;
        continue;
      }
      keep_alive_ = parser_->keep_alive();
      state_ = State::done;
    } else if (used == 0) {
      // No progress and no error: looping on the same bytes would spin.
      return state_;
    }
  }
  return state_;
}

H1Reader::State H1Reader::end_of_stream() {
  if (state_ != State::more) return state_;
  keep_alive_ = false;
  // Bytes still pending are what the parser asked more for: they are not offered again.
  error_code ec;
  // put_eof() requires that the parser has seen some bytes. It accepts a body delimited by the
  // close, but one with Content-Length 10 and four bytes received is a partial message, hence
  // failed.
  if (parser_->got_some())
    parser_->put_eof(ec);
  else
    ec = http::error::partial_message;
  if (!ec && head_seen_ && parser_->is_done() && !parser_->interim()) {
    state_ = State::done;
  } else {
    state_ = State::failed;
    error_ = "connection closed before the answer was complete";
  }
  return state_;
}

}  // namespace kestrali_http_client::engine
