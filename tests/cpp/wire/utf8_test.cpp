// UTF-8 decoded into code points of the narrowest width that holds the text's largest.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "wire/utf8.hpp"

namespace {

// The code points a decoded text holds, whatever its width.
std::vector<std::uint32_t> code_points(const wire::FixedWidthText& t) {
  std::vector<std::uint32_t> out;
  // The length counts code points, not bytes, so unit i starts at byte i times the width.
  for (std::size_t i = 0; i < t.length; ++i) {
    std::uint32_t c = 0;
    if (t.width == 1) {
      // Plain char may be signed: without the cast the byte 0x80 would widen to 0xFFFFFF80 instead
      // of 0x80.
      c = static_cast<unsigned char>(t.units[i]);
    } else if (t.width == 2) {
      std::uint16_t u;
      // Copied rather than read through a cast pointer, since the buffer holds bytes and need not
      // be aligned for wider units.
      std::memcpy(&u, t.units.data() + 2 * i, 2);
      c = u;
    } else {
      std::memcpy(&c, t.units.data() + 4 * i, 4);
    }
    out.push_back(c);
  }
  return out;
}

// The rows sit on both sides of the width limits: 0xFF still fits one byte, 0x100 needs two,
// 0xFFFD still fits two, and 0x1F600 needs four. Width 1 does not imply ascii, as the latin-1 row
// shows.
TEST(Utf8Decode, NarrowestWidthThatHoldsTheText) {
  const struct {
    const char* name;
    std::string utf8;
    int width;
    bool ascii;
    std::vector<std::uint32_t> points;
  } cases[] = {
      {"empty", "", 1, true, {}},
      {"ascii", "a\"z\x7f", 1, true, {'a', '"', 'z', 0x7F}},
      {"latin-1", "a\xc2\x80\xc3\xbf", 1, false, {'a', 0x80, 0xFF}},
      {"from U+0100", "\xc3\xa9\xc4\x80", 2, false, {0xE9, 0x100}},
      {"three bytes", "a\xe2\x82\xac\xef\xbf\xbd", 2, false, {'a', 0x20AC, 0xFFFD}},
      {"astral", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 4, false, {'a', 0xE9, 0x20AC, 0x1F600}},
      {"last scalar", "\xf4\x8f\xbf\xbf", 4, false, {0x10FFFF}},
  };
  for (const auto& c : cases) {
    auto r = wire::decode_utf8(c.utf8);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->width, c.width) << c.name;
    EXPECT_EQ(r->ascii, c.ascii) << c.name;
    EXPECT_EQ(r->length, c.points.size()) << c.name;
    // For the astral row this is 4 code points times 4 bytes, 16 in all, although its UTF-8 takes
    // 10.
    EXPECT_EQ(r->units.size(), r->length * r->width) << c.name;
    EXPECT_EQ(code_points(*r), c.points) << c.name;
  }
}

// The inputs are a byte that UTF-8 has no use for, an overlong "/", the surrogate U+D800, the
// value 0x110000 and a three-byte sequence cut after two.
TEST(Utf8Decode, TextThatIsNotUtf8ComesBackUntouched) {
  for (std::string bad : {"a\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    auto r = wire::decode_utf8(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), bad);
  }
}

}  // namespace

TEST(Utf8Encode, ScalarValuesAsTheyAreAndAnythingElseAsReplacement) {
  const struct {
    char32_t cp;
    std::string_view utf8;
  } cases[] = {
      {0x41, "A"},
      {0x7FF, "\xDF\xBF"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that the encoder appends and keeps what the string already held;
    // substr(1) takes it off again.
    std::string out = "x";
    wire::append_utf8(out, c.cp);
    EXPECT_EQ(out.substr(1), c.utf8) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_TRUE(wire::is_valid_utf8(out));
  }
}
