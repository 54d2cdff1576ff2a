/*
 * Checks the JSON dictionaries built from graders, judge examples and chat messages. The tests
 * make values with small helpers, pass them through `to_json_value`, and compare either the
 * serialized text, which fixes key order and nulls in one go, or the Boost.JSON kind of single
 * members. Both ways rely on Boost.JSON objects keeping their insertion order. Optional fields
 * without a value are expected as null members, not as missing keys.
 */
#include "recipe_dto/grader_dto.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

namespace recipe_dto::grader_dto {
namespace {

namespace json = boost::json;

// Fills the leading bytes and leaves the rest zero, so {0x12, 0x34} reads as
// 12340000-0000-0000-0000-000000000000. `std::copy` does no bounds check, so `head` must not be
// longer than the id.
wire::Uuid uuid(std::initializer_list<std::uint8_t> head) {
  wire::Uuid u;
  std::copy(head.begin(), head.end(), u.bytes.begin());
  return u;
}

// Gives all sixteen bytes, so a swapped or misplaced group would show in the expected text.
const wire::Uuid kGraderId = uuid({0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                   0x01, 0x23, 0x45, 0x67, 0x89});

// Fixes the fields around the config, so that only the config differs between cases. The metric id
// stays at its default, which is expected as all zeros.
KestraliGrader grader(GraderCorvaneConfig config) {
  return {kGraderId, "my-grader", wire::Uuid{}, "My grader", std::move(config)};
}

// Serialized text shows key order and value kinds at once (the dictionaries hold no floats).
std::string text(const json::value& v) {
  return json::serialize(v);
}

TEST(GraderDict, EveryKind) {
  // Leaves reasoning and both metadata fields empty, so the expected text shows null in each of
  // those places.
  JudgeExample example{uuid({0x12, 0x34}),
                       {{"user", "What is 2+2?", std::nullopt}, {"assistant", "4", std::nullopt}},
                       std::nullopt,
                       "PASS",
                       true};
  struct Case {
    GraderCorvaneConfig config;
    const char* want;
  };
  // Besides one row per kind, the table covers a judge with no examples, which must give an empty
  // list, and the optional texts of Custom and Function both unset and set.
  const Case cases[] = {
      {JudgeCorvaneConfig{
           "model://judge", "judge", "is it right", {{example}}, "sys {x}", "user {y}"},
       R"({"type":"Judge","model_uri":"model://judge","model_key":"judge","criteria":"is it right",)"
       R"("examples":[{"id":"12340000-0000-0000-0000-000000000000","input":[)"
       R"({"role":"user","content":"What is 2+2?","metadata":null},)"
       R"({"role":"assistant","content":"4","metadata":null}],"reasoning":null,"output":"PASS",)"
       R"("pass":true}],"system_template":"sys {x}","user_template":"user {y}"})"},
      {JudgeCorvaneConfig{"m", "k", "c", {}, "s", "u"},
       R"({"type":"Judge","model_uri":"m","model_key":"k","criteria":"c","examples":[],)"
       R"("system_template":"s","user_template":"u"})"},
      {PrebuiltCorvaneConfig{PrebuiltCriteriaKey::Faithfulness, "model://p", "p"},
       R"({"type":"Prebuilt","prebuilt_config_key":"Faithfulness","model_uri":"model://p",)"
       R"("model_key":"p"})"},
      {PrebuiltCorvaneConfig{PrebuiltCriteriaKey::AnswerRelevancy, "u", "k"},
       R"({"type":"Prebuilt","prebuilt_config_key":"AnswerRelevancy","model_uri":"u","model_key":"k"})"},
      {PrebuiltCorvaneConfig{PrebuiltCriteriaKey::ContextRelevancy, "u", "k"},
       R"({"type":"Prebuilt","prebuilt_config_key":"ContextRelevancy","model_uri":"u","model_key":"k"})"},
      {RemoteCorvaneConfig{"https://grader.example/", "v2", "remote one"},
       R"({"type":"Remote","url":"https://grader.example/","version":"v2","description":"remote one"})"},
      {CustomCorvaneConfig{}, R"({"type":"Custom","description":null})"},
      {CustomCorvaneConfig{"custom"}, R"({"type":"Custom","description":"custom"})"},
      {FunctionCorvaneConfig{}, R"({"type":"Function","source_code":null,"description":null})"},
      {FunctionCorvaneConfig{"def grade(x): ...", "fn"},
       R"({"type":"Function","source_code":"def grade(x): ...","description":"fn"})"},
  };
  for (const auto& c : cases) {
    auto v = to_json_value(grader(c.config));
    const auto& obj = v.as_object();
    ASSERT_EQ(obj.size(), 5u);
    // Keys are collected in iteration order, because the lookups by name below would still pass if
    // the order changed.
    std::vector<std::string> keys;
    for (const auto& kv : obj) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"grader_id", "key", "metric_id", "name", "config"}));
    EXPECT_EQ(obj.at("grader_id"), "abcdef01-2345-6789-abcd-ef0123456789");
    EXPECT_EQ(obj.at("metric_id"), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(obj.at("key"), "my-grader");
    EXPECT_EQ(obj.at("name"), "My grader");
    EXPECT_EQ(text(obj.at("config")), c.want);
  }
}

// These are the same strings that the config dictionaries carry under "type". Default-built
// configs are enough, as the name depends on the kind alone.
TEST(GraderDict, KindNamesFollowTheVariantOrder) {
  EXPECT_EQ(kind_name(JudgeCorvaneConfig{}), "Judge");
  EXPECT_EQ(kind_name(PrebuiltCorvaneConfig{}), "Prebuilt");
  EXPECT_EQ(kind_name(RemoteCorvaneConfig{}), "Remote");
  EXPECT_EQ(kind_name(CustomCorvaneConfig{}), "Custom");
  EXPECT_EQ(kind_name(FunctionCorvaneConfig{}), "Function");
}

TEST(ChatDict, MetadataKeepsKindsAndMemberOrder) {
  // The numbers cover three kinds: 7 parses as a signed integer, 0.5 as a double, and
  // 18446744073709551615, the largest 64-bit unsigned value, does not fit a signed one and parses
  // as unsigned.
  auto metadata =
      json::parse(R"({"z":[7,0.5,null],"a":{"y":true,"b":"s"},"big":18446744073709551615})");
  chat_dto::ChatMessage m{"user", "hi", metadata};
  auto v = chat_dto::to_json_value(m);
  const auto& obj = v.as_object();
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj.begin()->key(), "role");
  const auto& md = obj.at("metadata").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : md) keys.emplace_back(kv.key());
  // "z" before "a" shows that members stay in their given order and are not sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "big"}));
  const auto& list = md.at("z").as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].is_int64());
  EXPECT_EQ(list[0].as_int64(), 7);
  EXPECT_TRUE(list[1].is_double());
  EXPECT_EQ(list[1].as_double(), 0.5);
  EXPECT_TRUE(list[2].is_null());
  EXPECT_TRUE(md.at("a").as_object().at("y").is_bool());
  EXPECT_TRUE(md.at("big").is_uint64());

  // Absent metadata and metadata that is JSON null both read as None in Python.
  EXPECT_TRUE(chat_dto::to_json_value({"user", "x", std::nullopt}).at("metadata").is_null());
}

// Complements the table above with a filled reasoning, a false pass that must stay a boolean, and
// an empty input that must be an empty array instead of null.
TEST(GraderDict, ReasoningAndPassKinds) {
  JudgeExample e{uuid({0xff}), {}, "because", "FAIL", false};
  auto v = to_json_value(e);
  EXPECT_TRUE(v.at("pass").is_bool());
  EXPECT_FALSE(v.at("pass").as_bool());
  EXPECT_EQ(v.at("reasoning"), "because");
  EXPECT_EQ(v.at("id"), "ff000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(v.at("input").as_array().empty());
}

}  // namespace
}  // namespace recipe_dto::grader_dto
