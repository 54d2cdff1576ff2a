/*
 * Checks that Base64 text is encoded with padding and decoded strictly, with an exact message for
 * each kind of bad input. The cases also fix the order of the checks: foreign byte, length,
 * padding, then unused bits.
 */
#include "wire/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesWithPadding) {
  // RFC 4648 test vectors.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(wire::base64_encode(bytes_of(plain)), encoded);
    auto decoded = wire::base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
}

// The symbols + and / stand for 62 and 63, which short ASCII samples may never reach. The 256
// bytes are 85 groups of three and one left over, so the padding path is taken too.
TEST(Base64, RoundTripsEveryByteValueAndUsesBothHighSymbols) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = wire::base64_encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(*wire::base64_decode(text), all);
}

TEST(Base64, StrictDecodingRejects) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The text with a line break has 9 characters, yet the byte is reported and not the length. In
  // "Zh==" the h is 33, binary 100001; one output byte uses just its top two bits, so the low 0001
  // must be zero, as in "Zg==".
  const Case cases[] = {
      {"Zg", "invalid Base64 length 2 (must be a multiple of 4)"},
      {"Zm9vY", "invalid Base64 length 5 (must be a multiple of 4)"},
      {"Zm9v\nYmFy", "invalid Base64 byte 0x0A at offset 4"},
      {"Zm9v YmFy", "invalid Base64 byte 0x20 at offset 4"},
      {"Zm9-", "invalid Base64 byte 0x2D at offset 3"},  // URL-safe alphabet
      {"Zm9_", "invalid Base64 byte 0x5F at offset 3"},
      {"Zm\x80v", "invalid Base64 byte 0x80 at offset 2"},
      {"Zg=", "invalid Base64 length 3 (must be a multiple of 4)"},  // padding left short
      {"Z===", "invalid Base64 padding at offset 1"},
      {"====", "invalid Base64 padding at offset 0"},
      {"Zg==Zm9v", "invalid Base64 padding at offset 2"},  // padding inside the text
      {"Zm=v", "invalid Base64 padding at offset 2"},
      {"Zh==", "non-canonical Base64: unused bits set in the symbol at offset 1"},
      {"Zm9=", "non-canonical Base64: unused bits set in the symbol at offset 2"},
  };
  for (const auto& c : cases) {
    auto decoded = wire::base64_decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.message) << c.text;
  }
}

}  // namespace
