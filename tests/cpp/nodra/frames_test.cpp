// Frame layouts in both encodings and both directions, the reader's tolerance and rejections,
// and how a received WebSocket message becomes a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodra/frames.hpp"
#include "nodra/protocol.hpp"
#include "test_protocol.hpp"

namespace frames_test {

using nodra::ContentType;
using nodra::SerializationDeserializationError;
using tp::ClientFrame;
using tp::ClientMsg;
using tp::from_hex_text;
using tp::ServerFrame;
using tp::ServerMsg;
using tp::to_hex;
using Kind = SerializationDeserializationError::Kind;

// Two layers wrap the body: the message alternative holds seq and body, and the frame holds the
// message. They show up as "Data" around "Request" in JSON and as the two leading zero bytes in
// the compact form.
ClientFrame request(std::uint64_t seq, tp::Req body) {
  return ClientFrame(ClientMsg(ClientMsg::Request{{seq, std::move(body)}}));
}

// Dereferences the result unchecked, so pass only frames that can be encoded.
std::string json(const ClientFrame& f) {
  return *nodra::to_bytes(f, ContentType::Json);
}
std::string compact(const ClientFrame& f) {
  return to_hex(*nodra::to_bytes(f, ContentType::Compact));
}

// Each frame is compared with hand-written literals and then read back from them, so a change made
// to writer and reader alike still fails here although a plain round trip would pass.
TEST(ClientFrames, GoldenBytesInBothEncodings) {
  struct Case {
    ClientFrame frame;
    std::string json;
    std::string compact;
  };
  // The compact form is variant indices and varints in field order, without names. In "00 00 01 00
  // 02 68 69" the bytes are Data, Request, seq 1, Echo, length 2, "hi". Seq 300 takes two bytes,
  // low seven bits first: 44 with the continuation bit is AC, then 2. UINT64_MAX takes ten. The
  // empty body of Closed is null in JSON but adds no compact byte, and the missing list of an Ack
  // is preceded by its count.
  const std::vector<Case> cases = {
      {request(1, tp::Req(std::string("hi"))),
       R"({"Data":{"Request":{"seq":1,"body":{"Echo":"hi"}}}})", "00 00 01 00 02 68 69"},
      {ClientFrame(ClientMsg(ClientMsg::StreamRequest{{2, tp::Req(tp::Add{3, 4})}})),
       R"({"Data":{"StreamRequest":{"seq":2,"body":{"Add":{"a":3,"b":4}}}}})", "00 01 02 01 03 04"},
      {ClientFrame(ClientMsg(ClientMsg::Event{{1, tp::CSE(tp::JobRequest{2})}})),
       R"({"Data":{"Event":{"seq":1,"body":{"JobRequest":{"num_gpus":2}}}}})", "00 02 01 00 02"},
      {ClientFrame(ClientMsg(ClientMsg::Closed{{300, {}}})),
       R"({"Data":{"Closed":{"seq":300,"body":null}}})", "00 03 AC 02"},
      {ClientFrame(nodra::Ack{5, {7, 8}}), R"({"Ack":{"rx_contig":5,"missing":[7,8]}})",
       "01 05 02 07 08"},
      {ClientFrame(nodra::Ack{0, {}}), R"({"Ack":{"rx_contig":0,"missing":[]}})", "01 00 00"},
      {request(UINT64_MAX, tp::Req(std::string())),
       R"({"Data":{"Request":{"seq":18446744073709551615,"body":{"Echo":""}}}})",
       "00 00 FF FF FF FF FF FF FF FF FF 01 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.frame), c.json);
    EXPECT_EQ(compact(c.frame), c.compact) << c.json;
    // The server side reads what the client wrote.
    auto back_json = nodra::decode_client_message<tp::Protocol>(c.json, false, ContentType::Json);
    // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
    // leaves the whole test, so later cases do not run.
    ASSERT_TRUE(back_json) << back_json.error().text();
    EXPECT_EQ(*back_json, c.frame);
    auto bytes = *nodra::to_bytes(c.frame, ContentType::Compact);
    auto back = nodra::decode_client_message<tp::Protocol>(bytes, false, ContentType::Compact);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.frame);
  }
}

// Taking ServerMsg by value lets the cases pass a bare alternative such as ServerMsg::Closed,
// which converts on the way in.
ServerFrame server(ServerMsg m) {
  return ServerFrame(std::move(m));
}

// Message indices depend on the direction: Closed is 3 from the client but 4 from the server,
// where Raw takes 3. Reordering the alternatives of either message type would therefore change the
// bytes on the wire.
TEST(ServerFrames, GoldenBytesInBothEncodings) {
  const auto uuid = *wire::parse_uuid("0191d4a2-7f3e-7c55-9a1b-2c3d4e5f6071");
  struct Case {
    ServerFrame frame;
    std::string json;
    std::string compact;
  };
  // A reply is written before its req_id, so "00 00 04 00 09 02" reads Data, Response, seq 4, Ok,
  // 9, req_id 2. Finish carries no payload: a bare string in JSON, the single index 01 in compact.
  // Raw has no seq in either encoding. The UUID is text in JSON, but in compact its 16 raw bytes
  // follow the length 10 (hex).
  const std::vector<Case> cases = {
      {server(ServerMsg::Response{{4, {tp::Reply(std::uint64_t{9}), 2}}}),
       R"({"Data":{"Response":{"seq":4,"body":{"resp":{"Ok":9},"req_id":2}}}})",
       "00 00 04 00 09 02"},
      {server(ServerMsg::Response{{5, {tp::Reply(std::string("no")), 3}}}),
       R"({"Data":{"Response":{"seq":5,"body":{"resp":{"Err":"no"},"req_id":3}}}})",
       "00 00 05 01 02 6E 6F 03"},
      {server(ServerMsg::StreamResponse{
           {6, {nodra::StreamItem<tp::Reply>(tp::Reply(std::uint64_t{1})), 3}}}),
       R"({"Data":{"StreamResponse":{"seq":6,"body":{"item":{"Item":{"Ok":1}},"req_id":3}}}})",
       "00 01 06 00 00 01 03"},
      {server(ServerMsg::StreamResponse{{7, {nodra::StreamItem<tp::Reply>(nodra::Finish{}), 3}}}),
       R"({"Data":{"StreamResponse":{"seq":7,"body":{"item":"Finish","req_id":3}}}})",
       "00 01 07 01 03"},
      {server(ServerMsg::Event{{1, tp::SSE(tp::LogLine{"up"})}}),
       R"({"Data":{"Event":{"seq":1,"body":{"Log":"up"}}}})", "00 02 01 00 02 75 70"},
      {server(ServerMsg::Event{{2, tp::SSE(uuid)}}),
       R"({"Data":{"Event":{"seq":2,"body":{"SessionId":"0191d4a2-7f3e-7c55-9a1b-2c3d4e5f6071"}}}})",
       "00 02 02 01 10 01 91 D4 A2 7F 3E 7C 55 9A 1B 2C 3D 4E 5F 60 71"},
      {server(ServerMsg::Raw{"schema"}), R"({"Data":{"Raw":"schema"}})",
       "00 03 06 73 63 68 65 6D 61"},
      {server(ServerMsg::Closed{{300, {}}}), R"({"Data":{"Closed":{"seq":300,"body":null}}})",
       "00 04 AC 02"},
      {ServerFrame(nodra::Ack{3, {}}), R"({"Ack":{"rx_contig":3,"missing":[]}})", "01 03 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*nodra::to_bytes(c.frame, ContentType::Json), c.json);
    EXPECT_EQ(to_hex(*nodra::to_bytes(c.frame, ContentType::Compact)), c.compact) << c.json;
    // The text flag outranks the connection's encoding: JSON in a text message is read as JSON
    // even though Compact is passed here.
    auto from_text = nodra::decode_server_message<tp::Protocol>(c.json, true, ContentType::Compact);
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*from_text, c.frame) << c.json;
    auto from_binary = nodra::decode_server_message<tp::Protocol>(from_hex_text(c.compact), false,
                                                                  ContentType::Compact);
    ASSERT_TRUE(from_binary) << from_binary.error().text();
    EXPECT_EQ(*from_binary, c.frame) << c.compact;
  }
}

// These inputs differ from what the writer produces yet must give the same frame: extra
// whitespace, keys in another order, unknown keys at either level, structs as positional arrays,
// and a variant without payload written as an object holding null.
TEST(ServerFrames, JsonReaderAcceptsWhatTheWireAllows) {
  const ServerFrame finish =
      server(ServerMsg::StreamResponse{{7, {nodra::StreamItem<tp::Reply>(nodra::Finish{}), 3}}});
  const ServerFrame resp = server(ServerMsg::Response{{4, {tp::Reply(std::uint64_t{9}), 2}}});
  struct Case {
    std::string text;
    ServerFrame expected;
  };
  const std::vector<Case> cases = {
      {" {\n\"Data\" : "
       "{\"Response\":{\"seq\":4,\"body\":{\"resp\":{\"Ok\":9},\"req_id\":2}}}}\t\r\n",
       resp},
      {R"({"Data":{"Response":{"body":{"req_id":2,"resp":{"Ok":9}},"seq":4}}})", resp},
      {R"({"Data":{"Response":{"x":[1,{"y":null}],"seq":4,"body":{"resp":{"Ok":9},"req_id":2,"z":"w"}}}})",
       resp},
      {R"({"Data":{"Response":[4,[{"Ok":9},2]]}})", resp},
      {R"({"Data":{"StreamResponse":{"seq":7,"body":{"item":"Finish","req_id":3}}}})", finish},
      {R"({"Data":{"StreamResponse":{"seq":7,"body":{"item":{"Finish":null},"req_id":3}}}})",
       finish},
  };
  for (const auto& c : cases) {
    // Calls the JSON reader directly, since decode_server_message turns unreadable text into Raw
    // and would hide a rejection.
    auto r = nodra::frame_from_json<ServerMsg>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(ServerFrames, JsonReaderRejections) {
  // Nesting beyond 128 levels, inside a value that would otherwise be skipped.
  const std::string deep = R"({"Data":{"Closed":{"seq":3,"body":null,"x":)" +
                           std::string(200, '[') + std::string(200, ']') + "}}}";
  // Tolerance ends where meaning could be lost: a known key may not repeat or be absent, even when
  // its value is null, and a frame holds exactly one variant. The number 18446744073709551616 is
  // 2^64, one more than a u64 can hold.
  const std::vector<std::string> bad = {
      R"({"Data":{"Response":{"seq":4,"seq":4,"body":{"resp":{"Ok":9},"req_id":2}}}})",  // key
                                                                                         // twice
      R"({"Data":{"Response":{"body":{"resp":{"Ok":9},"req_id":2}}}})",  // missing seq
      R"({"Data":{"Closed":{"seq":3}}})",                                // missing empty body
      R"({"Data":{"Closed":{"seq":3,"body":{}}}})",                      // body must be null
      R"({"Data":{"Reply":{"seq":3,"body":null}}})",                     // unknown variant
      R"({"data":{"Closed":{"seq":3,"body":null}}})",                    // case matters
      R"({"Data":{"StreamResponse":{"seq":7,"body":{"item":"Item","req_id":3}}}})",  // payload as
                                                                                     // bare string
      R"({"Data":{"Closed":{"seq":3,"body":null}},"Ack":{"rx_contig":0,"missing":[]}})",  // two
                                                                                          // variants
      R"({"Data":{"Closed":{"seq":18446744073709551616,"body":null}}})",  // does not fit u64
      R"({"Data":{"Closed":{"seq":-1,"body":null}}})",
      R"({"Data":{"Closed":{"seq":3,"body":null}}} x)",  // trailing text
      deep,
  };
  for (const auto& text : bad) {
    auto r = nodra::frame_from_json<ServerMsg>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, Kind::JsonError) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().text().rfind("JsonError: ", 0), 0u);
  }
  // The deep input is balanced and its extra key would otherwise be skipped, so the message is
  // checked to show that the nesting limit caused the rejection.
  EXPECT_NE(nodra::frame_from_json<ServerMsg>(deep).error().text().find("recursion limit"),
            std::string::npos);
}

TEST(ServerFrames, CompactReaderRejectionsAndTrailingBytes) {
  // The numeric limits are hit just past the edge. Nine FF bytes fill 63 bits, so the tenth may
  // add only one more, and 02 would set bit 64. In "80 80 80 80 10" four bytes cover 28 bits and
  // the fifth sets bit 32. The last case has the value zero and is refused for its length alone.
  const std::vector<std::string> bad = {
      "00 00 04 00",                                                  // ends inside the frame
      "",                                                             //
      "02 00",                                                        // unknown frame index
      "00 05 01",                                                     // unknown message index
      "00 00 04 02 09 02",                                            // unknown reply index
      "00 01 06 02 03",                                               // unknown stream item index
      "00 02 01 03 00",                                               // unknown event index
      "00 02 01 01 0F 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",  // a UUID of 15 bytes
      "00 03 02 C3 28",                                               // raw text not UTF-8
      "00 04 FF FF FF FF FF FF FF FF FF 02",                          // varint too long for 64 bits
      "80 80 80 80 10",     // variant index beyond 32 bits
      "80 80 80 80 80 00",  // variant index longer than 5 bytes
  };
  for (const auto& h : bad) {
    auto r = nodra::frame_from_compact<ServerMsg>(from_hex_text(h));
    ASSERT_FALSE(r) << h;
    EXPECT_EQ(r.error().kind, Kind::CompactError) << h;
  }
  // Closed with seq 3 is complete after three bytes and the four that follow are ignored, whereas
  // the JSON reader rejects trailing text.
  auto r = nodra::frame_from_compact<ServerMsg>(from_hex_text("00 04 03 DE AD BE EF"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, server(ServerMsg::Closed{{3, {}}}));
}

TEST(MessageDispatch, TextBinaryAndEncodings) {
  using nodra::decode_server_message;
  // Text that is not a frame becomes Raw, whatever the connection's encoding.
  for (auto ct : {ContentType::Json, ContentType::Compact}) {
    // The second argument marks a text message. Raw is the fallback after frame parsing fails, so
    // the valid Ack below still arrives as an Ack.
    auto r = decode_server_message<tp::Protocol>("hello", true, ct);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, server(ServerMsg::Raw{"hello"}));
    auto frame =
        decode_server_message<tp::Protocol>(R"({"Ack":{"rx_contig":1,"missing":[]}})", true, ct);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, ServerFrame(nodra::Ack{1, {}}));
  }
  // A binary message never becomes Raw.
  auto c = decode_server_message<tp::Protocol>("hello", false, ContentType::Compact);
  // Read as compact, the first byte "h" is 0x68, a frame index of 104, while only 0 and 1 exist.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, Kind::CompactError);
  auto j = decode_server_message<tp::Protocol>("hello", false, ContentType::Json);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind, Kind::JsonError);
  // UTF-8 is checked before the JSON is parsed, so the error names the encoding and not the
  // syntax. Five good bytes precede C3, which needs a continuation byte that 28 is not, hence
  // index 5.
  auto u = decode_server_message<tp::Protocol>("{\"Ack\xC3\x28", false, ContentType::Json);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "Utf8Error: invalid utf-8 sequence of 1 bytes from index 5");
  // E2 82 begins a three-byte character and the input stops there, which is reported as
  // incomplete, not invalid.
  auto cut = decode_server_message<tp::Protocol>("ab\xE2\x82", false, ContentType::Json);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "Utf8Error: incomplete utf-8 byte sequence from index 2");
}

TEST(Utf8Cause, NamesTheValidPrefixAndTheBadSequence) {
  // An empty cause means valid input; the sample mixes characters of one, two, three and four
  // bytes.
  EXPECT_EQ(nodra::utf8_error_cause("plain é ✓ 𝄞"), "");
  EXPECT_EQ(nodra::utf8_error_cause("\xFF"), "invalid utf-8 sequence of 1 bytes from index 0");
  // The reported length covers only the part that could still have become a character: E2 82 is a
  // good start and 41 breaks it, so two bytes.
  EXPECT_EQ(nodra::utf8_error_cause("a\xE2\x82\x41"),
            "invalid utf-8 sequence of 2 bytes from index 1");
  // After ED the second byte may not exceed 9F, as higher values would encode surrogates. A0 is
  // already wrong, so only ED counts.
  EXPECT_EQ(nodra::utf8_error_cause("\xED\xA0\x80"),
            "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(nodra::utf8_error_cause("\xF0\x9F\x98"), "incomplete utf-8 byte sequence from index 0");
}

TEST(CodecError, TextAndDebugForms) {
  SerializationDeserializationError e{Kind::CompactError,
                                      "Hit the end of buffer, expected more data"};
  EXPECT_EQ(e.text(), "CompactError: Hit the end of buffer, expected more data");
  EXPECT_EQ(e.debug(), "CompactError(\"Hit the end of buffer, expected more data\")");
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ((SerializationDeserializationError{Kind::Utf8Error, "x"}.text()), "Utf8Error: x");
}

TEST(ContentTypes, NamesRoundTrip) {
  EXPECT_EQ(nodra::content_type_text(ContentType::Json), "application/json");
  for (auto ct : {ContentType::Json, ContentType::Compact})
    EXPECT_EQ(nodra::content_type_from_text(nodra::content_type_text(ct)), ct);
  // An unknown name gives nullopt and does not fall back to a default encoding.
  EXPECT_EQ(nodra::content_type_from_text("text/plain"), std::nullopt);
}

TEST(ProtocolHash, FortyLowercaseHexDigitsStableAcrossCalls) {
  const auto h = nodra::schema_hash<tp::Protocol>();
  EXPECT_EQ(h.size(), 40u);
  EXPECT_EQ(h, nodra::schema_hash<tp::Protocol>());
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The protocol's hash depends on its schema text alone, so any edit to that text gives a
  // different hash.
  EXPECT_EQ(h, nodra::hash_schema(tp::Protocol::schema_text()));
  EXPECT_EQ(nodra::hash_schema(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace frames_test
