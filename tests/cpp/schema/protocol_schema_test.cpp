// The worker protocol's schema text, byte for byte: the golden file, the six documents, the
// order of every "$defs", the rendered forms of a few definitions and every description.
//
// After a deliberate change to a message type, regenerate the golden file with
//   build/release/tools/protocol_schema/protocol_schema > tests/data/protocol_schema.txt
// and review the difference: every peer must then be rebuilt from the same types.
#include <gtest/gtest.h>

#include "support/schema.hpp"

#include <fstream>
#include <iterator>

#include "nodra/protocol.hpp"
#include "nodra/schema_hash.hpp"
#include "ostrelin_shared/ostrelin_protocol/protocol.hpp"

namespace op = ostrelin_shared::ostrelin_protocol;

namespace {

// Compares the schema text built from the C++ message types with a stored copy and a fixed hash,
// then checks parts of it closely enough to show where a difference lies. The tests reach the
// schema in two forms: rendered text, where layout, escapes and document order count, and the JSON
// tree from wire::build_root_schema, where names and descriptions are looked up by key. They share
// no mutable state and can run in any order. This hash and the golden file describe the same text,
// so a deliberate schema change has to update both together.
constexpr const char* kProtocolHash = "31208ae6362d59a09388734b51c29b3ac8e8d860";

// Binary mode keeps line ends as they are stored, which a byte comparison needs. A file that
// cannot be opened gives an empty string instead of an error, so the caller has to test for that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators hand over each byte, whitespace included, where
  // std::istream_iterator<char> would skip blanks and line feeds.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
std::vector<std::string> definition_names() {
  // The tree needs a name here: the loop below walks a reference into it, and a temporary would be
  // destroyed before the first iteration.
  const wire::Json doc = wire::build_root_schema<T>(wire::SchemaBuilder{});
  std::vector<std::string> names;
  // A key is a view into the tree, so the string built from it is what lets the names outlive doc.
  for (const auto& m : doc.at("$defs").as_object()) names.emplace_back(m.key());
  return names;
}

// The first differing byte with some context on both sides.
std::string first_difference(const std::string& a, const std::string& b) {
  // The scan stops at the end of the shorter text, so when one text is a prefix of the other, the
  // offset reported is the shorter length.
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // The test keeps the unsigned subtraction from wrapping near the start. A difference at byte 200
  // shows bytes 120 to 279, and one at byte 30 shows bytes 0 to 159.
  const std::size_t from = i < 80 ? 0 : i - 80;
  // Here from is at most i, and i is at most the size of either text, so neither substr call can
  // throw; near the end it just returns fewer than 160 bytes.
  return "offset " + std::to_string(i) + "\n--- generated:\n" + a.substr(from, 160) +
         "\n--- golden:\n" + b.substr(from, 160);
}

}  // namespace

// Ties together the generated text, the golden file and the hash constant, so a change in one of
// them without the others fails here.
TEST(ProtocolSchema, MatchesTheGoldenText) {
  const std::string golden = read_file(CORVANE_TEST_DATA_DIR "/protocol_schema.txt");
  // Stops the test at once, because an empty golden text would otherwise show up as a misleading
  // difference at offset 0.
  ASSERT_FALSE(golden.empty()) << "missing tests/data/protocol_schema.txt";
  const std::string text = op::schema_hash_text();
  // Comparing inside EXPECT_TRUE keeps GoogleTest from printing both complete texts. The streamed
  // message is evaluated only on failure, so a passing run never calls first_difference.
  EXPECT_TRUE(text == golden) << first_difference(text, golden);
  EXPECT_EQ(op::schema_hash(), kProtocolHash);
  // Hashing the file instead of the generated text checks the hash function and the stored copy
  // without involving the message types. If this passes while the text comparison fails, the types
  // have moved away from the file.
  EXPECT_EQ(nodra::hash_schema(golden), kProtocolHash);
  EXPECT_EQ(nodra::schema_hash<op::OstrelinProtocol>(), kProtocolHash);
}

TEST(ProtocolSchema, SixDocumentsRequestAndReplyTwice) {
  const std::string request = test_support::schema_document<op::OstrelinProtocol::ReqType>();
  const std::string reply = test_support::schema_document<op::OstrelinProtocol::RespType>();
  const std::string text = op::schema_hash_text();
  // The documents are joined with no separator, and the request and reply pair comes twice before
  // the two remaining ones: 2 + 2 + 2 = 6. Dropping the repeated pair would change the hash.
  EXPECT_EQ(text, request + reply + request + reply + test_support::schema_document<op::CSE>() +
                      test_support::schema_document<op::SSE>());
  // No white space may surround the text. The golden file must therefore not gain a final line
  // feed, since it is compared without trimming.
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  // A find result of 0 makes this a prefix check, which pins the key order "$schema", "title",
  // "oneOf" as well as the two-space indent.
  EXPECT_EQ(request.find("{\n  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n"
                         "  \"title\": \"Request\",\n  \"oneOf\": [\n"),
            0u);
  EXPECT_EQ(reply.find("{\n  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n"
                       "  \"title\": \"Result_of_Response_or_string\",\n  \"oneOf\": [\n"),
            0u);
  // The envelope's two sides have no "additionalProperties".
  const std::string envelope = reply.substr(0, reply.find("\"$defs\""));
  // The search covers the part before "$defs" because definitions further down do carry the key,
  // for example the variants of TurnContentFragment.
  EXPECT_EQ(envelope.find("additionalProperties"), std::string::npos);
}

// Names are placed depth first: a definition is followed by those it refers to, and one that is
// already listed is not repeated.
TEST(ProtocolSchema, DefinitionsInFirstReferenceOrder) {
  // ConstrainedDecoding stands near the top because Forward reaches it first, so it does not
  // appear again after GenerateParameters, which refers to it too. Likewise FrontRequestWithoutTag
  // follows the whole run of names that begins with FrontRequestWithTag, although FrontRequest
  // refers to both directly.
  const std::vector<std::string> request = {
      "Forward",
      "ImagePatch",
      "PostProcessor",
      "Range_of_uint32",
      "ConstrainedDecoding",
      "Load",
      "OptimStep",
      "Save",
      "Signals",
      "Spawn",
      "SpeculativeDecodingConfig",
      "AdapterSpawn",
      "AdapterSave",
      "AdapterLoad",
      "GenerateRequest",
      "GenerateParameters",
      "TokenCreate",
      "TrainRequest",
      "LossArg",
      "FloatArray",
      "IntArray",
      "TrainTangents",
      "DeallocModelRequest",
      "CloneInfRequest",
      "EmbeddingRequest",
      "TokensOrString",
      "FrontRequest",
      "FrontRequestWithTag",
      "TokenizeRequest",
      "DetokenizeRequest",
      "TokenizeThreadRequest",
      "Turn",
      "TurnContentFragment",
      "GetStatsRequest",
      "SerializeStringThreadRequest",
      "TurnWeight",
      "TurnWeightEnum",
      "SerializeTokenizedThreadRequest",
      "TokenizedTurn",
      "RecipeChatRequest",
      "Tool",
      "Schema",
      "SchemaType",
      "RecipeTokenizedChatRequest",
      "CharToTokenRewardsRequest",
      "GetModelInfoRequest",
      "FrontRequestWithoutTag",
      "SpawnedModelsRequest",
      "ThreadWithToolsRequest",
      "EmbedImageRequest",
      "GetLogsRequest",
  };
  EXPECT_EQ(definition_names<op::OstrelinProtocol::ReqType>(), request);

  // The same type can have other neighbours here. TokenizedTurn is followed by ImagePatch and
  // Range_of_uint32, which in the request document were already placed under Forward.
  const std::vector<std::string> reply = {
      "Response",
      "ProgressResponse",
      "Unit",
      "GenerateResponse",
      "GenerateResponseFragment",
      "FunctionCallData",
      "FinishReason",
      "Usage",
      "Timings",
      "Duration",
      "UnitResult",
      "WorkerError",
      "SpawnResponse",
      "CriticalError",
      "TokenCreateResponse",
      "InferenceResponse",
      "ActiveModelsResponse",
      "StatResponse",
      "TokenizedTurn",
      "ImagePatch",
      "Range_of_uint32",
      "SerializedThread",
      "EmbedImageResponse",
      "ModelInfoResponse",
      "SaveResponse",
      "Turn",
      "TurnContentFragment",
  };
  EXPECT_EQ(definition_names<op::OstrelinProtocol::RespType>(), reply);
  EXPECT_EQ(definition_names<op::CSE>(), std::vector<std::string>{"JobRequest"});
}

TEST(ProtocolSchema, RenderedDefinitions) {
  const std::string request = test_support::schema_document<op::OstrelinProtocol::ReqType>();
  // Each block starts and ends with a line feed, so it matches complete lines with their exact
  // indent. A trailing comma matters as well: "Signals" must be followed by another definition,
  // while "eagle3_draft" must be the last property of its object. In these raw strings \n is a
  // backslash and an n, just as the JSON text has it.
  const char* blocks[] = {
      R"(
    "Signals": {
      "type": "string",
      "enum": [
        "Exit",
        "SimulateWorkerError",
        "DeallocAll"
      ]
    },
)",
      R"(
    "AdapterSpawn": {
      "type": "object",
      "properties": {
        "backbone_tag": {
          "type": "string"
        },
        "adapter_tag": {
          "type": "string"
        },
        "model_path": {
          "type": [
            "string",
            "null"
          ]
        },
        "adapter_idx": {
          "type": [
            "integer",
            "null"
          ],
          "format": "int"
        }
      },
      "required": [
        "backbone_tag",
        "adapter_tag"
      ]
    },
)",
      R"(
    "FrontRequest": {
      "oneOf": [
        {
          "type": "object",
          "properties": {
            "ModelReq": {
              "$ref": "#/$defs/FrontRequestWithTag"
            }
          },
          "required": [
            "ModelReq"
          ],
          "additionalProperties": false
        },
        {
          "type": "object",
          "properties": {
            "GeneralReq": {
              "$ref": "#/$defs/FrontRequestWithoutTag"
            }
          },
          "required": [
            "GeneralReq"
          ],
          "additionalProperties": false
        }
      ]
    },
)",
      R"(
    "SpawnedModelsRequest": {
      "type": "object"
    },
    "ThreadWithToolsRequest": {
      "$ref": "#/$defs/RecipeChatRequest"
    },
)",
      R"(
        "eagle3_draft": {
          "description": "Whether the draft model is an EAGLE-3 model.\nWhen true, the target model will capture intermediate hidden states for the eagle draft.",
          "type": "boolean",
          "default": false
        }
)",
  };
  for (const char* block : blocks) EXPECT_NE(request.find(block), std::string::npos) << block;

  const std::string reply = test_support::schema_document<op::OstrelinProtocol::RespType>();
  // The first block stops right after the opening brace of "properties", so it fixes where the
  // description stands without depending on which property comes first.
  const char* reply_blocks[] = {
      R"(
    "InferenceResponse": {
      "description": "Response from an inference command, optionally containing logits",
      "type": "object",
      "properties": {)",
      R"(
        "logits": {
          "description": "Logits returned if respond_logits was set in the inference command",
          "type": [
            "array",
            "null"
          ],
          "items": {
            "type": "number",
            "format": "float"
          }
        }
)",
      R"(
        "fragment_ranges": {
          "description": "Absolute token ranges per turn per fragment in the serialized token stream.",
          "type": "array",
          "items": {
            "type": "array",
            "items": {
              "$ref": "#/$defs/Range_of_uint32"
            }
          },
          "default": []
        }
)",
      R"(
    "UnitResult": {
      "oneOf": [
        {
          "type": "string",
          "enum": [
            "Ok"
          ]
        },
)",
  };
  for (const char* block : reply_blocks) EXPECT_NE(reply.find(block), std::string::npos) << block;
}

// Looks descriptions up in the tree, where escapes are already resolved and a line feed is one
// character. The last two checks go back to the rendered text to see how such characters are
// written.
TEST(ProtocolSchema, Descriptions) {
  const wire::Json request =
      wire::build_root_schema<op::OstrelinProtocol::ReqType>(wire::SchemaBuilder{});
  const wire::Json reply =
      wire::build_root_schema<op::OstrelinProtocol::RespType>(wire::SchemaBuilder{});
  // A missing definition, property or description makes at() throw, which GoogleTest reports as a
  // failure of this test. The return type is deduced as a value, so each case holds its own copy
  // of the string.
  auto property = [](const wire::Json& doc, const char* def, const char* prop) {
    return doc.at("$defs").at(def).at("properties").at(prop).at("description");
  };
  struct Case {
    wire::Json found;
    const char* text;
    // Length in UTF-8 bytes, not in characters: a line feed counts as one and the arrow as three.
    // The description of Tool gives 34 + 1 + 68 = 103.
    std::size_t bytes;
  };
  const Case cases[] = {
      {property(request, "Forward", "constrained_segments"),
       "Per-range constrained decoding: each entry pairs a token range [start, end) with its "
       "schema.\nDifferent assistant turns can have different schemas. Each range gets an "
       "independent grammar.",
       186},
      {property(request, "Spawn", "eagle3_draft"),
       "Whether the draft model is an EAGLE-3 model.\nWhen true, the target model will capture "
       "intermediate hidden states for the eagle draft.",
       133},
      {property(request, "TokenizedTurn", "fragment_ranges"),
       "Token range of each content fragment within `content`.", 54},
      {property(request, "GenerateRequest", "streaming"), "if `true` the response will be a stream",
       39},
      {property(request, "ConstrainedDecoding", "schema"), "JSON schema as a string", 23},
      {request.at("$defs").at("Tool").at("description"),
       "Provider-agnostic tool definition.\nEach external-model provider converts this to its "
       "native API format.",
       103},
      {property(reply, "GenerateResponse", "raw_completion"),
       "The original model output before any constrained decoding conversion (e.g. "
       "XML\u2192JSON).\nSame as the text fragment when no conversion is needed.",
       143},
      {property(reply, "TokenCreateResponse", "parsed_completion"),
       "When constrained decoding is active: the parsed JSON after any format conversion (e.g. "
       "XML\u2192JSON).\nEmpty string when no constrained decoding is used.",
       150},
      {property(reply, "InferenceResponse", "tp_rank"),
       "TP rank of the responding worker (used to order logit shards)", 61},
      {property(reply, "InferenceResponse", "logits"),
       "Logits returned if respond_logits was set in the inference command", 66},
      {property(reply, "SerializedThread", "fragment_ranges"),
       "Absolute token ranges per turn per fragment in the serialized token stream.", 75},
      {reply.at("$defs").at("InferenceResponse").at("description"),
       "Response from an inference command, optionally containing logits", 64},
  };
  for (const auto& c : cases) {
    // get_string has the precondition that the value is a string, so the test must stop here if it
    // is not.
    ASSERT_TRUE(c.found.is_string());
    EXPECT_EQ(c.found.get_string(), c.text);
    EXPECT_EQ(c.found.get_string().size(), c.bytes) << c.text;
  }
  // The arrow is written as its raw UTF-8 bytes, the line feed as an escape.
  const std::string text = test_support::schema_document<op::OstrelinProtocol::RespType>();
  // The hex escape ends at the J, which is no hex digit; a letter from A to F in that place would
  // be taken into the escape.
  EXPECT_NE(text.find("(e.g. XML\xE2\x86\x92JSON).\\nSame as"), std::string::npos);
  EXPECT_EQ(text.find("\\u2192"), std::string::npos);
}
