// The protocol schema text of a binding: six documents, each from a fresh builder, joined
// without separators, and its SHA-1.
#include <gtest/gtest.h>

#include "support/schema.hpp"

#include "nodra/protocol.hpp"
#include "nodra/schema_hash.hpp"
#include "ostrelin_shared/ostrelin_protocol/events.hpp"

namespace ev = ostrelin_shared::ostrelin_protocol;

namespace proto_sample {

struct Job {
  std::uint32_t id = 0;
};
constexpr auto wire_describe(wire::tag<Job>) {
  return wire::record<Job>("JobRequest", "sample", wire::field("id", &Job::id));
}

struct Command : wire::Enum<ev::JobRequest, Job> {
  using Enum::Enum;
};
constexpr auto wire_describe(wire::tag<Command>) {
  return wire::enumeration<Command>("Command", "sample", wire::payload_variant("A"),
                                    wire::payload_variant("B"));
}

struct Protocol {
  using ReqType = Command;
  using RespType = ev::SSE;
  using StreamReqType = Command;
  using StreamItemType = ev::SSE;
  using ClientEventType = ev::CSE;
  using ServerEventType = ev::SSE;
  static std::string schema_text() {
    return wire::schema_documents_text<ReqType, RespType, StreamReqType, StreamItemType,
                                       ClientEventType, ServerEventType>();
  }
};

}  // namespace proto_sample

namespace {}  // namespace

TEST(ProtocolSchemaText, SixDocumentsWithoutSeparators) {
  const std::string text = proto_sample::Protocol::schema_text();
  const std::string command = test_support::schema_document<proto_sample::Command>();
  const std::string sse = test_support::schema_document<ev::SSE>();
  EXPECT_EQ(text, command + sse + command + sse + test_support::schema_document<ev::CSE>() + sse);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  // Each document has its own builder: the one in the repeated command document is not a
  // reference left over from the first.
  EXPECT_NE(command.find(R"("JobRequest": {)"), std::string::npos);
  // Two types named alike: the second definition gets a number.
  EXPECT_NE(command.find(R"("$ref": "#/$defs/JobRequest2")"), std::string::npos);
  EXPECT_EQ(text, proto_sample::Protocol::schema_text());
}

TEST(ProtocolSchemaText, HashChangesWithAnyByte) {
  const std::string text = proto_sample::Protocol::schema_text();
  const std::string hash = nodra::schema_hash<proto_sample::Protocol>();
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(nodra::hash_schema(text), hash);
  std::string changed = text;
  changed[changed.find(": ") + 1] = '\t';
  EXPECT_NE(nodra::hash_schema(changed), hash);
  EXPECT_NE(nodra::hash_schema(text + "\n"), hash);
  EXPECT_EQ(nodra::hash_schema(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
