// An HTTP/2 connection on nghttp2's client session, sans I/O: the bytes the service sends are fed
// to nghttp2_session_mem_recv by one read loop; what nghttp2 has to send is drained with
// nghttp2_session_mem_send into one buffer and written, one write at a time. Every fact a stream's
// end is judged by comes from a frame: END_STREAM, RST_STREAM and its code, GOAWAY and its last
// stream id, and whether the request's HEADERS frame was ever handed to the socket.
#include "kestrali_http_client/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>

#include <boost/asio/post.hpp>

#include "kestrali_http_client/http.hpp"

namespace kestrali_http_client::engine {
namespace {

// Frames are coalesced into writes of about this size (a DATA frame is 16 KiB at most).
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint32_t kMaxWindow = (1u << 31) - 1;
// An answer's head, counted as SETTINGS_MAX_HEADER_LIST_SIZE counts it (name, value and 32 per
// field). HPACK lets a few bytes name a 4 KiB table entry again and again: a head is never held
// past this, whatever its frames' size.
constexpr std::size_t kMaxHeadSize = 256 * 1024;
// A request's head as nghttp2 estimates it; one larger is never sent (see init()).
constexpr std::size_t kMaxRequestHeadSize = 16 * 1024 * 1024;

class Connection;

// One request's stream, from submit until nghttp2 forgets it (on_stream_close, or the session's
// end). `events` is null once the request heard its on_end.
struct StreamState {
  std::int32_t id = 0;
  H2Request request;
  std::vector<nghttp2_nv> nva;
  std::shared_ptr<H2StreamEvents> events;
  std::uint64_t body_size = 0;
  std::uint64_t body_offset = 0;
  bool headers_out = false;  // its HEADERS frame went into a write handed to the socket
  // nghttp2 began to serialise its HEADERS: it finishes them (CONTINUATION included), GOAWAY or
  // not.
  bool headers_started = false;
  bool final_head = false;  // the final (non-1xx) head arrived
  bool rst_received = false;
  std::uint32_t rst_code = 0;
  Headers head;  // the head being received
  std::size_t head_size = 0;
};

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

class Connection final : public H2Connection {
 public:
  Connection(std::unique_ptr<Stream> stream, Settings settings)
      : stream_(std::move(stream)), settings_(settings), read_buffer_(kReadChunk) {}

  ~Connection() override {
    // Only reached once no handler holds the connection: the read loop has ended, so the
    // connection is dead already, unless start() failed half-way.
    if (!dead_) {
      dead_ = true;
      stream_->close();
      end_all();
    }
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool init() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_before_frame_send_callback(callbacks, &before_frame_send);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    // nghttp2 sends WINDOW_UPDATE as the answers' bytes are delivered; push is refused in
    // SETTINGS (a PUSH_PROMISE is then a protocol error).
    // nghttp2 holds back a request head it estimates past 64 KiB, and closes its stream as
    // refused: a request that could never leave would look unprocessed, again and again. The
    // service judges a large head (431, a reset) as it would over HTTP/1.1.
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_max_send_header_block_length(option, kMaxRequestHeadSize);
    const int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    if (settings_.first_stream_id > 1 &&
        nghttp2_session_set_next_stream_id(session_, settings_.first_stream_id) != 0) {
      return false;
    }
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min(settings_.initial_window, kMaxWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeadSize)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0) {
      return false;
    }
    const auto connection_window =
        static_cast<std::int32_t>(std::min(settings_.connection_window, kMaxWindow));
    if (connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE &&
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window) !=
            0) {
      return false;
    }
    return true;
  }

  void run() {
    pump();
    read();
  }

  bool can_take_stream() const override {
    if (!usable()) return false;
    const auto limit =
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() < limit;
  }

  bool usable() const override {
    return !dead_ && !goaway_received_ && !closing_ && session_ != nullptr &&
           nghttp2_session_get_next_stream_id(session_) <=
               static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  }

  std::size_t active_streams() const override { return streams_.size(); }

  std::optional<std::int32_t> submit(H2Request request,
                                     std::shared_ptr<H2StreamEvents> events) override {
    if (!can_take_stream() || events == nullptr) return std::nullopt;
    auto state = std::make_unique<StreamState>();
    state->request = std::move(request);
    state->events = std::move(events);
    H2Request& r = state->request;
    bool has_length = false;
    for (auto& [name, value] : r.headers) {
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      has_length = has_length || name == "content-length";
    }
    // Connection-specific fields are malformed in HTTP/2 (RFC 9113 8.2.2); `host` is :authority.
    std::erase_if(r.headers, [](const auto& h) {
      const auto& [name, value] = h;
      return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
             name == "transfer-encoding" || name == "upgrade" || name == "host" ||
             (name == "te" && value != "trailers");
    });
    const bool has_body = r.body != nullptr || r.source != nullptr;
    if (r.body != nullptr) {
      state->body_size = r.body->size();
    } else if (r.source != nullptr) {
      state->body_size = r.source->size();
    }
    if (has_body && !has_length) {
      r.headers.emplace_back("content-length", std::to_string(state->body_size));
    }
    if (r.path.empty()) r.path = "/";
    static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                             kPath = ":path";
    state->nva.reserve(4 + r.headers.size());
    state->nva.push_back(make_nv(kMethod, r.method));
    state->nva.push_back(make_nv(kScheme, r.scheme));
    state->nva.push_back(make_nv(kAuthority, r.authority));
    state->nva.push_back(make_nv(kPath, r.path));
    for (const auto& [name, value] : r.headers) state->nva.push_back(make_nv(name, value));

    nghttp2_data_provider provider{};
    provider.source.ptr = state.get();
    provider.read_callback = &read_body;
    const bool send_body = has_body && state->body_size > 0;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, state->nva.data(), state->nva.size(),
                               send_body ? &provider : nullptr, nullptr);
    if (id < 0) return std::nullopt;
    state->id = id;
    streams_.emplace(id, std::move(state));
    schedule_pump();
    return id;
  }

  void cancel(std::int32_t stream_id) override {
    StreamState* s = find(stream_id);
    if (s == nullptr || s->events == nullptr || dead_) return;
    auto events = std::move(s->events);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    // Never inside the caller's own call: the end follows on the executor.
    asio::post(stream_->get_executor(), [self = shared_from_this(), events = std::move(events)] {
      events->on_end(StreamEnd::cancelled, NGHTTP2_CANCEL);
    });
    schedule_pump();
  }

  void close(bool now) override {
    auto keep = shared_from_this();
    if (dead_) return;
    if (now) {
      shutdown();
      return;
    }
    if (!closing_) {
      closing_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    schedule_pump();
  }

 private:
  static Connection* self(void* user_data) { return static_cast<Connection*>(user_data); }

  StreamState* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The request hears its end, once; the state stays until nghttp2 closes the stream (its
  // headers and body may still be referenced by queued frames).
  void end_stream(StreamState& s, StreamEnd end, std::uint32_t code) {
    if (s.events == nullptr) return;
    auto events = std::move(s.events);
    events->on_end(end, code);
  }

  void end_held() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& h : held) h.events->on_end(h.end, h.code);
  }

  // How a stream still open ends when the connection is gone.
  static StreamEnd lost_end(const StreamState& s) {
    return s.headers_out ? StreamEnd::connection_lost : StreamEnd::unprocessed;
  }

  void end_all() {
    std::vector<std::int32_t> ids;
    for (const auto& [id, s] : streams_) {
      if (s->events != nullptr) ids.push_back(id);
    }
    for (std::int32_t id : ids) {
      if (StreamState* s = find(id)) end_stream(*s, lost_end(*s), 0);
    }
  }

  // Closes the socket at once; every stream still open ends. The session is freed here unless
  // nghttp2 is on the stack (then when it returns).
  void shutdown() {
    if (dead_) return;
    dead_ = true;
    stream_->close();
    end_all();
    release_session();
  }

  void release_session() {
    if (dead_ && in_session_ == 0 && session_ != nullptr) {
      nghttp2_session_del(session_);
      session_ = nullptr;
      streams_.clear();
    }
  }

  void read() {
    if (dead_) return;
    stream_->async_read_some(
        asio::buffer(read_buffer_),
        [self = std::static_pointer_cast<Connection>(shared_from_this())](
            boost::system::error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (dead_) return;
    if (ec) {
      shutdown();
      return;
    }
    ++in_session_;
    feeding_ = true;
    const auto rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const uint8_t*>(read_buffer_.data()), n);
    feeding_ = false;
    --in_session_;
    end_held();
    if (dead_) {
      release_session();
      return;
    }
    if (rv < 0) {
      shutdown();
      return;
    }
    pump();
    read();
  }

  // The owner's calls never run nghttp2's sending (it reads bodies and may close streams): what
  // they queue goes out from the executor, so no request hears an event inside submit(), cancel()
  // or close(false). Requests submitted in one turn share a write.
  void schedule_pump() {
    if (pump_scheduled_ || dead_) return;
    pump_scheduled_ = true;
    asio::post(stream_->get_executor(),
               [self = std::static_pointer_cast<Connection>(shared_from_this())] {
                 self->pump_scheduled_ = false;
                 self->pump();
               });
  }

  // Drains what nghttp2 has to send into one buffer and writes it, one write at a time; then
  // closes the connection if nothing is left to do on it.
  void pump() {
    if (dead_ || in_session_ > 0 || writing_) return;
    out_.clear();
    while (out_.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      ++in_session_;
      const auto n = nghttp2_session_mem_send(session_, &data);
      --in_session_;
      if (dead_) {
        release_session();
        return;
      }
      if (n < 0) {
        shutdown();
        return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out_.empty()) {
      // From here the bytes may reach the service: the streams whose HEADERS are in them may
      // have been processed.
      for (std::int32_t id : headers_in_buffer_) {
        if (StreamState* s = find(id)) s->headers_out = true;
      }
      headers_in_buffer_.clear();
      writing_ = true;
      stream_->async_write(
          asio::buffer(out_),
          [self = std::static_pointer_cast<Connection>(shared_from_this())](
              boost::system::error_code ec, std::size_t) { self->on_written(ec); });
      return;
    }
    maybe_finish();
  }

  void on_written(boost::system::error_code ec) {
    writing_ = false;
    if (dead_) return;
    if (ec) {
      shutdown();
      return;
    }
    pump();
  }

  // A connection that will take no stream again closes once its last stream is gone and its
  // last write went out.
  // nghttp2 also ends a connection it found in error this way: it sends GOAWAY and wants
  // nothing more.
  void maybe_finish() {
    if (dead_ || writing_) return;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      shutdown();
      return;
    }
    if (!streams_.empty()) return;
    const bool ids_left = nghttp2_session_get_next_stream_id(session_) <=
                          static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    if (goaway_received_ || closing_ || !ids_left) shutdown();
  }

  // --- nghttp2 callbacks -------------------------------------------------------------------

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
    Connection* c = self(user_data);
    auto* s = static_cast<StreamState*>(source->ptr);
    if (c->dead_) return NGHTTP2_ERR_CALLBACK_FAILURE;
    const std::uint64_t left = s->body_size - s->body_offset;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
    if (n > 0) {
      bool ok = true;
      if (s->request.body != nullptr) {
        // The string may have shrunk since submit (it should not): never read past its end.
        if (s->body_offset + n > s->request.body->size()) {
          ok = false;
        } else {
          std::copy_n(s->request.body->data() + s->body_offset, n, buf);
        }
      } else {
        ok = s->request.source->read(s->body_offset, reinterpret_cast<char*>(buf), n);
      }
      if (!ok) {
        // nghttp2 resets the stream (INTERNAL_ERROR); the request hears why now.
        c->end_stream(*s, StreamEnd::body_failed, NGHTTP2_INTERNAL_ERROR);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      s->body_offset += n;
    }
    if (s->body_offset == s->body_size) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Connection* c = self(user_data);
    if (c->dead_) return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (StreamState* s = c->find(frame->hd.stream_id)) {
      s->head.clear();
      s->head_size = 0;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data) {
    Connection* c = self(user_data);
    if (c->dead_) return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* s = c->find(frame->hd.stream_id);
    // Trailers (after the final head) are not kept.
    if (s == nullptr || s->final_head || s->events == nullptr) return 0;
    s->head_size += namelen + valuelen + 32;
    if (s->head_size > kMaxHeadSize) {
      // nghttp2 resets the stream (INTERNAL_ERROR) and keeps decoding the block for HPACK's sake.
      s->head.clear();
      c->end_stream(*s, StreamEnd::reset, NGHTTP2_INTERNAL_ERROR);
      return c->dead_ ? NGHTTP2_ERR_CALLBACK_FAILURE : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s->head.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                         std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Connection* c = self(user_data);
    if (c->dead_) return NGHTTP2_ERR_CALLBACK_FAILURE;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        StreamState* s = c->find(frame->hd.stream_id);
        if (s == nullptr || s->events == nullptr) return 0;
        if (!s->final_head) {
          int status = 0;
          Headers headers;
          for (auto& [name, value] : s->head) {
            if (name == ":status") {
              std::from_chars(value.data(), value.data() + value.size(), status);
            } else if (!name.empty() && name[0] != ':') {
              headers.emplace_back(std::move(name), std::move(value));
            }
          }
          s->head.clear();
          if (status < 100 || status > 999) {
            // Not a status nghttp2 should have let through: a malformed answer.
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
            c->end_stream(*s, StreamEnd::reset, NGHTTP2_PROTOCOL_ERROR);
            return c->dead_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
          }
          if (status < 200) return 0;  // an interim head
          s->final_head = true;
          s->events->on_head(status, std::move(headers));
          if (c->dead_) return NGHTTP2_ERR_CALLBACK_FAILURE;
          s = c->find(frame->hd.stream_id);
          if (s == nullptr || s->events == nullptr) return 0;
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) c->complete(session, *s);
        return 0;
      }
      case NGHTTP2_DATA: {
        StreamState* s = c->find(frame->hd.stream_id);
        if (s != nullptr && s->events != nullptr && s->final_head &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          c->complete(session, *s);
        }
        return 0;
      }
      case NGHTTP2_RST_STREAM: {
        if (StreamState* s = c->find(frame->hd.stream_id)) {
          s->rst_received = true;
          s->rst_code = frame->rst_stream.error_code;
        }
        return 0;
      }
      case NGHTTP2_GOAWAY: {
        c->goaway_received_ = true;
        const std::int32_t last = frame->goaway.last_stream_id;
        const std::uint32_t code = frame->goaway.error_code;
        for (auto& h : c->held_) {
          if (h.id > last) {
            h.end = StreamEnd::unprocessed;
            h.code = code;
          }
        }
        std::vector<std::int32_t> above;
        // No stream starts after a GOAWAY: one whose HEADERS nghttp2 has not begun (queued
        // behind the service's stream limit or a write) never will on this connection, whatever
        // the last stream id says (a graceful shutdown announces 2^31-1 first).
        for (const auto& [id, s] : c->streams_) {
          if ((id > last || !s->headers_started) && s->events != nullptr) above.push_back(id);
        }
        for (std::int32_t id : above) {
          StreamState* s = c->find(id);
          if (s == nullptr) continue;
          // Not processed, says the service; unless part of its answer came already.
          c->end_stream(*s, s->final_head ? StreamEnd::reset : StreamEnd::unprocessed, code);
          if (c->dead_) return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
      }
      default:
        return 0;
    }
  }

  // END_STREAM after the final head: the answer is whole, whatever follows.
  void complete(nghttp2_session* session, StreamState& s) {
    const std::int32_t id = s.id;
    end_stream(s, StreamEnd::complete, 0);
    // The service needs no more of a request body it answered already.
    if (!dead_ && nghttp2_session_get_stream_local_close(session, id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }

  static int on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id,
                                const uint8_t* data, size_t len, void* user_data) {
    Connection* c = self(user_data);
    if (c->dead_) return NGHTTP2_ERR_CALLBACK_FAILURE;
    StreamState* s = c->find(stream_id);
    if (s == nullptr || s->events == nullptr || !s->final_head) return 0;
    if (!s->events->on_data(reinterpret_cast<const char*>(data), len)) {
      if (c->dead_) return NGHTTP2_ERR_CALLBACK_FAILURE;
      s = c->find(stream_id);
      if (s == nullptr || s->events == nullptr) return 0;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      c->end_stream(*s, StreamEnd::cancelled, NGHTTP2_CANCEL);
    }
    return c->dead_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
  }

  static int before_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (StreamState* s = self(user_data)->find(frame->hd.stream_id)) s->headers_started = true;
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Connection* c = self(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->headers_in_buffer_.push_back(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                             void* user_data) {
    Connection* c = self(user_data);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    std::unique_ptr<StreamState> s = std::move(it->second);
    c->streams_.erase(it);
    if (s->events == nullptr || c->dead_) return 0;
    StreamEnd end;
    std::uint32_t code = error_code;
    if (!s->headers_out) {
      // Its HEADERS never went out (nghttp2 closes such a stream with REFUSED_STREAM, a code
      // the service never sent).
      end = StreamEnd::unprocessed;
      code = 0;
    } else if (s->rst_received) {
      code = s->rst_code;
      if (code == NGHTTP2_REFUSED_STREAM && !s->final_head) {
        end = StreamEnd::unprocessed;
      } else if (c->feeding_ && !s->final_head) {
        // A GOAWAY later in the same bytes may still say the stream was never processed, its
        // reset notwithstanding (a service ending everything at once sends both together).
        c->held_.push_back({stream_id, std::move(s->events), StreamEnd::reset, code});
        return 0;
      } else {
        end = StreamEnd::reset;
      }
    } else if (error_code == NGHTTP2_REFUSED_STREAM && !s->final_head) {
      // Closed by nghttp2 itself as above a GOAWAY's last stream id.
      end = StreamEnd::unprocessed;
    } else if (error_code == NGHTTP2_NO_ERROR) {
      end = StreamEnd::connection_lost;
    } else {
      // nghttp2 reset it for a malformed answer.
      end = StreamEnd::reset;
    }
    c->end_stream(*s, end, code);
    return c->dead_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
  }

  std::unique_ptr<Stream> stream_;
  Settings settings_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<StreamState>> streams_;
  std::vector<char> read_buffer_;
  std::string out_;
  std::vector<std::int32_t> headers_in_buffer_;
  // Streams reset during the read being fed, ended once it has all been fed (see on_stream_close).
  struct HeldEnd {
    std::int32_t id;
    std::shared_ptr<H2StreamEvents> events;
    StreamEnd end;
    std::uint32_t code;
  };
  std::vector<HeldEnd> held_;
  bool feeding_ = false;
  int in_session_ = 0;  // nghttp2 is on the stack: no mem_send, no session_del
  bool writing_ = false;
  bool pump_scheduled_ = false;
  bool dead_ = false;
  bool goaway_received_ = false;
  bool closing_ = false;
};

}  // namespace

std::shared_ptr<H2Connection> H2Connection::start(std::unique_ptr<Stream> stream,
                                                  Settings settings) {
  auto connection = std::make_shared<Connection>(std::move(stream), settings);
  if (!connection->init()) {
    connection->close(true);
    return connection;
  }
  connection->run();
  return connection;
}

}  // namespace kestrali_http_client::engine
