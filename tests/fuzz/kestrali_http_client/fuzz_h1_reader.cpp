// Any bytes a service may send, as the answer to one HTTP/1.1 request, fed to the reader in pieces
// of every size: it never crashes, hands over the head at most once and before any body, never
// more body than it was given, stays where it ended, and reads the same answer whatever the
// pieces. The first input byte sets the piece size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrali_http_client/h1_reader.hpp"

namespace {

using kestrali_http_client::engine::H1Head;
using kestrali_http_client::engine::H1Reader;

struct Seen {
  int heads = 0;
  int status = 0;
  std::string body;
  H1Reader::State state = H1Reader::State::more;
  bool keep_alive = false;
};

Seen read(std::string_view bytes, std::size_t piece) {
  Seen s;
  H1Reader reader(
      [&](const H1Head& h) {
        if (!s.body.empty() || h.status < 200 || h.status > 999) std::abort();
        ++s.heads;
        s.status = h.status;
        return true;
      },
      [&](const char* p, std::size_t n) {
        if (s.heads != 1) std::abort();
        s.body.append(p, n);
        return true;
      });
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const H1Reader::State before = reader.state();
    const H1Reader::State now = reader.feed(bytes.substr(at, piece));
    if (before != H1Reader::State::more && now != before) std::abort();
  }
  s.state = reader.end_of_stream();
  s.keep_alive = reader.keep_alive();
  if (s.heads > 1 || s.body.size() > bytes.size()) std::abort();
  if (s.state == H1Reader::State::done && s.heads != 1) std::abort();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Seen pieces = read(bytes, piece);
  const Seen whole = read(bytes, bytes.size() + 1);
  // How much of an answer that broke off was handed over may depend on the pieces.
  if (pieces.state != whole.state || pieces.status != whole.status ||
      pieces.keep_alive != whole.keep_alive ||
      (whole.state == H1Reader::State::done && pieces.body != whole.body))
    std::abort();
  return 0;
}
