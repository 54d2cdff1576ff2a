// Request bodies (golden bytes), documents, envelope reading and the operations' reply records.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kestrali_client/client.hpp"
#include "wire/uuid.hpp"

namespace kc = kestrali_client;

namespace {

// Dereferences the parse result unchecked, so callers must pass a literal that is a valid UUID.
wire::Uuid uuid(std::string_view text) {
  return *wire::parse_uuid(text);
}

// Reads the file in binary mode so that line endings are compared as stored. A file that cannot be
// opened gives an empty string, and the failure then shows up in the caller's comparison.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/kestrali_client/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the text as a JSON string with its surrounding quotes, ready to be placed after "query":
// in an expected body.
std::string escaped(std::string_view doc) {
  std::string out;
  wire::append_json_string(out, doc);
  return out;
}

// Returns the message of a read that must fail. If the read succeeds, the expectation fails and
// the result is empty, so the caller's search for a fragment fails too. Op cannot be deduced from
// the argument and has to be named.
template <class Op>
std::string read_error(std::string_view text) {
  auto r = kc::read_envelope<Op>(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error();
}

}  // namespace

// The documents are sent as part of the request body, so they are pinned byte by byte.
TEST(GraphQlDocuments, MatchGoldenCopiesAndLengths) {
  struct Case {
    std::string_view doc;
    const char* file;
    std::size_t length;
  };
  const Case cases[] = {
      {kc::documents::kGetGrader, "GetGrader.graphql", 1117},
      {kc::documents::kGetDataset, "GetDataset.graphql", 188},
      {kc::documents::kGetModelConfig, "GetModelConfig.graphql", 304},
      {kc::documents::kGetRecipe, "GetRecipe.graphql", 198},
      {kc::documents::kGetArtifact, "GetArtifact.graphql", 178},
      {kc::documents::kUpdateJobProgress, "UpdateJobProgress.graphql", 170},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.doc, golden(c.file)) << c.file;
    // The length is checked apart from the golden file, so changing a document and its copy
    // together still fails here until the number is updated.
    EXPECT_EQ(c.doc.size(), c.length) << c.file;
    // These checks keep carriage returns, tabs and spaces before a line break out of the
    // documents, and the last one requires a closing brace followed by a newline.
    EXPECT_EQ(c.doc.find('\r'), std::string_view::npos);
    EXPECT_EQ(c.doc.find('\t'), std::string_view::npos);
    EXPECT_EQ(c.doc.find(" \n"), std::string_view::npos);
    EXPECT_EQ(c.doc.substr(c.doc.size() - 2), "}\n");
  }
}

// The order of variables differs between operations: GetArtifact and GetRecipe write the project
// first, GetDataset and GetGrader write it last. The inputs are filled by position, so swapping
// two texts would still compile and only the expected body would show it.
TEST(GraphQlBody, VariablesInOperationOrder) {
  const auto id = uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
  // The whole body is compared, which also fixes the order of the outer members: variables, query,
  // operationName.
  EXPECT_EQ(
      kc::write_body<kc::GetArtifact>({"proj", kc::Id{id}}),
      R"({"variables":{"project":"proj","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"query":)" +
          escaped(kc::documents::kGetArtifact) + R"(,"operationName":"GetArtifact"})");
  EXPECT_EQ(kc::write_body<kc::GetRecipe>({"p", "r"}),
            R"({"variables":{"project":"p","idOrKey":"r"},"query":)" +
                escaped(kc::documents::kGetRecipe) + R"(,"operationName":"GetRecipe"})");
  EXPECT_EQ(kc::write_body<kc::GetDataset>({"d", "p"}),
            R"({"variables":{"idOrKey":"d","project":"p"},"query":)" +
                escaped(kc::documents::kGetDataset) + R"(,"operationName":"GetDataset"})");
  EXPECT_EQ(kc::write_body<kc::GetGrader>({"g", "p"}),
            R"({"variables":{"id":"g","project":"p"},"query":)" +
                escaped(kc::documents::kGetGrader) + R"(,"operationName":"GetGrader"})");
  EXPECT_EQ(kc::write_body<kc::GetModelConfig>({"m"}), R"({"variables":{"idOrKey":"m"},"query":)" +
                                                           escaped(kc::documents::kGetModelConfig) +
                                                           R"(,"operationName":"GetModelConfig"})");
}

TEST(GraphQlBody, UpdateJobProgressGolden) {
  kc::JobProgressEventInput event = kc::job_event::UpdateProgress{
      "training", {kc::TrainStageInfoInput{std::nullopt, 1000, 250, std::nullopt}, std::nullopt}};
  const std::string body = kc::write_body<kc::UpdateJobProgress>(
      {kc::Id{uuid("00000000-0000-7000-8000-00000000000a")}, std::move(event)});
  // The golden file has to match to the last byte, including a final newline if there is one,
  // since nothing is trimmed on either side.
  EXPECT_EQ(body, golden("update_job_progress_body.json"));
  // The document spans several lines, yet the body must be a single line because its newlines are
  // escaped.
  EXPECT_EQ(body.find('\n'), std::string::npos);
  // The document's last two bytes, a brace and a newline, appear as a brace and a written \n right
  // before the closing quote.
  EXPECT_NE(body.find(R"(}\n","operationName":"UpdateJobProgress"})"), std::string::npos);
}

TEST(GraphQlBody, TextsAreEscapedNotRejected) {
  const std::string body = kc::write_body<kc::GetDataset>({"a\"b\\c\nd\x01\xC3\xA9", "p"});
  // The expected text is split because a raw literal does not interpret \x escapes; the two bytes
  // need an ordinary literal between the raw ones.
  EXPECT_NE(body.find(R"("idOrKey":"a\"b\\c\nd\u0001)"
                      "\xC3\xA9"
                      R"(")"),
            std::string::npos);
}

// An event is written as an object with a single key that names the chosen member. Optional fields
// without a value are written as null instead of being dropped.
TEST(JobProgressEvent, EveryMemberWritesEveryField) {
  const auto id = kc::Id{uuid("00000000-0000-0000-0000-000000000001")};
  // The keys are inserted as b, then a, so the expected output shows that insertion order is kept
  // and that names are not sorted.
  auto names = boost::json::object();
  names["b"] = "x";
  names["a"] = "y";
  struct Case {
    kc::JobProgressEventInput event;
    std::string json;
  };
  // The rows also cover edge values: an empty stage list becomes [], a stage id may be negative,
  // and an artifact kind built from unknown text is written back as that text. The percentage 50
  // is written as 50.0.
  const Case cases[] = {
      {kc::job_event::Heartbeat{}, R"({"heartbeat":{"placeholder":null}})"},
      {kc::job_event::MarkRunning{true}, R"({"markRunning":{"placeholder":true}})"},
      {kc::job_event::Complete{false}, R"({"complete":{"placeholder":false}})"},
      {kc::job_event::RegisterStages{}, R"({"registerStages":{"stages":[]}})"},
      {kc::job_event::RegisterStages{{{"train", -3, std::nullopt}, {"eval", 2, "train"}}},
       R"({"registerStages":{"stages":[{"stageKey":"train","stageId":-3,"parent":null},)"
       R"({"stageKey":"eval","stageId":2,"parent":"train"}]}})"},
      {kc::job_event::UpdateProgress{"s", {kc::TrainStageInfoInput{}, std::nullopt}},
       R"({"updateProgress":{"stageKey":"s","info":{"train":{"monitoringLink":null,)"
       R"("totalNumSamples":null,"processedNumSamples":null,"checkpoints":null},"eval":null}}})"},
      {kc::job_event::UpdateProgress{"s", {std::nullopt, kc::EvalStageInfoInput{"l", 1, 0}}},
       R"({"updateProgress":{"stageKey":"s","info":{"train":null,"eval":{"monitoringLink":"l",)"
       R"("totalNumSamples":1,"processedNumSamples":0}}}})"},
      {kc::job_event::ReportError{"boom"}, R"({"reportError":{"error":"boom"}})"},
      {kc::job_event::RegisterArtifact{id, "n", kc::JobArtifactKind::from_text("SOMETHING"),
                                       std::nullopt, std::nullopt, std::nullopt},
       R"({"registerArtifact":{"artifactId":"00000000-0000-0000-0000-000000000001","name":"n",)"
       R"("kind":"SOMETHING","metadata":null,"sessionId":null,"processingMode":null}})"},
      {kc::job_event::RegisterArtifact{
           id, "n", kc::JobArtifactKind(kc::JobArtifactKindTag::Kind::CHECKPOINT),
           boost::json::value{{"k", 1}}, "s1",
           kc::ArtifactProcessingModeInput(kc::ArtifactProcessingModeTag::Kind::ON_COMPLETION)},
       R"({"registerArtifact":{"artifactId":"00000000-0000-0000-0000-000000000001","name":"n",)"
       R"("kind":"CHECKPOINT","metadata":{"k":1},"sessionId":"s1","processingMode":"ON_COMPLETION"}})"},
      {kc::job_event::ReportCheckpoint{id, 7, kc::F64{50}, names, std::nullopt, std::nullopt},
       R"({"reportCheckpoint":{"artifactId":"00000000-0000-0000-0000-000000000001","step":7,)"
       R"("completionPercentage":50.0,"modelCheckpointNames":{"b":"x","a":"y"},"userData":null,)"
       R"("stageName":null}})"},
  };
  // Texts are compared, not parsed values, so field order and number layout count as well.
  for (const auto& c : cases) EXPECT_EQ(wire::to_json(c.event), c.json);
}

// A whole number keeps a ".0" so that it still reads as floating point. Very large and very small
// values switch to an exponent, with a plus sign when it is positive. JSON has no form for NaN or
// infinity, so both become null.
TEST(JobProgressEvent, CompletionPercentageLayout) {
  const std::pair<double, const char*> cases[] = {
      {50, "50.0"},           {12.5, "12.5"},     {0, "0.0"},
      {0.5, "0.5"},           {1e16, "1e+16"},    {0.0000015, "1.5e-6"},
      {std::nan(""), "null"}, {INFINITY, "null"},
  };
  for (const auto& [v, text] : cases) {
    // The writer appends to this string, so each case starts with a new one.
    std::string out;
    wire::JsonWriter w{out};
    wire::Codec<kc::F64>::write_json(w, kc::F64{v});
    EXPECT_EQ(out, text) << v;
  }
}

// These bodies use snake_case keys, unlike the camelCase names in the GraphQL inputs. A missing
// metadata value is still written, as null.
TEST(RestBodies, WrittenInDeclaredOrder) {
  EXPECT_EQ(wire::to_json(kc::rest_types::InitChunkedUploadRequest{"text/csv", std::nullopt, 3}),
            R"({"content_type":"text/csv","metadata":null,"total_parts_count":3})");
  EXPECT_EQ(wire::to_json(kc::rest_types::AbortChunkedUploadRequest{"abc"}),
            R"({"session_id":"abc"})");
  // Unknown members are skipped whatever their shape, here a nested array before the wanted field
  // and a null after it.
  auto ok = wire::read_json<kc::rest_types::InitChunkedUploadResponse>(
      R"({"x":[1,{}],"session_id":"s","y":null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->session_id, "s");
  // Read through wire::read_json, the error carries just the cause; the line and column seen in
  // the envelope tests are not part of this message.
  auto missing = wire::read_json<kc::rest_types::InitChunkedUploadResponse>(R"({"id":"s"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `session_id`");
}

TEST(Envelope, DataErrorsAndSkippedMembers) {
  {
    // An answer with errors is still a successful read. Callers have to look at errors themselves,
    // since the result only says whether the text could be parsed.
    auto r = kc::read_envelope<kc::GetDataset>(R"({"data":null,"errors":[{"message":"m"}]})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->data);
    ASSERT_TRUE(r->errors);
    ASSERT_EQ(r->errors->size(), 1u);
    // Only the message is required in an error entry; the other three members stay empty when
    // absent.
    EXPECT_FALSE((*r->errors)[0].locations);
    EXPECT_FALSE((*r->errors)[0].path);
    EXPECT_FALSE((*r->errors)[0].extensions);
  }
  {
    // An empty error list is kept as present but empty, which differs from a missing one. The
    // nested unknown member ahead of it is skipped.
    auto r = kc::read_envelope<kc::GetDataset>(
        R"({"other":{"a":[1,2,{"b":null}]},"errors":[],"data":null})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->data);
    ASSERT_TRUE(r->errors);
    EXPECT_TRUE(r->errors->empty());
  }
  {
    // Both members may be absent, and white space after the object is accepted.
    auto r = kc::read_envelope<kc::GetDataset>("{}\n\n");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->data);
    EXPECT_FALSE(r->errors);
  }
  {
    // The envelope can also be read from an array, with its three members taken by position.
    auto r = kc::read_envelope<kc::GetDataset>("[null,null,null]");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->data);
  }
  {
    auto r = kc::read_envelope<kc::GetDataset>(
        R"({"errors":[{"message":"m","path":["a",3,"b"],"locations":[[1,2]],)"
        R"("extensions":{"code":"X","n":[1,true]}}]})");
    ASSERT_TRUE(r);
    const auto& e = (*r->errors)[0];
    ASSERT_TRUE(e.path);
    // The variant types are spelled out so that the comparison checks which alternative was chosen
    // as well as the value.
    EXPECT_EQ((*e.path)[0].value, (std::variant<std::string, std::int32_t>("a")));
    EXPECT_EQ((*e.path)[1].value, (std::variant<std::string, std::int32_t>(3)));
    // The debug text marks optional members with Some, path entries with Key or Index, and
    // extension values with their JSON type.
    EXPECT_EQ(kc::debug_text(*r->errors),
              R"([Error { message: "m", locations: Some([Location { line: 1, column: 2 }]), )"
              R"(path: Some([Key("a"), Index(3), Key("b")]), extensions: Some({"code": )"
              R"(String("X"), "n": Array [Number(1), Bool(true)]}) }])");
  }
  EXPECT_EQ(kc::debug_text({}), "[]");
}

// Positions count from 1 and point at the byte where the reader noticed the problem. In the first
// case column 19 is the closing quote of the second "data"; in the next, column 22 is the brace
// that ends the object without a message.
TEST(Envelope, ReadFailuresNameCauseAndPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A path entry must be a text or a 32-bit integer. 1.5 is neither, and 2147483648 is one above
  // the largest 32-bit value, so both match no alternative. A two-element array fails because the
  // array form needs all three elements.
  const Case cases[] = {
      {R"({"data":null,"data":null})", "duplicate field `data` at line 1 column 19"},
      {R"({"errors":[{"path":[]}]})", "missing field `message` at line 1 column 22"},
      {R"({"errors":[{"message":"m","locations":[{"line":1}]}]})",
       "missing field `column` at line 1 column 49"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {R"([null,null])",
       "invalid length 2, expected struct Response with 3 elements at line 1 column 11"},
      {R"(5)", "invalid type: integer `5`, expected struct Response at line 1 column 1"},
      {R"({"errors":[{"message":"m","path":[1.5]}]})",
       "data did not match any variant of untagged enum PathFragment at line 1 column 37"},
      {R"({"errors":[{"message":"m","path":[2147483648]}]})",
       "data did not match any variant of untagged enum PathFragment at line 1 column 44"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<kc::GetDataset>(c.text), c.message) << c.text;
  // Empty text is a failed read, not an empty envelope; the wording is left open here.
  EXPECT_FALSE(kc::read_envelope<kc::GetDataset>(""));
  // 200 nested arrays under an unknown member show that the depth limit also holds for values that
  // are skipped. The brackets are balanced, so depth is the only thing wrong with the text.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_NE(read_error<kc::GetDataset>(R"({"x":)" + deep + "}").find("recursion limit exceeded"),
            std::string::npos);
}

TEST(JobProgressReply, SuccessAndMessage) {
  // A reply with success set to false is still read without error, so the caller has to test the
  // flag. The message is optional.
  auto r = kc::read_envelope<kc::UpdateJobProgress>(
      R"({"data":{"updateJobProgress":{"success":false}}})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->data->update_job_progress.success);
  EXPECT_FALSE(r->data->update_job_progress.message);
  // Inside data the reply object is required: leaving it out and giving null both fail, with
  // different messages.
  EXPECT_NE(
      read_error<kc::UpdateJobProgress>(R"({"data":{}})").find("missing field `updateJobProgress`"),
      std::string::npos);
  EXPECT_NE(read_error<kc::UpdateJobProgress>(R"({"data":{"updateJobProgress":null}})")
                .find("expected struct UpdateJobProgressUpdateJobProgress"),
            std::string::npos);
  // The flag must be a JSON boolean; the text "true" is not converted.
  EXPECT_NE(
      read_error<kc::UpdateJobProgress>(R"({"data":{"updateJobProgress":{"success":"true"}}})")
          .find("invalid type: string \"true\", expected a boolean"),
      std::string::npos);
}

TEST(ModelAndDatasetReplies, ReadAndFail) {
  // The unknown "__typename" is skipped, tp may be negative, and a null extraParams reads as no
  // value.
  auto m = kc::read_envelope<kc::GetModelConfig>(
      R"({"data":{"model":{"__typename":"M","id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("key":"k","corvaneUrl":"u","computeConfig":{"tp":-3,"maxSeqLen":4,"kvCacheLen":5},)"
      R"("externalProviderData":{"provider":"p","extraParams":null}}}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data->model->compute_config->tp, -3);
  EXPECT_FALSE(m->data->model->external_provider_data->extra_params);
  // A null model and a missing one give the same result: data is present and the model is empty.
  // Callers cannot tell the two apart.
  for (const char* empty : {R"({"data":{"model":null}})", R"({"data":{}})"}) {
    auto e = kc::read_envelope<kc::GetModelConfig>(empty);
    ASSERT_TRUE(e && e->data);
    EXPECT_FALSE(e->data->model);
  }
  // The prefix stops inside the model object, after a comma. Each case adds one more member and
  // closes the model, data and envelope objects.
  const std::string model_prefix =
      R"({"data":{"model":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key":"k","corvaneUrl":"u",)";
  EXPECT_NE(
      read_error<kc::GetModelConfig>(model_prefix + R"("computeConfig":{"tp":1,"maxSeqLen":4}}}})")
          .find("missing field `kvCacheLen`"),
      std::string::npos);
  // A number written with a decimal point is refused for an integer field even when its value is
  // whole, as with 2.0.
  EXPECT_NE(read_error<kc::GetModelConfig>(
                model_prefix + R"("computeConfig":{"tp":2.0,"maxSeqLen":4,"kvCacheLen":1}}}})")
                .find("invalid type: floating point `2.0`, expected i64"),
            std::string::npos);
  // When extraParams is not null it must be a text, so an object is refused even if it is empty.
  EXPECT_NE(read_error<kc::GetModelConfig>(model_prefix + R"("externalProviderData":)"
                                                          R"({"provider":"p","extraParams":{}}}}})")
                .find("expected a string"),
            std::string::npos);

  auto d = kc::read_envelope<kc::GetDataset>(
      R"({"data":{"dataset":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n",)"
      R"("kind":"prompt","downloadUrl":"x"}}})");
  ASSERT_TRUE(d);
  // The key is optional, whereas the missing name further down is an error.
  EXPECT_FALSE(d->data->dataset->key);
  // Kinds match by exact case. "prompt" is not the known PROMPT, so it is kept as Other with its
  // original text and the read still succeeds.
  EXPECT_EQ(d->data->dataset->kind.debug(), R"(Other("prompt"))");
  EXPECT_EQ(kc::DatasetKind::from_text("PROMPT").debug(), "PROMPT");
  EXPECT_NE(read_error<kc::GetDataset>(
                R"({"data":{"dataset":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","kind":"P",)"
                R"("downloadUrl":"x"}}})")
                .find("missing field `name`"),
            std::string::npos);
  // Members are read in order, so the first malformed id is reported before the second id is
  // reached. The next case uses valid ids to get to the duplicate check.
  EXPECT_NE(read_error<kc::GetDataset>(R"({"data":{"dataset":{"id":"x","id":"y"}}})")
                .find("UUID parsing failed"),
            std::string::npos);
  EXPECT_NE(read_error<kc::GetDataset>(
                R"({"data":{"dataset":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}})")
                .find("duplicate field `id`"),
            std::string::npos);
  // A number in place of the id gives a different message from a text that is not a UUID.
  EXPECT_NE(read_error<kc::GetDataset>(R"({"data":{"dataset":{"id":5}}})")
                .find("expected a formatted UUID string"),
            std::string::npos);
}

TEST(ArtifactAndRecipeReplies, ReadAndFail) {
  // The jobId is wrapped in braces inside its quotes, a form the UUID reader accepts next to the
  // plain one.
  const std::string ids =
      R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8","jobId":"{67e55044-10b1-426f-9247-bb680e5fe0c8}")";
  auto a = kc::read_envelope<kc::GetArtifact>(R"({"data":{"artifact":{)" + ids +
                                              R"(,"kind":"checkpoint","metadata":null}}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data->artifact->kind.debug(), R"(Other("checkpoint"))");
  // metadata must be present but may be null, which is kept as a JSON null. Leaving the member out
  // fails, as the next check shows.
  EXPECT_TRUE(a->data->artifact->metadata.is_null());
  EXPECT_FALSE(a->data->artifact->download_url);
  EXPECT_NE(read_error<kc::GetArtifact>(R"({"data":{"artifact":{)" + ids + R"(,"kind":"MODEL"}}})")
                .find("missing field `metadata`"),
            std::string::npos);
  // The id is valid here, so the UUID failure can only come from jobId.
  EXPECT_NE(
      read_error<kc::GetArtifact>(
          R"({"data":{"artifact":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","jobId":"nope",)"
          R"("kind":"MODEL","metadata":1}}})")
          .find("UUID parsing failed"),
      std::string::npos);
  auto none = kc::read_envelope<kc::GetArtifact>(R"({"data":{}})");
  ASSERT_TRUE(none);
  // An empty data object means no artifact was found; it is not an error.
  EXPECT_FALSE(none->data->artifact);

  auto r = kc::read_envelope<kc::GetRecipe>(
      R"({"data":{"customRecipe":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n",)"
      R"("jsonSchema":{"z":{"y":[1]},"a":2}}}})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->data->custom_recipe->key);
  // The schema is stored as free JSON and written back with z still before a, so reading does not
  // sort its keys.
  EXPECT_EQ(wire::to_json(r->data->custom_recipe->json_schema), R"({"z":{"y":[1]},"a":2})");
  EXPECT_NE(read_error<kc::GetRecipe>(R"({"data":{"customRecipe":{"id":)"
                                      R"("67e55044-10b1-426f-9247-bb680e5fe0c8","jsonSchema":1}}})")
                .find("missing field `name`"),
            std::string::npos);
}

namespace {

// Wraps a config in an otherwise valid grader reply. The config is inserted as raw JSON, so
// callers can pass an object, an array or null, and the three closing braces end the grader, data
// and envelope.
std::string grader_with(std::string_view config) {
  return R"({"data":{"grader":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"g",)"
         R"("graderType":"judge","graderConfig":)" +
         std::string(config) + "}}}";
}

}  // namespace

TEST(GraderReply, UnionTagAnywhere) {
  // The tag comes after the members it describes, so the reader cannot choose the alternative
  // until it has gone through the object.
  auto prebuilt = kc::read_envelope<kc::GetGrader>(
      grader_with(R"({"model":{"key":"k","corvaneUrl":"u"},"criteria":{"key":"TOXICITY"},)"
                  R"("__typename":"PrebuiltConfigOutput"})"));
  ASSERT_TRUE(prebuilt) << prebuilt.error();
  const auto& g = prebuilt->data->grader;
  EXPECT_EQ(g.grader_type.debug(), R"(Other("judge"))");
  // The alternative is looked up by type, and a null pointer would mean the tag selected another
  // one. The assertion guards the access that follows.
  const auto* p = std::get_if<kc::get_grader::GetGraderGraderGraderConfigOnPrebuiltConfigOutput>(
      &g.grader_config.value);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->criteria.key.debug(), R"(Other("TOXICITY"))");

  // Here the tag comes first, and url and sourceCode, which this alternative does not use, are
  // skipped.
  auto judge = kc::read_envelope<kc::GetGrader>(grader_with(
      R"({"__typename":"JudgeConfigOutput","url":"x","sourceCode":null,)"
      R"("model":{"key":"k","corvaneUrl":"u"},"criteria":"c","userTemplate":"u",)"
      R"("systemTemplate":"s","examples":[{"input":[["user","hi"]],"output":"o","pass":true}]})"));
  ASSERT_TRUE(judge) << judge.error();
  // Alternatives are picked by index here and below: 0 judge, 2 remote, 3 custom. Reordering the
  // variant would break these lines.
  const auto& j = std::get<0>(judge->data->grader.grader_config.value);
  ASSERT_EQ(j.examples.size(), 1u);
  // Each input entry is an array of two texts, the role first, so ["user","hi"] has the role
  // "user".
  EXPECT_EQ(j.examples[0].input[0].role, "user");
  EXPECT_FALSE(j.examples[0].reasoning);

  // The tag alone is enough for this alternative, since its description is optional.
  auto custom =
      kc::read_envelope<kc::GetGrader>(grader_with(R"({"__typename":"CustomConfigOutput"})"));
  ASSERT_TRUE(custom);
  EXPECT_FALSE(std::get<3>(custom->data->grader.grader_config.value).description);

  // In the array form the first element is the tag and the rest are the fields in declared order,
  // so "v" lands in version.
  auto array_form =
      kc::read_envelope<kc::GetGrader>(grader_with(R"(["RemoteConfigOutput","u","v","d"])"));
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(std::get<2>(array_form->data->grader.grader_config.value).version, "v");
}

TEST(GraderReply, Failures) {
  struct Case {
    std::string text;
    std::string fragment;
  };
  // An unknown tag is an error, unlike an unknown kind, which is kept as Other. A repeated url is
  // found even when the tag stands between the two copies. The last two rows show that the grader
  // is required: null and a missing member both fail, where a model may be absent.
  const Case cases[] = {
      {grader_with(R"({"__typename":"LlmConfigOutput"})"),
       "unknown variant `LlmConfigOutput`, expected one of `JudgeConfigOutput`, "
       "`PrebuiltConfigOutput`, `RemoteConfigOutput`, `CustomConfigOutput`, "
       "`FunctionConfigOutput`"},
      {grader_with(R"({"url":"u","version":"v","description":"d"})"), "missing field `__typename`"},
      {grader_with(R"({"__typename":"RemoteConfigOutput","url":"u","description":"d"})"),
       "missing field `version`"},
      {grader_with(R"({"__typename":"CustomConfigOutput","__typename":"CustomConfigOutput"})"),
       "duplicate field `__typename`"},
      {grader_with(R"({"__typename":5})"), "expected variant identifier"},
      {grader_with(R"({"url":"u","__typename":"RemoteConfigOutput","url":"v","version":"v",)"
                   R"("description":"d"})"),
       "duplicate field `url`"},
      {grader_with("null"),
       "invalid type: null, expected internally tagged enum "
       "GetGraderGraderGraderConfig"},
      {grader_with("[]"), "missing field `__typename`"},
      {grader_with(R"({"__typename":"JudgeConfigOutput","model":{"key":"k","corvaneUrl":"u"},)"
                   R"("criteria":"c","userTemplate":"u","systemTemplate":"s","examples":[)"
                   R"({"input":[["user"]],"output":"o","pass":true}]})"),
       "invalid length 1, expected struct "
       "GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput with 2 elements"},
      {grader_with(R"({"__typename":"JudgeConfigOutput","model":{"key":"k","corvaneUrl":"u"},)"
                   R"("criteria":"c","userTemplate":"u","systemTemplate":"s","examples":[)"
                   R"({"input":[],"output":"o","pass":"yes"}]})"),
       "expected a boolean"},
      {R"({"data":{"grader":null}})", "invalid type: null, expected struct GetGraderGrader"},
      {R"({"data":{}})", "missing field `grader`"},
  };
  for (const auto& c : cases) {
    const std::string error = read_error<kc::GetGrader>(c.text);
    // Only a fragment is searched for, so the position that follows the cause does not have to be
    // worked out for these long texts.
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.text << "\n" << error;
  }
}

TEST(AnswerText, LossyDecodingAndPreview) {
  // A cut-off sequence such as E2 82 becomes one replacement character (EF BF BD). ED A0 80 would
  // encode a surrogate, so no part of it starts a valid sequence and each byte is replaced, which
  // gives three. C0 AF gives two for the same reason. A complete four-byte character is left
  // alone.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kc::utf8_lossy(in), out);
  std::string text;
  // Each round adds one three-byte character, which makes 1800 bytes in total.
  for (int i = 0; i < 600; ++i) text += "\xE2\x82\xAC";
  // The preview keeps 1500 bytes, which is 500 whole characters, so the cut does not split one.
  // Shorter text is returned unchanged.
  EXPECT_EQ(kc::body_preview(text).size(), 1500u);
  EXPECT_EQ(kc::body_preview("short"), "short");
}
