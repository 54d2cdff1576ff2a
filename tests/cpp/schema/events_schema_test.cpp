// The session-event documents, byte for byte, and the events' wire forms.
#include <gtest/gtest.h>

#include "support/schema.hpp"

#include "ostrelin_shared/ostrelin_protocol/events.hpp"
#include "wire/schema.hpp"

namespace p = ostrelin_shared::ostrelin_protocol;

namespace {}  // namespace

// Pins both session-event enums in each form they take: the pretty schema text, the JSON, the
// compact bytes and the input that the readers refuse. Schema and JSON identify a variant by name,
// while the compact form holds its position. Renaming a variant therefore changes the first two,
// and reordering variants changes the bytes.
TEST(SessionEventSchemas, ServerEventDocument) {
  const std::string expected = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "SSE",
  "oneOf": [
    {
      "type": "object",
      "properties": {
        "Log": {
          "type": "string"
        }
      },
      "required": [
        "Log"
      ],
      "additionalProperties": false
    },
    {
      "type": "object",
      "properties": {
        "SessionId": {
          "type": "string",
          "format": "uuid"
        }
      },
      "required": [
        "SessionId"
      ],
      "additionalProperties": false
    },
    {
      "type": "object",
      "properties": {
        "Error": {
          "type": "string"
        }
      },
      "required": [
        "Error"
      ],
      "additionalProperties": false
    }
  ]
})";
  EXPECT_EQ(test_support::schema_document<p::SSE>(), expected);
}

TEST(SessionEventSchemas, ClientEventDocument) {
  // The payload is a described record, so it moves to $defs and is referenced, unlike the strings
  // and the UUID of SSE, which are written in place.
  const std::string expected = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "CSE",
  "oneOf": [
    {
      "type": "object",
      "properties": {
        "JobRequest": {
          "$ref": "#/$defs/JobRequest"
        }
      },
      "required": [
        "JobRequest"
      ],
      "additionalProperties": false
    }
  ],
  "$defs": {
    "JobRequest": {
      "type": "object",
      "properties": {
        "num_gpus": {
          "type": "integer",
          "format": "uint",
          "minimum": 0
        }
      },
      "required": [
        "num_gpus"
      ]
    }
  }
})";
  EXPECT_EQ(test_support::schema_document<p::CSE>(), expected);
}

TEST(SessionEvents, WireForms) {
  const p::CSE job = p::JobRequest{8};
  EXPECT_EQ(wire::to_json(job), R"({"JobRequest":{"num_gpus":8}})");
  // The first byte is the variant index 0, the second is num_gpus, 8.
  EXPECT_EQ(wire::to_compact(job), (wire::Bytes{0x00, 0x08}));

  const auto id = wire::parse_uuid("0191e0a4-7b6c-7d3e-8f00-0123456789ab");
  ASSERT_TRUE(id);
  const p::SSE events[] = {p::SSE::log("loading…"), p::SSE::session_id(*id),
                           p::SSE::error("no capacity")};
  EXPECT_EQ(wire::to_json(events[0]), R"({"Log":"loading…"})");
  EXPECT_EQ(wire::to_json(events[1]), R"({"SessionId":"0191e0a4-7b6c-7d3e-8f00-0123456789ab"})");
  EXPECT_EQ(wire::to_json(events[2]), R"({"Error":"no capacity"})");
  const wire::Bytes error_bytes = wire::to_compact(events[2]);
  EXPECT_EQ(error_bytes.front(), 0x02);
  const wire::Bytes id_bytes = wire::to_compact(events[1]);
  // One byte of index, one of length and 16 of UUID make 18. Asserting the size first keeps the
  // indexing below within the buffer.
  ASSERT_EQ(id_bytes.size(), 18u);
  EXPECT_EQ(id_bytes[0], 0x01);
  EXPECT_EQ(id_bytes[1], 16);
  // Each event must survive both formats unchanged, which catches a reader that no longer matches
  // its writer.
  for (const auto& e : events) {
    auto j = wire::read_json<p::SSE>(wire::to_json(e));
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(*j, e);
    auto c = wire::read_compact<p::SSE>(wire::to_compact(e));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, e);
  }
  ASSERT_NE(events[2].error_text(), nullptr);
  EXPECT_EQ(*events[2].error_text(), "no capacity");
  // An accessor for another variant gives a null pointer, so a caller must check before
  // dereferencing.
  EXPECT_EQ(events[2].log_text(), nullptr);
}

TEST(SessionEvents, Rejections) {
  // A null message means that just the refusal is checked, not its wording. Columns count from 1
  // and point at the closing quote of the string at fault: in {"log":"x"} that is the sixth
  // character.
  const std::pair<const char*, const char*> json_cases[] = {
      {R"("Log")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"({"log":"x"})",
       "unknown variant `log`, expected one of `Log`, `SessionId`, `Error` at line 1 column 6"},
      {R"({"SessionId":"not-a-uuid"})", nullptr},
  };
  for (const auto& [text, message] : json_cases) {
    auto r = wire::read_json<p::SSE>(text);
    ASSERT_FALSE(r) << text;
    if (message) {
      EXPECT_EQ(r.error().text(), message) << text;
    }
  }
  // A UUID whose length prefix is not 16, and an index past the last variant.
  EXPECT_FALSE(wire::read_compact<p::SSE>(wire::Bytes{0x01, 0x02, 0xAA, 0xBB}));
  EXPECT_FALSE(wire::read_compact<p::SSE>(wire::Bytes{0x03, 0x00}));
  // CSE has a single variant at index 0, so 1 is already out of range here, though it is a valid
  // index for SSE.
  EXPECT_FALSE(wire::read_compact<p::CSE>(wire::Bytes{0x01, 0x00}));
}
