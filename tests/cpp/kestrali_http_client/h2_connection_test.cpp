// The HTTP/2 connection against a scripted nghttp2 server over an in-memory stream pair: how each
// stream ends (from the frames only) and what the server processed, case by case.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <limits>

#include "kestrali_http_client/h2_connection.hpp"
#include "kestrali_http_client/http.hpp"
#include "support/h2_test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = kestrali_http_client::engine;
namespace h2 = test_support::h2;
using engine::StreamEnd;

// Tests compare ends as these names rather than as enum values, so a failed EXPECT_EQ prints
// "reset" instead of a number. The switch has no default label, which lets a compiler warn when
// StreamEnd gains a value that has no name here; such a value comes out as "?".
const char* name_of(StreamEnd end) {
  switch (end) {
    case StreamEnd::complete:
      return "complete";
    case StreamEnd::unprocessed:
      return "unprocessed";
    case StreamEnd::reset:
      return "reset";
    case StreamEnd::connection_lost:
      return "connection_lost";
    case StreamEnd::body_failed:
      return "body_failed";
    case StreamEnd::cancelled:
      return "cancelled";
  }
  return "?";
}

// Takes every event of one stream and keeps what the assertions read later. The handlers never
// assert on their own: they count the calls and store the last values, so a second end or a late
// event shows up afterwards in ends and event_after_end.
struct Recorder : engine::H2StreamEvents {
  int status = 0;
  engine::Headers headers;
  std::string body;
  int heads = 0;
  int data_calls = 0;
  int ends = 0;
  // Sticks at true once set: each handler ORs in whether an end was already recorded before it
  // does anything else. Because on_end makes this check before it stores its own end, a first end
  // leaves the flag false and a second one sets it.
  bool event_after_end = false;
  // Empty while the stream is open, which the tests use to tell a waiting stream from an ended
  // one.
  std::optional<StreamEnd> end;
  std::uint32_t code = 0;
  // Body size at which on_data starts to return false. The default is the largest size_t, which no
  // body reaches, so a recorder takes everything unless a test lowers it.
  std::size_t stop_after = std::numeric_limits<std::size_t>::max();

  void on_head(int s, engine::Headers h) override {
    event_after_end = event_after_end || end.has_value();
    ++heads;
    status = s;
    headers = std::move(h);
  }
  bool on_data(const char* data, std::size_t size) override {
    event_after_end = event_after_end || end.has_value();
    ++data_calls;
    body.append(data, size);
    // The piece is appended before the check, so the one that reaches the limit is kept. With
    // stop_after at 1000 and pieces of 1000, the first call leaves 1000 bytes, 1000 < 1000 is
    // false, and the stream is told to stop.
    return body.size() < stop_after;
  }
  void on_end(StreamEnd e, std::uint32_t c) override {
    event_after_end = event_after_end || end.has_value();
    ++ends;
    end = e;
    code = c;
  }
  // Gives "none" for a stream without an end, so a test can assert in one comparison that a
  // request is still waiting.
  std::string end_name() const { return end ? name_of(*end) : "none"; }
};

// An upload body held in memory that can be made to fail part way. It reports its full size
// whatever fail_at is, so the failure comes as a surprise in the middle of an upload that was
// announced as longer.
class StringSource : public kestrali_http_client::BodySource {
 public:
  explicit StringSource(std::string data, std::uint64_t fail_at = ~0ull)
      : data_(std::move(data)), fail_at_(fail_at) {}
  std::uint64_t size() const override { return data_.size(); }
  bool read(std::uint64_t offset, char* out, std::size_t n) override {
    // Tests the end of the wanted range, not its start, so a read that would cross fail_at_ fails
    // whole and copies nothing. With fail_at_ at 40000, a read of 16384 at offset 16384 ends at
    // 32768 and succeeds, while the next one would end at 49152 and fails. A fail_at_ of 0 fails
    // the first read of any length above zero.
    if (offset + n > fail_at_) return false;
    // The last read may ask for more than is left, so the copy is cut to the end of the data: for
    // 300000 bytes, a read of 16384 at offset 294912 copies 5088.
    const std::size_t k = std::min<std::uint64_t>(n, data_.size() - offset);
    std::copy_n(data_.data() + offset, k, out);
    return true;
  }

 private:
  std::string data_;
  std::uint64_t fail_at_;
};

// Both the server script and the assertions call this, so the expected body never travels through
// a test by hand. "/big" is long enough to need 50 DATA frames at the 1000 bytes that answer()
// uses.
std::string body_for(const std::string& path) {
  if (path == "/big") return std::string(50000, 'x');
  return "body of " + path;
}

// The answer every case gives unless it says otherwise: 200, its body in DATA frames of 1000.
void answer(h2::ServerConnection& c, const h2::ServerRequest& r, h2::ReplyOptions o = {}) {
  // A chunk of 0 counts as not set, so a case can pass options such as trailers or a reset alone
  // and still get frames of 1000.
  if (o.chunk == 0) o.chunk = 1000;
  c.respond(r.stream_id, 200, {{"x-path", r.path}}, body_for(r.path), std::move(o));
}

// The DATA frame header of an empty frame on stream 0: a connection error.
const std::string kBrokenFrame("\x00\x00\x00\x00\x00\x00\x00\x00\x00", 9);

// GOAWAY with this last stream id and NO_ERROR.
std::string goaway_frame(std::uint32_t last) {
  // The explicit length is needed because the header holds zero bytes: built from a plain literal,
  // the string would end before its first byte. The nine bytes announce a payload of 8, which is
  // the last stream id followed by the four zero bytes of the error code.
  std::string frame("\x00\x00\x08\x07\x00\x00\x00\x00\x00", 9);
  // Big-endian, as HTTP/2 puts integers on the wire: for 3 the bytes are 00 00 00 03.
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((last >> shift) & 0xff);
  return frame + std::string(4, '\0');
}

// A frame with a 4-byte payload (RST_STREAM's code, WINDOW_UPDATE's increment).
std::string u32_frame(std::uint8_t type, std::uint32_t stream_id, std::uint32_t value) {
  // The fields follow the order of the HTTP/2 frame header: a three-byte length, here always 4,
  // then type, flags and stream id, and after these nine bytes the payload.
  std::string frame("\x00\x00\x04", 3);
  frame += static_cast<char>(type);
  frame += '\0';
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((stream_id >> shift) & 0xff);
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((value >> shift) & 0xff);
  return frame;
}

// A HEADERS frame (END_STREAM) of 16 KiB whose head decodes to about 48 MB: ":status: 200", one
// 4 KiB field put in the HPACK table, then that table entry named again 12,000 times.
std::string head_bomb(std::int32_t stream_id) {
  // The bytes 7f a1 1e are the HPACK length of the value that follows: 127 + 33 + 30 * 128 = 4000.
  // They must change together with the 4000 in this line, or the rest of the block is read at the
  // wrong place.
  std::string block = "\x88\x40\x03x-h\x7f\xa1\x1e" + std::string(4000, 'a');
  // HPACK's static table has 61 entries, so the newest entry of the dynamic table is number 62,
  // and one byte, 0x80 | 62 = 0xbe, names it. Each such byte adds about 4000 bytes to the decoded
  // head.
  block += std::string(12000, '\xbe');
  std::string frame;
  // The length of the whole block: 7 + 3 + 4000 + 12000 bytes less the 1 counted twice would not
  // do, so it is taken from the block itself. It must stay within 16384, the default largest
  // frame, for the head to fit in one HEADERS frame.
  for (int shift : {16, 8, 0}) frame += static_cast<char>((block.size() >> shift) & 0xff);
  frame += "\x01\x05";  // HEADERS, END_STREAM | END_HEADERS
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((stream_id >> shift) & 0xff);
  return frame + block;
}

// Holds both ends of one connection on a single io_context, with no threads or sockets, so nothing
// moves until a test runs the context. A test calls make_server(), sets its scripts, calls
// start(), submits, and then settles before it looks at results.
class H2ConnectionTest : public ::testing::Test {
 protected:
  // Needs make_server() first, since it hands the server its half of the pipe. Nothing is settled
  // here, so requests submitted right after start() are queued before the client has read the
  // server's SETTINGS; tests that need the server's limits in force settle in between.
  void start(engine::H2Connection::Settings settings = {}) {
    auto pipe = h2::MemoryPipe::make(ioc.get_executor());
    control = pipe.control;
    server_connection = server->serve(std::move(pipe.server));
    connection = engine::H2Connection::start(std::move(pipe.client), settings);
  }
  void make_server(h2::ServerOptions options = {}) {
    server = std::make_unique<h2::Server>(options);
  }

  // Submits through the connection and returns the recorder that will hear of the stream. The new
  // id goes to ids, so ids[n] belongs to the nth request sent through this helper; requests given
  // straight to connection->submit() do not appear there.
  std::shared_ptr<Recorder> submit(
      const std::string& path, std::string method = "GET",
      std::shared_ptr<const std::string> body = nullptr,
      std::shared_ptr<kestrali_http_client::BodySource> source = nullptr) {
    auto rec = std::make_shared<Recorder>();
    engine::H2Request request;
    request.method = std::move(method);
    request.scheme = "https";
    request.authority = "service.test";
    request.path = path;
    request.headers = {{"User-Agent", "h2-test"}};
    request.body = std::move(body);
    request.source = std::move(source);
    auto id = connection->submit(std::move(request), rec);
    EXPECT_TRUE(id.has_value()) << path;
    // A refused request adds no id, which would shift the later indexes; the expectation above has
    // already failed the test by then.
    if (id) ids.push_back(*id);
    return rec;
  }

  // Runs what is ready until nothing is (in memory, every step is posted).
  void settle() {
    for (int i = 0; i < 100000; ++i) {
      // An io_context that ran out of work counts as stopped, and poll() would then return 0 at
      // once even with new handlers posted. The restart clears that state before each round.
      ioc.restart();
      // poll() returns how many handlers it ran, and those may have posted others, so only a round
      // that ran none means that the exchange is at rest. The bound on rounds turns two ends that
      // answer each other forever into a failure instead of a hang.
      if (ioc.poll() == 0) return;
    }
    FAIL() << "the exchange never settled";
  }

  void TearDown() override {
    // Both sides are shut and then the context is drained, so handlers still posted run while the
    // fixture's members exist. The checks for null cover a test that stopped before it had built
    // them.
    if (connection) connection->close(true);
    if (server) server->stop();
    settle();
  }

  // Declared first and therefore destroyed last, after the server, the connection and the pipe
  // control that were built on its executor.
  asio::io_context ioc;
  std::unique_ptr<h2::Server> server;
  std::shared_ptr<h2::ServerConnection> server_connection;
  std::shared_ptr<engine::H2Connection> connection;
  std::shared_ptr<h2::MemoryPipe::Control> control;
  std::vector<std::int32_t> ids;
};

// --- the table ------------------------------------------------------------------------------

struct Case {
  const char* name;
  h2::ServerOptions options;
  h2::Script on_headers;
  h2::Script on_request;
  std::vector<std::string> paths;  // submitted at once, in order: streams 1, 3, 5...
  std::vector<StreamEnd> ends;
  // Counted on the server's side, so a row checks the client's verdict against what really
  // happened: an "unprocessed" stream must show 0, because a caller may send such a request again.
  std::vector<std::size_t> processed;     // by the server, per path
  // A shorter list, or a 0 in it, leaves the code of that stream unchecked.
  std::vector<std::uint32_t> codes = {};  // where given: on_end's error code per stream
  bool cancel_open = false;               // cancel the streams still open once the exchange settled
};

// GoogleTest calls this to print the parameter, so a failure names the case instead of dumping the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Case> cases() {
  using SE = StreamEnd;
  std::vector<Case> t;
  t.push_back(
      {"answer", {}, nullptr, [](auto& c, auto& r) { answer(c, r); }, {"/a"}, {SE::complete}, {1}});
  t.push_back({"answer_in_many_data_frames",
               {},
               nullptr,
               [](auto& c, auto& r) { answer(c, r); },
               {"/big"},
               {SE::complete},
               {1}});
  // The refusal comes from the headers hook, before the request counts as processed, and no head
  // was sent. REFUSED_STREAM in that state promises that nothing was done, so the stream ends
  // unprocessed rather than reset.
  t.push_back({"refused",
               {},
               [](auto& c, auto& r) { c.refuse(r.stream_id); },
               [](auto& c, auto& r) { answer(c, r); },
               {"/a"},
               {SE::unprocessed},
               {0},
               {NGHTTP2_REFUSED_STREAM}});
  t.push_back({"refused_while_others_share_the_connection",
               {},
               [](auto& c, auto& r) {
                 if (r.path == "/b") c.refuse(r.stream_id);
               },
               [](auto& c, auto& r) { answer(c, r); },
               {"/a", "/b", "/c"},
               {SE::complete, SE::unprocessed, SE::complete},
               {1, 0, 1}});
  t.push_back({"goaway_between_multiplexed_streams",
               {},
               nullptr,
               [](auto& c, auto&) {
                 // Holds the requests until all three came; then GOAWAY(3) and answers 1 and 3.
                 if (c.unanswered().size() < 3) return;
                 // Stream 3 is the last one the server vouches for. Streams 1 and 3 lie at or
                 // below it and go on to their answers, while stream 5 lies above it and ends
                 // unprocessed.
                 c.goaway(3);
                 c.respond(1, 200, {}, "one");
                 c.respond(3, 200, {}, "three");
               },
               {"/a", "/b", "/c"},
               {SE::complete, SE::complete, SE::unprocessed},
               {1, 1, 0},
               {0, 0, NGHTTP2_NO_ERROR}});
  t.push_back({"goaway_with_error_then_close",
               {},
               nullptr,
               [](auto& c, auto&) {
                 if (c.unanswered().size() < 2) return;
                 // Stream 3 is above the last id and ends with the GOAWAY's own error code. Stream
                 // 1 is covered by the GOAWAY, so it stays open, and only the close that follows
                 // ends it, as connection_lost.
                 c.goaway(1, NGHTTP2_ENHANCE_YOUR_CALM);
                 c.close_after_flush();
               },
               {"/a", "/b"},
               {SE::connection_lost, SE::unprocessed},
               {1, 0},
               {0, NGHTTP2_ENHANCE_YOUR_CALM}});
  t.push_back({"goaway_after_part_of_the_answer",
               {},
               nullptr,
               [](auto& c, auto&) {
                 // Part of both answers, then GOAWAY(1): stream 3 had part of its answer.
                 if (c.unanswered().size() < 2) return;
                 // Stream 1 is left open on purpose: the GOAWAY covers it and no end ever comes,
                 // so the row sets cancel_open and expects "cancelled". Stream 3 is above the last
                 // id, but its caller has already seen a head, so it must not be reported as
                 // unprocessed.
                 c.respond(1, 200, {}, "part", {.end_stream = false});
                 c.respond(3, 200, {}, "part", {.end_stream = false});
                 c.goaway(1);
               },
               {"/a", "/b"},
               {SE::cancelled, SE::reset},
               {1, 0},
               {},
               true});
  t.push_back({"complete_307_then_rst_cancel",
               {},
               nullptr,
               [](auto& c, auto& r) {
                 // The answer ends with END_STREAM before the RST_STREAM arrives. A complete
                 // answer stays complete whatever code the reset carries, which is how a server
                 // may drop a stream it is done with.
                 c.respond(r.stream_id, 307, {{"location", "/elsewhere"}}, "",
                           {.reset_after = NGHTTP2_CANCEL});
               },
               {"/redirect"},
               {SE::complete},
               {1},
               {0}});
  t.push_back({"complete_body_then_rst_internal_error",
               {},
               nullptr,
               [](auto& c, auto& r) { answer(c, r, {.reset_after = NGHTTP2_INTERNAL_ERROR}); },
               {"/big"},
               {SE::complete},
               {1}});
  t.push_back({"reset_before_the_head",
               {},
               nullptr,
               [](auto& c, auto& r) { c.reset(r.stream_id, NGHTTP2_INTERNAL_ERROR); },
               {"/a"},
               {SE::reset},
               {1},
               {NGHTTP2_INTERNAL_ERROR}});
  t.push_back({"reset_mid_body",
               {},
               nullptr,
               [](auto& c, auto& r) {
                 c.respond(r.stream_id, 200, {}, "part",
                           {.end_stream = false, .reset_after = NGHTTP2_STREAM_CLOSED});
               },
               {"/a"},
               {SE::reset},
               {1},
               {NGHTTP2_STREAM_CLOSED}});
  t.push_back({"refused_after_the_head_is_a_reset",
               {},
               nullptr,
               [](auto& c, auto& r) {
                 // The same code as in "refused", but a head came first. The service has begun to
                 // answer, so the request can no longer count as untouched and the end is a reset.
                 c.respond(r.stream_id, 200, {}, "",
                           {.end_stream = false, .reset_after = NGHTTP2_REFUSED_STREAM});
               },
               {"/a"},
               {SE::reset},
               {1},
               {NGHTTP2_REFUSED_STREAM}});
  t.push_back({"status_below_100_is_malformed",
               {},
               nullptr,
               [](auto& c, auto& r) { c.respond(r.stream_id, 51, {}, "x"); },
               {"/a"},
               {SE::reset},
               {1},
               {NGHTTP2_PROTOCOL_ERROR}});
  t.push_back({"close_mid_answer",
               {},
               nullptr,
               [](auto& c, auto& r) {
                 c.respond(r.stream_id, 200, {}, "part", {.end_stream = false});
                 c.close_after_flush();
               },
               {"/a"},
               {SE::connection_lost},
               {1}});
  t.push_back({"close_before_the_answer",
               {},
               nullptr,
               [](auto& c, auto&) { c.close_now(); },
               {"/a", "/b"},
               {SE::connection_lost, SE::connection_lost},
               {1, 0}});
  t.push_back({"stall_then_cancel",
               {},
               nullptr,
               [](auto&, auto&) {},
               {"/a"},
               {SE::cancelled},
               {1},
               {NGHTTP2_CANCEL},
               true});
  t.push_back({"max_concurrent_streams_1",
               {.max_concurrent_streams = 1},
               nullptr,
               [](auto& c, auto& r) { answer(c, r); },
               {"/a", "/b"},
               {SE::complete, SE::unprocessed},
               {1, 0},
               {0, NGHTTP2_REFUSED_STREAM}});
  t.push_back({"interim_head_skipped",
               {},
               nullptr,
               [](auto& c, auto& r) {
                 // A 103 is an interim head: it must not reach on_head, or the table's check for
                 // at most one head would fail when the 200 follows.
                 c.interim(r.stream_id, 103, {{"link", "</x>"}});
                 answer(c, r);
               },
               {"/a"},
               {SE::complete},
               {1}});
  t.push_back({"trailers_ignored",
               {},
               nullptr,
               [](auto& c, auto& r) {
                 answer(c, r, {.trailers = {{"x-trailer", "t"}}});
               },
               {"/a"},
               {SE::complete},
               {1}});
  t.push_back({"broken_frame",
               {},
               nullptr,
               [](auto& c, auto& r) {
                 // The head is sent without an end so that the stream is still open when the
                 // broken frame arrives. A connection error ends every open stream as
                 // connection_lost, even after part of an answer.
                 c.respond(r.stream_id, 200, {}, "", {.end_stream = false});
                 c.send_raw(kBrokenFrame);
               },
               {"/a"},
               {SE::connection_lost},
               {1}});
  t.push_back({"head_past_the_limit_is_a_reset",
               {},
               nullptr,
               [](auto& c, auto& r) { c.send_raw(head_bomb(r.stream_id)); },
               {"/a"},
               {SE::reset},
               {1},
               {NGHTTP2_INTERNAL_ERROR}});
  t.push_back({"rst_cancel_then_a_lower_goaway_in_one_write",
               {},
               nullptr,
               [](auto& c, auto&) {
                 // Both streams cancelled, then GOAWAY(1): stream 3 was not processed, its
                 // reset notwithstanding.
                 if (c.unanswered().size() < 2) return;
                 c.reset(1, NGHTTP2_CANCEL);
                 c.reset(3, NGHTTP2_CANCEL);
                 c.goaway(1);
               },
               {"/a", "/b"},
               {SE::reset, SE::unprocessed},
               {1, 0},
               {NGHTTP2_CANCEL, 0}});
  t.push_back({"goaway_then_a_lower_goaway",
               {},
               nullptr,
               [](auto& c, auto&) {
                 if (c.unanswered().size() < 3) return;
                 // The first GOAWAY still covers stream 5 and the second no longer does. The lower
                 // id counts, so stream 5 ends unprocessed although it was covered a moment
                 // before.
                 c.goaway(5);
                 c.goaway(3);
                 c.respond(1, 200, {}, "one");
                 c.respond(3, 200, {}, "three");
               },
               {"/a", "/b", "/c"},
               {SE::complete, SE::complete, SE::unprocessed},
               {1, 1, 0}});
  t.push_back({"goaway_0_after_a_head",
               {},
               nullptr,
               [](auto& c, auto&) {
                 if (c.unanswered().size() < 2) return;
                 // GOAWAY(0) says that no stream was processed, yet stream 1 has had a head. What
                 // its caller has seen wins, so it ends as a reset, while stream 3, which heard
                 // nothing, is unprocessed.
                 c.respond(1, 200, {}, "part", {.end_stream = false});
                 c.goaway(0);
               },
               {"/a", "/b"},
               {SE::reset, SE::unprocessed},
               {0, 0}});
  t.push_back({"rst_stream_on_an_idle_stream",
               {},
               nullptr,
               [](auto& c, auto&) { c.send_raw(u32_frame(NGHTTP2_RST_STREAM, 99, 0)); },
               {"/a"},
               {SE::connection_lost},
               {1}});
  t.push_back({"stream_window_overflow",
               {},
               nullptr,
               [](auto& c, auto& r) {
                 // The increment is the largest there is, 2^31 - 1, which is also the largest
                 // window allowed. Added to any window above zero it goes past that bound; on a
                 // stream's own window this is an error of that stream alone.
                 c.send_raw(u32_frame(NGHTTP2_WINDOW_UPDATE, r.stream_id, 0x7fffffff));
               },
               {"/a"},
               {SE::reset},
               {1},
               {NGHTTP2_FLOW_CONTROL_ERROR}});
  t.push_back({"one_connection_five_requests",
               {},
               nullptr,
               [](auto& c, auto& r) { answer(c, r); },
               {"/1", "/2", "/3", "/4", "/big"},
               {SE::complete, SE::complete, SE::complete, SE::complete, SE::complete},
               {1, 1, 1, 1, 1}});
  return t;
}

// Joins the fixture to the table's parameter, so the table uses the same start(), submit() and
// settle() as the single tests.
class H2Table : public H2ConnectionTest, public ::testing::WithParamInterface<Case> {};

// Submits all paths of a row before anything runs, lets the exchange settle, and compares each
// stream with its row. Some checks hold for every row: exactly one end, no event after it, at most
// one head, and a single connection for all requests.
TEST_P(H2Table, EachStreamEndsAsTheFramesSay) {
  const Case& c = GetParam();
  make_server(c.options);
  if (c.on_headers) server->on_headers(c.on_headers);
  server->on_request(c.on_request);
  start();
  std::vector<std::shared_ptr<Recorder>> recs;
  for (const auto& path : c.paths) recs.push_back(submit(path));
  settle();
  // Only streams without an end are cancelled, and only in rows that ask for it. In the other rows
  // a stream left open keeps "none" as its end and fails the comparison below.
  if (c.cancel_open) {
    for (std::size_t i = 0; i < recs.size(); ++i) {
      if (!recs[i]->end) connection->cancel(ids[i]);
    }
    settle();
  }
  // Stops here on a mismatch, since the loop indexes the row's vectors by the position of the
  // recorder.
  ASSERT_EQ(recs.size(), c.ends.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const auto& rec = *recs[i];
    SCOPED_TRACE(c.paths[i]);
    EXPECT_EQ(rec.end_name(), name_of(c.ends[i]));
    EXPECT_EQ(rec.ends, 1);
    EXPECT_FALSE(rec.event_after_end);
    EXPECT_LE(rec.heads, 1);
    if (i < c.codes.size() && c.codes[i] != 0) {
      EXPECT_EQ(rec.code, c.codes[i]);
    }
    // Picks out the answers made by answer(), which carry exactly one header, "x-path". Rows that
    // write their own bodies send no headers or another status and are not compared with
    // body_for().
    if (rec.end == StreamEnd::complete && rec.status == 200 && rec.headers.size() == 1) {
      EXPECT_EQ(rec.body, body_for(c.paths[i]));
      EXPECT_EQ(rec.headers[0].first, "x-path");
    }
    EXPECT_EQ(server->processed(c.paths[i]), c.processed[i]);
  }
  EXPECT_EQ(server->connections(), 1u);
  EXPECT_EQ(recs.size(), ids.size());
}

// The case name becomes part of the test's name. GoogleTest accepts only letters, digits and
// underscores there and wants each name once, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, H2Table, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           return std::string(p.param.name);
                         });

// --- one behaviour each ------------------------------------------------------------------------

TEST_F(H2ConnectionTest, AnswerArrivesInPiecesWithItsHead) {
  make_server();
  server->on_request([](auto& c, auto& r) { answer(c, r); });
  start();
  auto rec = std::make_shared<Recorder>();
  engine::H2Request request{"GET", "https", "service.test", "/big", {}, nullptr, nullptr};
  // Four headers go in and one comes out at the server. Connection and Transfer-Encoding are not
  // allowed in HTTP/2, and the host travels as :authority, so only User-Agent is left.
  request.headers = {{"User-Agent", "h2-test"},
                     {"Connection", "keep-alive"},
                     {"Host", "service.test"},
                     {"Transfer-Encoding", "chunked"}};
  ASSERT_TRUE(connection->submit(request, rec).has_value());
  settle();
  EXPECT_EQ(rec->end_name(), "complete");
  EXPECT_EQ(rec->status, 200);
  EXPECT_EQ(rec->body.size(), 50000u);
  // The body leaves the server as 50 frames of 1000. More than ten calls shows that it is handed
  // on in pieces rather than gathered first.
  EXPECT_GT(rec->data_calls, 10);
  ASSERT_EQ(server->requests().size(), 1u);
  const auto r = server->requests()[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.authority, "service.test");
  EXPECT_EQ(r.path, "/big");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "user-agent");  // lower-cased
}

TEST_F(H2ConnectionTest, InterimHeadIsNotTheHead) {
  make_server();
  server->on_request([](auto& c, auto& r) {
    c.interim(r.stream_id, 100);
    c.interim(r.stream_id, 103, {{"link", "</x>"}});
    c.respond(r.stream_id, 201, {{"x-final", "1"}}, "made", {.trailers = {{"x-trailer", "t"}}});
  });
  start();
  auto rec = submit("/a", "POST", std::make_shared<const std::string>("payload"));
  settle();
  EXPECT_EQ(rec->end_name(), "complete");
  EXPECT_EQ(rec->heads, 1);
  EXPECT_EQ(rec->status, 201);
  ASSERT_EQ(rec->headers.size(), 1u);
  EXPECT_EQ(rec->headers[0].first, "x-final");
  EXPECT_EQ(rec->body, "made");
  const auto r = server->requests().at(0);
  EXPECT_EQ(r.body, "payload");
  // The client adds content-length by itself from the body: "payload" has 7 bytes. The scan looks
  // for the pair anywhere, so the order of the headers does not matter.
  bool length = false;
  for (const auto& [n, v] : r.headers) length = length || (n == "content-length" && v == "7");
  EXPECT_TRUE(length);
}

TEST_F(H2ConnectionTest, HeadersThatNeverLeftAreUnprocessed) {
  make_server();
  start();
  // The preface is being written: the request's HEADERS wait in nghttp2's queue.
  auto rec = submit("/a");
  // No handler has run since submit(), so nothing of the request can have reached the server. The
  // end is already recorded when close(true) returns, which is why it is checked before settling.
  connection->close(true);
  EXPECT_EQ(rec->end_name(), "unprocessed");
  settle();
  EXPECT_EQ(rec->ends, 1);
  EXPECT_EQ(server->seen("/a"), 0u);
}

TEST_F(H2ConnectionTest, CancelBeforeTheHeadersLeft) {
  make_server();
  start();
  auto rec = submit("/a");
  auto other = submit("/b");
  // The stream is dropped while its HEADERS are still queued, so the server must never see "/a".
  // The request beside it has to go through untouched.
  connection->cancel(ids[0]);
  settle();
  EXPECT_EQ(rec->end_name(), "cancelled");
  EXPECT_EQ(rec->ends, 1);
  EXPECT_EQ(other->end_name(), "complete");
  EXPECT_EQ(server->seen("/a"), 0u);
  EXPECT_EQ(server->processed("/b"), 1u);
  EXPECT_EQ(connection->active_streams(), 0u);
}

TEST_F(H2ConnectionTest, QueuedHeadersOfAFailedConnectionAreUnprocessed) {
  make_server();
  server->on_request([](auto&, auto&) {});
  start();
  settle();
  control->hold_client_writes = true;
  // Settling after each submit separates the two requests: the first is taken into the write that
  // is being held, and the second can only wait behind that write. When the connection dies, the
  // first may have been sent and the second cannot have been.
  auto first = submit("/a");  // its HEADERS go into the held write
  settle();
  auto second = submit("/b");  // queued behind it
  settle();
  server_connection->close_now();
  settle();
  EXPECT_EQ(first->end_name(), "connection_lost");
  EXPECT_EQ(second->end_name(), "unprocessed");
  EXPECT_EQ(second->code, 0u);
}

// A GOAWAY whose last stream id is above every stream (the first of a graceful shutdown) still
// means no new stream: requests queued behind the service's stream limit will never leave, and
// are sent again at once instead of waiting for the streams ahead of them.
TEST_F(H2ConnectionTest, QueuedRequestsEndUnprocessedAtAGoaway) {
  make_server({.max_concurrent_streams = 1});
  server->on_request([](auto&, auto&) {});  // held
  // Set up by hand instead of through start(), because the hold has to be in place before the
  // client begins to write.
  auto pipe = h2::MemoryPipe::make(ioc.get_executor());
  control = pipe.control;
  control->hold_client_writes = true;  // the service's SETTINGS come before any request leaves
  server_connection = server->serve(std::move(pipe.server));
  connection = engine::H2Connection::start(std::move(pipe.client));
  auto a = submit("/a");
  auto b = submit("/b");
  auto c = submit("/c");
  // With the writes held, the client reads the server's limit of 1 before any request leaves.
  // After the release only "/a" goes out, and "/b" and "/c" stay queued behind it.
  settle();
  control->release_client_writes();
  settle();
  ASSERT_EQ(server->seen("/a"), 1u);
  ASSERT_EQ(server->seen("/b") + server->seen("/c"), 0u);
  // This id covers every stream there could be, so "/a" keeps running and is answered below. The
  // queued two end because no new stream may be opened after a GOAWAY.
  server_connection->goaway(std::numeric_limits<std::int32_t>::max());
  settle();
  EXPECT_EQ(a->end_name(), "none");
  EXPECT_EQ(b->end_name(), "unprocessed");
  EXPECT_EQ(c->end_name(), "unprocessed");
  server_connection->respond(ids[0], 200, {}, "a");
  settle();
  EXPECT_EQ(a->end_name(), "complete");
  for (const auto* rec : {&a, &b, &c}) EXPECT_EQ((*rec)->ends, 1);
  EXPECT_EQ(server->seen("/b") + server->seen("/c"), 0u);
}

// A GOAWAY read after a stream's reset cannot undo it: the stream stays reset (its call fails,
// never sent twice), while its stream's end was held for no longer than that one read.
TEST_F(H2ConnectionTest, ResetThenAGoawayInALaterReadStaysReset) {
  make_server();
  server->on_request([](auto&, auto&) {});  // held
  start();
  auto a = submit("/a");
  auto b = submit("/b");
  settle();
  ASSERT_EQ(server->seen("/b"), 1u);
  server_connection->reset(ids[1], NGHTTP2_CANCEL);
  // Settling here puts the reset and the GOAWAY into separate reads. In a single read the GOAWAY
  // would still turn the stream into an unprocessed one, as the table's
  // "rst_cancel_then_a_lower_goaway_in_one_write" expects.
  settle();
  EXPECT_EQ(b->end_name(), "reset");
  server_connection->goaway(ids[0]);
  server_connection->respond(ids[0], 200, {}, "a");
  settle();
  EXPECT_EQ(a->end_name(), "complete");
  EXPECT_EQ(b->end_name(), "reset");
  EXPECT_EQ(b->code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  for (const auto* rec : {&a, &b}) EXPECT_EQ((*rec)->ends, 1);
}

// A stream limit of 0 holds requests back (no GOAWAY: they wait, neither ended nor sent) until
// the service raises it; one cancelled meanwhile never leaves.
TEST_F(H2ConnectionTest, LimitOfZeroHoldsRequestsUntilRaised) {
  make_server({.max_concurrent_streams = 0});
  server->on_request([](auto& c, auto& r) { answer(c, r); });
  auto pipe = h2::MemoryPipe::make(ioc.get_executor());
  control = pipe.control;
  control->hold_client_writes = true;
  server_connection = server->serve(std::move(pipe.server));
  connection = engine::H2Connection::start(std::move(pipe.client));
  auto a = submit("/a");
  auto b = submit("/b");
  settle();
  control->release_client_writes();
  settle();
  EXPECT_EQ(a->end_name(), "none");
  EXPECT_EQ(b->end_name(), "none");
  EXPECT_EQ(server->seen("/a"), 0u);
  // The two answers differ on purpose: a full connection cannot take a stream now, but it is still
  // alive and worth keeping.
  EXPECT_FALSE(connection->can_take_stream());
  EXPECT_TRUE(connection->usable());
  // Cancelled while it waits, so raising the limit to 5 must let out "/a" alone.
  connection->cancel(ids[1]);
  settle();
  server_connection->settings({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 5}});
  settle();
  EXPECT_EQ(a->end_name(), "complete");
  EXPECT_EQ(b->end_name(), "cancelled");
  EXPECT_EQ(server->seen("/b"), 0u);
  EXPECT_EQ(connection->active_streams(), 0u);
  EXPECT_TRUE(connection->can_take_stream());
}

// A request head larger than a frame goes out as HEADERS and CONTINUATION frames over two writes.
// A GOAWAY read between them leaves it be: nghttp2 finishes the head, and the service (its last
// stream id above all) processes the request.
TEST_F(H2ConnectionTest, HeadSplitOverWritesIsNotUnprocessedAtAGoaway) {
  make_server();
  server->on_request([](auto& c, auto& r) { answer(c, r); });
  start();
  settle();
  control->hold_client_writes = true;  // the first write (the heads) waits
  // These 50 requests put about 50000 bytes in front of the large head. A write takes about 64
  // KiB, so the head of "/big-head" starts in the first write and has to finish in a later one.
  for (int i = 0; i < 50; ++i) {
    std::string value(1000, 'v');
    for (std::size_t k = 0; k < value.size(); ++k) {
      // Runs through the 90 characters from '!' to 'z', starting at another one for each i. Equal
      // or repetitive values would shrink under HPACK and the sizes above would no longer hold.
      value[k] = static_cast<char>('!' + (i * 31 + k * 17) % 90);
    }
    auto rec = std::make_shared<Recorder>();
    engine::H2Request request{
        "GET",   "https", "service.test", "/" + std::to_string(i), {{"x-v", value}},
        nullptr, nullptr};
    ASSERT_TRUE(connection->submit(request, rec).has_value());
  }
  std::string big(40000, 'b');
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>('!' + (k * 7919) % 90);
  auto rec = std::make_shared<Recorder>();
  engine::H2Request request{"GET",   "https", "service.test", "/big-head", {{"x-big", big}},
                            nullptr, nullptr};
  ASSERT_TRUE(connection->submit(request, rec).has_value());
  settle();
  // Raw: nghttp2's own GOAWAY would name the last stream it received.
  server_connection->send_raw(goaway_frame(std::numeric_limits<std::int32_t>::max()));
  settle();
  // The GOAWAY has been read while the head was only partly written. No end may be reported yet,
  // since the rest of the head will still go out.
  EXPECT_EQ(rec->end_name(), "none");
  control->release_client_writes();
  settle();
  EXPECT_EQ(server->processed("/big-head"), 1u);
  EXPECT_EQ(rec->end_name(), "complete");
}

TEST_F(H2ConnectionTest, WriteFailedAfterHeadersLeftIsConnectionLost) {
  make_server();
  server->on_request([](auto&, auto&) {});
  start();
  settle();
  // Set after the connection has settled, so the preface is through and the write that fails is
  // the one that carries the request.
  control->fail_client_writes = true;
  auto rec = submit("/a");
  settle();
  // Its HEADERS were handed to the socket: they may have reached the service.
  EXPECT_EQ(rec->end_name(), "connection_lost");
}

// Many requests at once fill more than one write; the write that carried their HEADERS reached the
// service and then failed: every request the service saw may have been processed, none of them
// may be called unprocessed (the one whose HEADERS ended that write as much as the others).
TEST_F(H2ConnectionTest, WriteResetAfterItsHeadersArrivedIsConnectionLost) {
  // The limit lies above the 200 requests, so none is held back for want of a stream and only the
  // size of the writes decides which of them left.
  make_server({.max_concurrent_streams = 300});
  server->on_request([](auto&, auto&) {});  // held
  start();
  settle();
  control->hold_client_writes = true;  // the first write (64 KiB of heads) waits
  std::vector<std::shared_ptr<Recorder>> recs;
  for (int i = 0; i < 200; ++i) {
    auto rec = std::make_shared<Recorder>();
    // 1 KiB of header HPACK cannot shorten: about 64 requests fill a write; three writes.
    std::string value(1000, 'v');
    for (std::size_t k = 0; k < value.size(); ++k)
      value[k] = static_cast<char>('!' + (i * 31 + k * 17) % 90);
    engine::H2Request request{
        "GET",   "https", "service.test", "/" + std::to_string(i), {{"x-v", value}},
        nullptr, nullptr};
    ASSERT_TRUE(connection->submit(request, rec).has_value());
    recs.push_back(rec);
  }
  settle();
  // The held write is delivered to the server and only then reported as failed to the client, so
  // the client cannot conclude from the error that nothing arrived.
  control->reset_after_client_writes = true;
  control->release_client_writes();
  settle();
  std::size_t seen = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    // What the server saw decides the expected end of each request, so the test does not depend on
    // where exactly a write was cut.
    const bool arrived = server->seen("/" + std::to_string(i)) == 1;
    seen += arrived ? 1 : 0;
    EXPECT_EQ(recs[i]->end_name(), arrived ? "connection_lost" : "unprocessed");
  }
  // Guards the loop above: if all or none of the requests had arrived, one of its two outcomes
  // would never have been tested.
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, 200u);
}

TEST_F(H2ConnectionTest, HeldWriteThenServiceClosesIsConnectionLost) {
  make_server();
  start();
  settle();
  control->hold_client_writes = true;
  auto rec = submit("/a");
  settle();
  server_connection->close_now();
  settle();
  // The server never saw the request, but the client had already handed its HEADERS to the write.
  // It can only know that they may have left, so the cautious answer is expected.
  EXPECT_EQ(rec->end_name(), "connection_lost");
  EXPECT_EQ(server->seen("/a"), 0u);
}

// A service that floods PINGs while it reads nothing of ours: the ACKs it never takes are not
// queued without end; the connection fails.
TEST_F(H2ConnectionTest, PingFloodWhileOurWritesStallEndsTheConnection) {
  make_server();
  server->on_request([](auto&, auto&) {});  // held
  start();
  auto rec = submit("/a");
  settle();
  ASSERT_EQ(server->seen("/a"), 1u);
  control->hold_client_writes = true;
  std::string pings;
  // 20000 frames of 17 bytes, 340000 bytes in all. Each PING asks for an ACK, and with the writes
  // held none of these can leave.
  for (int i = 0; i < 20000; ++i) {
    pings += std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9) + std::string(8, 'p');
  }
  server_connection->send_raw(pings);
  settle();
  EXPECT_EQ(rec->end_name(), "connection_lost");
  EXPECT_FALSE(connection->usable());
}

TEST_F(H2ConnectionTest, OnDataFalseCancels) {
  make_server();
  server->on_request([](auto& c, auto& r) { answer(c, r); });
  start();
  auto rec = submit("/big");
  rec->stop_after = 1000;
  settle();
  EXPECT_EQ(rec->end_name(), "cancelled");
  EXPECT_EQ(rec->code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_FALSE(rec->event_after_end);
  // The first frame of 1000 bytes reaches stop_after, and although more of the 50000 bytes may
  // already have been read, none of it may be delivered after on_data has returned false.
  EXPECT_EQ(rec->body.size(), 1000u);
  EXPECT_EQ(server->requests().at(0).client_reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
}

TEST_F(H2ConnectionTest, CancelEndsAfterTheCall) {
  make_server();
  server->on_request([](auto&, auto&) {});
  start();
  auto rec = submit("/a");
  settle();
  connection->cancel(ids[0]);
  EXPECT_FALSE(rec->end.has_value());  // posted, not inside cancel()
  connection->cancel(ids[0]);          // twice: nothing more
  settle();
  EXPECT_EQ(rec->end_name(), "cancelled");
  EXPECT_EQ(rec->ends, 1);
  EXPECT_EQ(server->requests().at(0).client_reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(connection->active_streams(), 0u);
  EXPECT_TRUE(connection->can_take_stream());
}

TEST_F(H2ConnectionTest, LargeUploadFollowsTheWindows) {
  // The upload of 1048576 bytes is 64 times this window, so it can finish only by stopping and
  // going on again with each WINDOW_UPDATE.
  make_server({.initial_window = 16384});
  server->on_request(
      [](auto& c, auto& r) { c.respond(r.stream_id, 200, {}, std::to_string(r.body.size())); });
  start();
  std::string big(1 << 20, '\0');
  // The pattern repeats every 256 bytes, so a block that is lost, doubled or moved by another
  // distance changes the content and not just the length.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The same path is tried with both kinds of body, a string held in memory and a source that is
  // read piece by piece, while they share the connection's window.
  auto a = submit("/string", "POST", std::make_shared<const std::string>(big));
  auto b =
      submit("/source", "POST", nullptr, std::make_shared<StringSource>(big.substr(0, 300000)));
  settle();
  EXPECT_EQ(a->end_name(), "complete");
  EXPECT_EQ(a->body, std::to_string(big.size()));
  EXPECT_EQ(b->end_name(), "complete");
  EXPECT_EQ(b->body, "300000");
  for (const auto& r : server->requests()) {
    if (r.path == "/string") {
      // Compared as a bool, so a mismatch does not print a megabyte of data.
      EXPECT_TRUE(r.body == big);
    } else {
      EXPECT_TRUE(r.body == big.substr(0, 300000));
    }
  }
}

TEST_F(H2ConnectionTest, LargeDownloadFollowsTheWindows) {
  make_server();
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  server->on_request([&](auto& c, auto& r) { c.respond(r.stream_id, 200, {}, big); });
  // Windows far below the answers: every byte past them waits for a WINDOW_UPDATE.
  start({.initial_window = 16384, .connection_window = 65535});
  // Two downloads of 3145728 bytes each share a connection window of 65535. If the client gave
  // back only the streams' windows, or only the connection's, both would come to a stop.
  auto a = submit("/a");
  auto b = submit("/b");
  settle();
  for (const auto* rec : {&a, &b}) {
    EXPECT_EQ((*rec)->end_name(), "complete");
    EXPECT_TRUE((*rec)->body == big);
  }
}

// nghttp2 keeps back a head it estimates past 64 KiB and closes the stream as refused: the request
// would end "unprocessed" on every connection without ever reaching the service.
TEST_F(H2ConnectionTest, LargeRequestHeadReachesTheService) {
  make_server();
  server->on_request([](auto& c, auto& r) { answer(c, r); });
  start();
  auto rec = std::make_shared<Recorder>();
  engine::H2Request request{"GET", "https", "service.test", "/a", {}, nullptr, nullptr};
  // 90000 bytes is well above the 64 KiB estimate and far more than a single frame of the default
  // size holds.
  request.headers = {{"cookie", std::string(90000, 'c')}};
  ASSERT_TRUE(connection->submit(request, rec).has_value());
  settle();
  EXPECT_EQ(rec->end_name(), "complete");
  ASSERT_EQ(server->processed("/a"), 1u);
  const auto r = server->requests().at(0);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second.size(), 90000u);
}

TEST_F(H2ConnectionTest, BodySourceFailureResetsTheStream) {
  make_server();
  start();
  auto rec = submit("/a", "POST", nullptr,
                    std::make_shared<StringSource>(std::string(100000, 'y'), 40000));
  settle();
  EXPECT_EQ(rec->end_name(), "body_failed");
  EXPECT_EQ(rec->ends, 1);
  EXPECT_EQ(server->processed("/a"), 0u);
  EXPECT_TRUE(server->requests().at(0).client_reset.has_value());
}

// No event inside submit(): an owner that learns its stream id from submit() may hear of the
// stream only afterwards, whatever happens as the request goes out (here a body that cannot be
// read, and a resend from on_end).
TEST_F(H2ConnectionTest, NoEventInsideSubmit) {
  make_server();
  start();
  settle();
  // Notes whether its end came while submit() was still running, and sends another request from
  // within on_end.
  struct Resender : Recorder {
    bool* inside = nullptr;
    bool ended_inside = false;
    std::shared_ptr<engine::H2Connection> connection;
    std::shared_ptr<Recorder> again = std::make_shared<Recorder>();
    void on_end(StreamEnd e, std::uint32_t c) override {
      Recorder::on_end(e, c);
      ended_inside = *inside;
      // Moving the pointer out drops the recorder's hold on the connection, so the two do not keep
      // each other alive, and conn keeps the connection valid for the call.
      if (auto conn = std::move(connection)) {
        conn->submit({"GET", "https", "service.test", "/again", {}, nullptr, nullptr}, again);
      }
    }
  };
  bool inside = true;
  auto rec = std::make_shared<Resender>();
  rec->inside = &inside;
  rec->connection = connection;
  engine::H2Request request{"POST", "https", "service.test", "/a", {}, nullptr, nullptr};
  // A limit of 0 fails the very first read, the earliest moment at which the stream could end.
  request.source = std::make_shared<StringSource>(std::string(1000, 'y'), 0);
  const auto id = connection->submit(request, rec);
  // Cleared right after submit() returns, so an on_end that sees true can only have run inside
  // that call.
  inside = false;
  ASSERT_TRUE(id.has_value());
  settle();
  EXPECT_EQ(rec->end_name(), "body_failed");
  EXPECT_FALSE(rec->ended_inside);
  EXPECT_EQ(rec->again->end_name(), "complete");
}

TEST_F(H2ConnectionTest, CompleteAnswerBeforeTheUploadEndsStopsTheUpload) {
  make_server({.initial_window = 16384});
  // Answers as soon as the headers are in. With a window of 16384 the upload of 1 MiB cannot be
  // over by then, so the full answer overtakes it.
  server->on_headers([](auto& c, auto& r) { c.respond(r.stream_id, 413, {}, "too big"); });
  start();
  auto rec = submit("/a", "POST", std::make_shared<const std::string>(std::string(1 << 20, 'z')));
  settle();
  EXPECT_EQ(rec->end_name(), "complete");
  EXPECT_EQ(rec->status, 413);
  // The client must give up the rest of the upload and free the stream, or the slot would stay
  // taken. The connection itself stays open for other requests.
  EXPECT_EQ(connection->active_streams(), 0u);
  EXPECT_TRUE(connection->usable());
}

TEST_F(H2ConnectionTest, MaxConcurrentStreamsIsRespected) {
  make_server({.max_concurrent_streams = 1});
  server->on_request([](auto&, auto&) {});  // held
  start();
  // Settling first lets the client read the limit. From then on submit() returns no id for a
  // request above it, instead of sending the request and having it refused.
  settle();
  EXPECT_TRUE(connection->can_take_stream());
  auto a = submit("/a");
  settle();
  EXPECT_FALSE(connection->can_take_stream());
  EXPECT_TRUE(connection->usable());
  engine::H2Request extra{"GET", "https", "service.test", "/b", {}, nullptr, nullptr};
  EXPECT_FALSE(connection->submit(extra, std::make_shared<Recorder>()).has_value());
  server_connection->respond(ids[0], 200, {}, "a");
  settle();
  EXPECT_EQ(a->end_name(), "complete");
  EXPECT_TRUE(connection->can_take_stream());
  server->on_request([](auto& c, auto& r) { answer(c, r); });
  auto b = submit("/b");
  settle();
  EXPECT_EQ(b->end_name(), "complete");
  EXPECT_EQ(server->processed("/b"), 1u);
}

TEST_F(H2ConnectionTest, GoawayStopsNewStreamsAndClosesWhenDone) {
  make_server();
  server->on_request([](auto& c, auto& r) {
    c.goaway(r.stream_id);
    // One byte to a frame spreads the short body over four DATA frames, so there is a moment when
    // the head is in and the stream is still open.
    c.respond(r.stream_id, 200, {}, "last", {.chunk = 1});
  });
  start();
  std::weak_ptr<engine::H2Connection> weak = connection;
  auto rec = submit("/a");
  // Runs one handler at a time to stop right after the head; settle() would run on to the end of
  // the stream and past the state that is checked next. The assertion ends the test if the work
  // runs out first.
  while (!(rec->heads == 1)) {
    ioc.restart();
    ASSERT_GT(ioc.run_one(), 0u);
  }
  EXPECT_FALSE(connection->can_take_stream());
  EXPECT_FALSE(connection->usable());
  engine::H2Request extra{"GET", "https", "service.test", "/b", {}, nullptr, nullptr};
  EXPECT_FALSE(connection->submit(extra, std::make_shared<Recorder>()).has_value());
  settle();
  EXPECT_EQ(rec->end_name(), "complete");
  EXPECT_EQ(rec->body, "last");
  // The test gives up its own reference, so the weak pointer shows whether anything else, such as
  // a pending read, still keeps the connection alive.
  connection.reset();
  settle();
  EXPECT_TRUE(weak.expired());  // closed itself once its last stream ended
  EXPECT_EQ(rec.use_count(), 1);
}

TEST_F(H2ConnectionTest, GracefulCloseLetsOpenStreamsFinish) {
  make_server();
  server->on_request([](auto&, auto&) {});
  start();
  auto rec = submit("/a");
  settle();
  // A graceful close refuses new streams at once but leaves the open one alone, even after
  // everything pending has run.
  connection->close(false);
  EXPECT_FALSE(connection->can_take_stream());
  EXPECT_FALSE(connection->usable());
  settle();
  EXPECT_FALSE(rec->end.has_value());
  server_connection->respond(ids[0], 200, {}, "done");
  settle();
  EXPECT_EQ(rec->end_name(), "complete");
  EXPECT_EQ(rec->body, "done");
  std::weak_ptr<engine::H2Connection> weak = connection;
  connection.reset();
  settle();
  EXPECT_TRUE(weak.expired());
}

TEST_F(H2ConnectionTest, CloseNowEndsEveryStreamOnce) {
  make_server();
  server->on_request([](auto&, auto&) {});
  start();
  auto a = submit("/a");
  auto b = submit("/b");
  auto c = submit("/c");
  settle();
  std::weak_ptr<engine::H2Connection> weak = connection;
  // The ends are delivered before close(true) returns, so the loop can check them without
  // settling. The HEADERS had left by then, hence connection_lost and not unprocessed.
  connection->close(true);
  for (const auto* rec : {&a, &b, &c}) {
    EXPECT_EQ((*rec)->end_name(), "connection_lost");
    EXPECT_EQ((*rec)->ends, 1);
    EXPECT_EQ(rec->use_count(), 1);  // the connection let go of it
  }
  EXPECT_FALSE(connection->can_take_stream());
  engine::H2Request extra{"GET", "https", "service.test", "/d", {}, nullptr, nullptr};
  EXPECT_FALSE(connection->submit(extra, std::make_shared<Recorder>()).has_value());
  // Closing again, in either way, must change nothing; the last loop checks that no recorder got a
  // second end.
  connection->close(true);
  connection->close(false);
  connection.reset();
  settle();
  EXPECT_TRUE(weak.expired());
  for (const auto* rec : {&a, &b, &c}) EXPECT_EQ((*rec)->ends, 1);
}

// An events object that holds its connection: no cycle once it ended.
struct Holder : Recorder {
  std::shared_ptr<engine::H2Connection> connection;
  void on_end(StreamEnd e, std::uint32_t c) override {
    Recorder::on_end(e, c);
    // Lets go of the connection from inside its own callback. By then this may be the last
    // reference an outsider holds, so the connection has to keep itself alive until the call
    // returns.
    connection.reset();
  }
};

TEST_F(H2ConnectionTest, EventsHoldingTheConnectionMakeNoCycle) {
  make_server();
  server->on_request([](auto& c, auto& r) { answer(c, r); });
  start();
  auto holder = std::make_shared<Holder>();
  holder->connection = connection;
  engine::H2Request request{"GET", "https", "service.test", "/a", {}, nullptr, nullptr};
  ASSERT_TRUE(connection->submit(request, holder).has_value());
  std::weak_ptr<engine::H2Connection> weak = connection;
  // Closed gracefully before anything has run, with the request still queued. It must be sent and
  // answered all the same, while only the holder and the connection's own work keep the connection
  // alive.
  connection->close(false);
  connection.reset();
  settle();
  EXPECT_EQ(holder->end_name(), "complete");
  EXPECT_TRUE(weak.expired());
}

TEST_F(H2ConnectionTest, EventsMayCloseTheConnectionFromOnEnd) {
  make_server();
  server->on_request([](auto& c, auto& r) { answer(c, r); });
  start();
  struct Closer : Recorder {
    std::shared_ptr<engine::H2Connection> connection;
    void on_end(StreamEnd e, std::uint32_t c) override {
      Recorder::on_end(e, c);
      // Closes the connection while it is still delivering this event. The pointer is moved out
      // first, so the recorder no longer holds the connection afterwards.
      if (auto conn = std::move(connection)) conn->close(true);
    }
  };
  auto first = std::make_shared<Closer>();
  first->connection = connection;
  auto second = std::make_shared<Recorder>();
  engine::H2Request r1{"GET", "https", "service.test", "/a", {}, nullptr, nullptr};
  engine::H2Request r2{"GET", "https", "service.test", "/big", {}, nullptr, nullptr};
  ASSERT_TRUE(connection->submit(r1, first).has_value());
  ASSERT_TRUE(connection->submit(r2, second).has_value());
  settle();
  EXPECT_EQ(first->end_name(), "complete");
  // How the second stream ends depends on how far it had come when the first one closed the
  // connection, so only the rule is checked: one end, and nothing after it.
  EXPECT_EQ(second->ends, 1);
  EXPECT_FALSE(second->event_after_end);
  EXPECT_FALSE(connection->usable());
}

TEST_F(H2ConnectionTest, StreamIdsRunOut) {
  make_server();
  server->on_request([](auto& c, auto& r) { answer(c, r); });
  // Starts at 2^31 - 1, the highest stream id in HTTP/2, so the first request uses up the last
  // one. Ids are never reused on a connection.
  start({.first_stream_id = std::numeric_limits<std::int32_t>::max()});
  auto rec = submit("/a");
  ASSERT_EQ(ids.at(0), std::numeric_limits<std::int32_t>::max());
  // Already true before any byte has moved, so an owner will not pick this connection for its next
  // request. The stream that is open still finishes, and then the connection closes by itself.
  EXPECT_FALSE(connection->can_take_stream());
  EXPECT_FALSE(connection->usable());
  std::weak_ptr<engine::H2Connection> weak = connection;
  settle();
  EXPECT_EQ(rec->end_name(), "complete");
  connection.reset();
  settle();
  EXPECT_TRUE(weak.expired());
}

TEST_F(H2ConnectionTest, PeerClosingAnIdleConnectionEndsIt) {
  make_server();
  start();
  settle();
  EXPECT_TRUE(connection->usable());
  // No stream is open that could report the loss, so the owner learns of it only through usable()
  // and can_take_stream().
  server_connection->close_now();
  settle();
  EXPECT_FALSE(connection->usable());
  EXPECT_FALSE(connection->can_take_stream());
}

}  // namespace
