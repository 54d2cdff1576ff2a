// One HTTP/2 connection (RFC 9113) on nghttp2: many requests at once, each on its stream, and what
// the service said of each stream as the protocol says it, never guessed: a stream refused
// (RST_STREAM REFUSED_STREAM) or above the last stream id of a GOAWAY was not processed and may be
// sent again; a stream whose answer arrived whole (END_STREAM) is complete whatever reset follows.
// Lives on its stream's executor (the pool's strand): every method is called there, every event
// is delivered there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrali_http_client/stream.hpp"

namespace kestrali_http_client {
class BodySource;
}

namespace kestrali_http_client::engine {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct H2Request {
  std::string method;
  std::string scheme;     // "https" or "http"
  std::string authority;  // host[:port] as the URL has it
  std::string path;       // path and query, "/" at least
  Headers headers;        // lower-cased at submit; connection-specific ones and host dropped
  std::shared_ptr<const std::string> body;  // null: no body (or `source`)
  std::shared_ptr<BodySource> source;       // read from offset 0 as the stream's window allows
};

// How a stream ended, as far as the protocol tells.
enum class StreamEnd {
  complete,         // the answer arrived whole (END_STREAM): it is the answer
  unprocessed,      // REFUSED_STREAM, its id above a GOAWAY's last stream id, or its HEADERS never
                    // left: safe to send again
  reset,            // RST_STREAM with another code before the answer was whole
  connection_lost,  // the connection failed or closed before the answer was whole
  body_failed,      // the request's BodySource could not be read (the stream was reset)
  cancelled,        // the owner cancelled it, or on_data returned false
};

// What one request hears of its stream. Called on the connection's executor; the connection
// holds the events object until on_end.
class H2StreamEvents {
 public:
  virtual ~H2StreamEvents() = default;
  // The final (non-1xx) answer's status and headers (names in lower case).
  virtual void on_head(int status, Headers headers) = 0;
  // A piece of the answer's body; false resets the stream (CANCEL) and ends it as `cancelled`.
  virtual bool on_data(const char* data, std::size_t size) = 0;
  // Exactly once, last. `error_code` is the RST_STREAM or GOAWAY code where there was one.
  virtual void on_end(StreamEnd end, std::uint32_t error_code) = 0;
};

// The connection keeps itself alive while its socket is open (its read loop holds it): an owner
// that is done with it calls close(), and it ends once no stream is left. Events objects are
// dropped at their on_end, so one may hold the connection without a cycle.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  struct Settings {
    std::uint32_t initial_window = 1u << 24;  // per stream, for answers' bodies
    std::uint32_t connection_window = 1u << 26;
    // The first stream id (odd); tests start near the end of the id space to reach its end.
    std::int32_t first_stream_id = 1;
  };

  // Sends the connection preface and SETTINGS and starts reading. The stream's ALPN was "h2",
  // or the caller knows the service speaks HTTP/2.
  static std::shared_ptr<H2Connection> start(std::unique_ptr<Stream> stream, Settings settings);
  static std::shared_ptr<H2Connection> start(std::unique_ptr<Stream> stream) {
    return start(std::move(stream), Settings{});
  }

  virtual ~H2Connection() = default;

  // Whether a new stream may be opened now: alive, no GOAWAY received or sent, below the
  // service's SETTINGS_MAX_CONCURRENT_STREAMS and the stream ids left.
  virtual bool can_take_stream() const = 0;
  // Alive and no GOAWAY: worth keeping in the pool even when at its stream limit.
  virtual bool usable() const = 0;
  // Streams open on the connection: one that ended (or was cancelled) counts until the protocol
  // closes it.
  virtual std::size_t active_streams() const = 0;

  // Opens a stream for the request; none when it cannot (can_take_stream() false: then no event
  // is ever delivered). A `content-length` header is added for a body when the request has none.
  // No event is delivered inside this call (nor inside cancel() or close(false)): the request
  // goes out from the executor.
  virtual std::optional<std::int32_t> submit(H2Request request,
                                             std::shared_ptr<H2StreamEvents> events) = 0;
  // Resets the stream (CANCEL); its on_end(cancelled) follows (posted, never inside this call)
  // unless it already ended.
  virtual void cancel(std::int32_t stream_id) = 0;
  // Sends GOAWAY and closes once no stream is left; with `now`, closes at once (every open
  // stream ends connection_lost, or unprocessed where the protocol says so).
  virtual void close(bool now) = 0;
};

}  // namespace kestrali_http_client::engine
