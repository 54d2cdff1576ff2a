// Evaluation samples written as JSON, compared with golden records byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "shared/types/recipes/artifacts.hpp"

namespace {

using namespace shared::types::recipes::artifacts;

// Writes evaluation samples as JSON, compares them with stored records and reads them back. One
// builder makes a sample full of awkward values, which the golden test uses whole and the
// read-back test uses after cutting its grades. This helper loads a stored record and drops the
// line feeds at its end, so the files may end in one although the writer's output does not. A file
// that cannot be opened yields an empty text, and the comparison then fails.
std::string golden(const char* name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/artifacts/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Gathers values that are easy to write wrongly: quotes, tabs, a control character, UTF-8 text, an
// empty content list and nested metadata whose key "b" comes before "a", so sorted keys would
// show.
EvalSample new_interaction_sample() {
  NewInteraction n;
  n.turns = {
      Turn{"system",
           {TurnContent::text("Answer briefly.\n\tTabs \"quoted\" \\ and \x1F stay escaped; "
                              "caf\xC3\xA9 does not.")},
           std::nullopt},
      Turn{"user",
           {TurnContent::text("What is in the picture?"),
            TurnContent::image("data:image/png;base64,iVBORw0KGgo=")},
           std::nullopt},
      Turn{"assistant",
           {},
           boost::json::parse(
               R"({"b":{"z":1,"a":[true,null,-2.5e-7]},"a":"first key stays second"})")},
  };
  n.metadata = boost::json::parse(R"({"source":"gsm8k","row":17,"tags":["x","y"]})");
  // A negative count and an empty key show that such values are written as they are, not left out
  // or replaced.
  n.completion_tokens_count = -1;
  n.model_key = "";
  n.usage_id = "0190b0b0-1c2d-7e3f-8a4b-5c6d7e8f9a0b";
  // The order of the grades matters: the read-back test keeps the first two, which are finite. The
  // others cover infinity, NaN, a very small number, and an empty reasoning as opposed to an
  // absent one.
  return EvalSample{
      EvalSampleInteraction(std::move(n)),
      {
          Grade{1.0f, "exact_match", std::nullopt},
          Grade{0.5f, "judge", "close, \"mostly\" right"},
          Grade{INFINITY, "inf", std::nullopt},
          Grade{NAN, "nan", std::nullopt},
          Grade{1e-7f, "tiny", ""},
      },
      "datasets/math",
      "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
  };
}

TEST(EvalSampleJson, MatchesGoldenRecords) {
  EXPECT_EQ(to_json(new_interaction_sample()), golden("new_interaction.json"));
  // The other form of interaction, which refers to a stored one by its id. The grades and the
  // dataset name are left empty.
  const EvalSample existing{EvalSampleInteraction::existing("interaction-42"),
                            {},
                            "",
                            "00000000-0000-4000-8000-000000000000"};
  EXPECT_EQ(to_json(existing), golden("existing_interaction.json"));
}

TEST(EvalSampleJson, SmallRecords) {
  EXPECT_EQ(wire::to_json(TurnContent::image("u")), R"({"type":"image","url":"u"})");
  EXPECT_EQ(wire::to_json(Turn{"user", {}, std::nullopt}),
            R"({"role":"user","content":[],"metadata":null})");
  // Negative zero keeps its sign and its decimal part, and an absent reasoning is written as null
  // instead of being omitted.
  EXPECT_EQ(wire::to_json(Grade{-0.0f, "g", std::nullopt}),
            R"({"value":-0.0,"grader_key":"g","reasoning":null})");
  EXPECT_EQ(wire::debug_text(TurnContent::text("x")), R"(Text { text: "x" })");
}

// Nothing on this side reads samples, but the records are described for both directions.
TEST(EvalSampleJson, ReadsBack) {
  EvalSample sample = new_interaction_sample();
  // Keeps the grades 1.0 and 0.5. NaN is also unequal to itself, so the comparison below could not
  // hold with it.
  sample.grades.resize(2);  // non-finite values do not survive JSON
  auto back = wire::read_json<EvalSample>(to_json(sample));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample);

  // The tag may follow the other fields, and a key the variant does not know is skipped.
  auto image = wire::read_json<TurnContent>(R"({"url":"u","extra":1,"type":"image"})");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(*image, TurnContent::image("u"));

  // The reported column is the end of the input, even for an unknown tag: the "video" object is 26
  // characters long and the error names column 26, not the place of the tag.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"text":"t"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"video","url":"u"})",
       "unknown variant `video`, expected `text` or `image` at line 1 column 26"},
      {R"({"type":"text"})", "missing field `text` at line 1 column 15"},
      {R"({"type":1})", "invalid type: 1, expected variant identifier at line 1 column 10"},
      {R"("text")",
       "invalid type: string \"text\", expected internally tagged enum TurnContent at line 1 "
       "column 6"},
  };
  for (auto [text, message] : faults) {
    auto r = wire::read_json<TurnContent>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), message) << text;
  }
}

}  // namespace
