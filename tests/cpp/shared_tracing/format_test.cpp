/*
 * Compares console log output with exact literals, from single values and timestamps up to whole
 * lines with spans, fields and colours. Line tests go through the line helper, which calls
 * format_line with one fixed time so that the full text is predictable. The smaller pieces,
 * append_timestamp and append_value, are checked on their own and append to a string the caller
 * supplies. Coloured and plain output are tied together by strip_ansi: with the escapes removed,
 * both must be identical.
 */
#include "shared_tracing/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace shared_tracing {
namespace {

using namespace std::chrono;

// Works in UTC, since sys_days counts days from the epoch. Hours, minutes and seconds convert to
// microseconds without loss; anything finer has to be added by the caller.
system_clock::time_point at(sys_days day, microseconds since_midnight) {
  return system_clock::time_point(day) + since_midnight;
}

const auto kNoon = at(2026y / 12 / 12, hours(17) + minutes(21) + seconds(7) + microseconds(123456));

std::string line(const Event& e, std::span<const SpanData* const> spans = {}, bool ansi = false) {
  std::string out;
  format_line(out, e, spans, kNoon, ansi);
  return out;
}

// Removes SGR sequences ("\x1b[...m").
std::string strip_ansi(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Leaves i on the closing 'm', which the loop increment then steps over: for "\x1b[35mT", i
      // goes from 0 to 4 and copying resumes at 'T'. A sequence without an 'm' drops the rest of
      // the string.
      i = s.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(Timestamp, Rfc3339UtcWithMicroseconds) {
  struct Case {
    system_clock::time_point t;
    const char* want;
  };
  // The leap-day case would carry over to 2024-03-01 if it were rounded. The last case lies one
  // microsecond before the epoch and must round down to the previous day, not towards zero.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {kNoon, "2026-12-12T17:21:07.123456Z"},
      // Nanoseconds are cut, not rounded, so a line never shows a time later than the event's.
      {at(2024y / 2 / 29, hours(23) + minutes(59) + seconds(59)) + nanoseconds(999999999),
       "2024-02-29T23:59:59.999999Z"},
      {system_clock::time_point{} - microseconds(1), "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_timestamp(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ConsoleLine, PlainLayout) {
  // The byte count is the largest unsigned 64-bit value, which would print as -1 if it passed
  // through a signed type.
  const std::vector<Field> fields = {text("request", "say \"hi\"\n"),
                                     display("error", "connection reset"),
                                     {"attempt", std::int64_t{-3}},
                                     {"bytes", std::uint64_t{18446744073709551615ull}},
                                     {"ratio", 0.25},
                                     {"resumed", true}};
  struct Case {
    Event event;
    const char* want;
  };
  // Levels are right-aligned in five columns, so INFO and WARN get one more leading space than the
  // others and the targets line up.
  const Case cases[] = {
      {{Level::info, "nodra::client", "connected", {}},
       "2026-12-12T17:21:07.123456Z  INFO nodra::client: connected\n"},
      {{Level::trace, "a", "m", {}}, "2026-12-12T17:21:07.123456Z TRACE a: m\n"},
      {{Level::debug, "a", "m", {}}, "2026-12-12T17:21:07.123456Z DEBUG a: m\n"},
      {{Level::warn, "a", "m", {}}, "2026-12-12T17:21:07.123456Z  WARN a: m\n"},
      {{Level::error, "ostrelin_shared::client", "worker failed", fields},
       "2026-12-12T17:21:07.123456Z ERROR ostrelin_shared::client: worker failed "
       "request=\"say \\\"hi\\\"\\n\" error=connection reset attempt=-3 "
       "bytes=18446744073709551615 ratio=0.25 resumed=true\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.event), c.want);
}

TEST(ConsoleLine, EnclosingSpansRootFirst) {
  SpanData outer{Level::info, "kestrali_http_client", "request", {text("method", "POST")}};
  SpanData inner{Level::info, "kestrali_client", "retry", {}};
  // Outermost span first. The names are joined with colons, and fields appear in braces only when
  // a span has some, so retry prints bare. The spans' own targets are not printed.
  const SpanData* spans[] = {&outer, &inner};
  const Field f[] = {{"n", std::uint64_t{2}}};
  Event e{Level::warn, "kestrali_client", "retrying", f};
  EXPECT_EQ(line(e, spans),
            "2026-12-12T17:21:07.123456Z  WARN request{method=\"POST\"}:retry: kestrali_client: "
            "retrying n=2\n");
}

TEST(ConsoleLine, ColoursWrapLevelAndDimTimestampAndTarget) {
  SpanData span{Level::info, "t", "outer", {{"k", std::int64_t{1}}}};
  const SpanData* spans[] = {&span};
  const Field f[] = {text("a", "b")};
  // The padding space of the four-letter levels sits inside the colour sequence.
  const std::pair<Level, const char*> colours[] = {{Level::trace, "\x1b[35mTRACE\x1b[0m"},
                                                   {Level::debug, "\x1b[34mDEBUG\x1b[0m"},
                                                   {Level::info, "\x1b[32m INFO\x1b[0m"},
                                                   {Level::warn, "\x1b[33m WARN\x1b[0m"},
                                                   {Level::error, "\x1b[31mERROR\x1b[0m"}};
  for (const auto& [level, coloured] : colours) {
    Event e{level, "corvane_client::model", "generated", f};
    std::string on = line(e, spans, true);
    // rfind with position 0 can only match at the very start, which makes this a "starts with"
    // check.
    EXPECT_EQ(on.rfind("\x1b[2m2026-12-12T17:21:07.123456Z\x1b[0m ", 0), 0u) << on;
    EXPECT_NE(on.find(coloured), std::string::npos) << on;
    // The colon belongs to the dimmed target; the reset comes before the message.
    EXPECT_NE(on.find("\x1b[2mcorvane_client::model:\x1b[0m generated"), std::string::npos) << on;
    // Colour adds escapes and nothing else.
    EXPECT_EQ(strip_ansi(on), line(e, spans, false));
  }
  EXPECT_EQ(line({Level::info, "t", "m", f}).find('\x1b'), std::string::npos);
}

TEST(FieldValues, TextIsQuotedAndEscapedOthersBare) {
  struct Case {
    FieldValue value;
    const char* want;
  };
  // The explicit length 9 keeps the embedded NUL, where a plain literal would end. Valid
  // multi-byte UTF-8 passes unchanged, but a cut-off sequence such as a final \xc3 is shown byte
  // by byte. Display values keep even quotes and newlines. Whole doubles keep ".0", negative zero
  // keeps its sign, and 1e16 uses an exponent while 123456789.5 does not.
  const Case cases[] = {
      {Text{""}, "\"\""},
      {Text{"tab\there\\ \r"}, "\"tab\\there\\\\ \\r\""},
      {Text{std::string("nul\0bell\x07", 9)}, "\"nul\\0bell\\u{7}\""},
      {Text{"caf\xc3\xa9 \xe2\x86\x92"}, "\"caf\xc3\xa9 \xe2\x86\x92\""},
      // Bytes that are not UTF-8 are shown, not passed through to the terminal.
      {Text{"bad\xff\xc3"}, "\"bad\\xff\\xc3\""},
      {Text{"\x1b[31m"}, "\"\\u{1b}[31m\""},
      {Display{"a \"b\"\n"}, "a \"b\"\n"},
      {false, "false"},
      {std::int64_t{0}, "0"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {123456789.5, "123456789.5"},
      {1e16, "1e16"},
      {2.5e-7, "2.5e-7"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_value(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace shared_tracing
