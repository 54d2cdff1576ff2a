// The worker service's fault script: every section read into its knobs; misspelt or
// ill-typed knobs are errors.
#include "worker_sim/script.hpp"

#include <gtest/gtest.h>

namespace {

using worker_sim::parse_script;

// One script sets knobs in all three sections, and the checks then follow them into the parsed
// struct. Durations given as _ms numbers arrive as chrono milliseconds, and the subprotocol word
// arrives as an enum value.
TEST(WorkerScript, ReadsEverySection) {
  auto s = parse_script(R"({
    "handshake": {"refuse": {"status": 401, "error_message": "bad key", "body": "no"},
                  "refuse_times": 2, "subprotocol": "none", "stall_ms": 5},
    "session": {"log_events": 0, "error": "no capacity", "session_id_delay_ms": 7},
    "faults": {"withhold_acks": true, "drop_after_answering": 3, "permutation": [1, 0],
               "close_frame_on_closed": true, "close_code": 4000}
  })");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->handshake.refuse);
  EXPECT_EQ(s->handshake.refuse->status, 401u);
  EXPECT_EQ(s->handshake.refuse->error_message, "bad key");
  EXPECT_EQ(s->handshake.refuse->body, "no");
  EXPECT_EQ(s->handshake.refuse_times, 2u);
  EXPECT_EQ(s->handshake.subprotocol, worker_sim::SubprotocolAnswer::None);
  EXPECT_EQ(s->handshake.stall, std::chrono::milliseconds(5));
  EXPECT_EQ(s->session.log_events, 0u);
  EXPECT_EQ(s->session.error, "no capacity");
  EXPECT_EQ(s->session.session_id_delay, std::chrono::milliseconds(7));
  EXPECT_TRUE(s->faults.withhold_acks);
  EXPECT_EQ(s->faults.drop_after_answering, 3u);
  EXPECT_EQ(s->faults.permutation, (std::vector<std::size_t>{1, 0}));
  // Two knobs of the script end up in one optional: close_frame_on_closed makes it present and
  // close_code gives the value it holds.
  ASSERT_TRUE(s->faults.close_frame_on_closed);
  EXPECT_EQ(*s->faults.close_frame_on_closed, 4000);

  // An empty object is a valid script: there is no refusal, and log_events has its default of 2,
  // where the script above set 0.
  auto empty = parse_script("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->handshake.refuse);
  EXPECT_EQ(empty->session.log_events, 2u);
}

// Besides text that is no JSON object, the list has an unknown knob, a negative count, a number
// given as a string, a status out of range, an unknown word and an unknown section.
TEST(WorkerScript, RejectsWhatItDoesNotKnow) {
  const char* bad[] = {
      "not json",
      "[]",
      R"({"faults": {"withold_acks": true}})",
      R"({"faults": {"gaps": -1}})",
      R"({"faults": {"gaps": "2"}})",
      R"({"handshake": {"refuse": {"status": 99999}}})",
      R"({"handshake": {"subprotocol": "maybe"}})",
      R"({"extra": {}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_script(text));
  }
}

}  // namespace
