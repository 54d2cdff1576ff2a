// Encodings of small described types: the byte-level rules every message relies on.
#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "wire/codec.hpp"

namespace {

using test_support::to_hex;
using wire::Bytes;

Bytes hex(std::string_view s) {
  return test_support::from_hex(s);
}

}  // namespace

namespace sample {

struct OptimStep {
  float lr = 0;
  float wd = 0;
  float max_grad_norm = 0;
  std::uint32_t step = 0;
  std::string model_tag;
  std::optional<wire::isize> adapter_idx;
  friend bool operator==(const OptimStep&, const OptimStep&) = default;
};
constexpr auto wire_describe(wire::tag<OptimStep>) {
  return wire::record<OptimStep>(
      "OptimStep", "sample", wire::field("lr", &OptimStep::lr), wire::field("wd", &OptimStep::wd),
      wire::field("max_grad_norm", &OptimStep::max_grad_norm),
      wire::field("step", &OptimStep::step), wire::field("model_tag", &OptimStep::model_tag),
      wire::field("adapter_idx", &OptimStep::adapter_idx));
}

struct Dealloc {
  std::string model_tag;
  friend bool operator==(const Dealloc&, const Dealloc&) = default;
};
constexpr auto wire_describe(wire::tag<Dealloc>) {
  return wire::record<Dealloc>("DeallocModelRequest", "sample",
                               wire::field("model_tag", &Dealloc::model_tag));
}

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
constexpr auto wire_describe(wire::tag<Empty>) {
  return wire::record<Empty>("Empty", "sample");
}

struct Exit {
  friend bool operator==(const Exit&, const Exit&) = default;
};
struct Signals : wire::Enum<Exit> {
  using Enum::Enum;
};
constexpr auto wire_describe(wire::tag<Signals>) {
  return wire::enumeration<Signals>("Signals", "sample", wire::unit_variant("Exit"));
}

struct Done {
  std::string model_tag;
  wire::usize dp_rank;
  friend bool operator==(const Done&, const Done&) = default;
};
constexpr auto wire_describe(wire::tag<Done>) {
  return wire::record<Done>("Done", "sample", wire::field("model_tag", &Done::model_tag),
                            wire::field("dp_rank", &Done::dp_rank));
}

struct Command : wire::Enum<OptimStep, Dealloc, Signals, Empty, Done> {
  using Enum::Enum;
};
constexpr auto wire_describe(wire::tag<Command>) {
  return wire::enumeration<Command>(
      "Command", "sample", wire::payload_variant("OptimStep"),
      wire::payload_variant("DeallocModel"), wire::payload_variant("Signals"),
      wire::payload_variant("SpawnedModels"), wire::fields_variant("CommandCompleted"));
}

enum class Finish { stop, length, running, timeout };
constexpr auto wire_describe(wire::tag<Finish>) {
  return wire::unit_enumeration<Finish>("FinishReason", "sample",
                                        wire::unit_variant("stop").debug_as("Stop"),
                                        wire::unit_variant("length").debug_as("Length"),
                                        wire::unit_variant("running").debug_as("Running"),
                                        wire::unit_variant("timeout").debug_as("Timeout"));
}

struct Usage {
  std::uint32_t completion_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::optional<wire::Uuid> usage_id;
  friend bool operator==(const Usage&, const Usage&) = default;
};
constexpr auto wire_describe(wire::tag<Usage>) {
  return wire::record<Usage>("Usage", "sample",
                             wire::field("completion_tokens", &Usage::completion_tokens),
                             wire::field("prompt_tokens", &Usage::prompt_tokens),
                             wire::field("usage_id", &Usage::usage_id));
}

struct Params {
  float temperature = 1.0f;
  std::uint64_t max_ttft_ms = 300000;
  std::string in_memory = "kept";
  friend bool operator==(const Params&, const Params&) = default;
};
constexpr auto wire_describe(wire::tag<Params>) {
  return wire::record<Params>("Params", "sample",
                              wire::field("temperature", &Params::temperature).defaulted(),
                              wire::field("max_ttft_ms", &Params::max_ttft_ms).defaulted(),
                              wire::field("in_memory", &Params::in_memory).in_memory());
}

// Two variants carrying the same payload type: the variant index, not the type, picks the name.
struct Fragment : wire::Enum<std::string, std::uint32_t, std::string> {
  using Enum::Enum;
};
constexpr auto wire_describe(wire::tag<Fragment>) {
  return wire::enumeration<Fragment>("Fragment", "sample", wire::payload_variant("Text"),
                                     wire::payload_variant("Count"),
                                     wire::payload_variant("Reasoning"));
}

// A record that holds itself: the shape through which a peer controls the nesting depth.
struct Node {
  std::optional<wire::Box<Node>> next;
  friend bool operator==(const Node&, const Node&) = default;
};
constexpr auto wire_describe(wire::tag<Node>) {
  return wire::record<Node>("Node", "sample", wire::field("next", &Node::next));
}

struct Tree {
  std::vector<Tree> children;
  friend bool operator==(const Tree&, const Tree&) = default;
};
constexpr auto wire_describe(wire::tag<Tree>) {
  return wire::record<Tree>("Tree", "sample", wire::field("children", &Tree::children));
}

}  // namespace sample

TEST(Encodings, WorkedExamples) {
  sample::Command dealloc = sample::Dealloc{"m1"};
  EXPECT_EQ(wire::to_json(dealloc), R"({"DeallocModel":{"model_tag":"m1"}})");
  EXPECT_EQ(to_hex(wire::to_compact(dealloc)), "01 02 6D 31");

  sample::Command exit = sample::Signals{sample::Exit{}};
  EXPECT_EQ(wire::to_json(exit), R"({"Signals":"Exit"})");
  EXPECT_EQ(to_hex(wire::to_compact(exit)), "02 00");

  sample::OptimStep step{0.001f, 0.0f, 1.0f, 3, "m", std::nullopt};
  EXPECT_EQ(
      wire::to_json(step),
      R"({"lr":0.001,"wd":0.0,"max_grad_norm":1.0,"step":3,"model_tag":"m","adapter_idx":null})");
  EXPECT_EQ(to_hex(wire::to_compact(step)), "6F 12 83 3A 00 00 00 00 00 00 80 3F 03 01 6D 00");
  step.adapter_idx = -1;
  EXPECT_EQ(to_hex(wire::to_compact(step)).substr(45), "01 01");
  step.adapter_idx = 2;
  EXPECT_EQ(to_hex(wire::to_compact(step)).substr(45), "01 04");

  sample::Command empty = sample::Empty{};
  EXPECT_EQ(wire::to_json(empty), R"({"SpawnedModels":{}})");
  EXPECT_EQ(to_hex(wire::to_compact(empty)), "03");

  sample::Command done = sample::Done{"m", 7};
  EXPECT_EQ(wire::to_json(done), R"({"CommandCompleted":{"model_tag":"m","dp_rank":7}})");
  EXPECT_EQ(wire::debug_text(done), R"(CommandCompleted { model_tag: "m", dp_rank: 7 })");
}

TEST(Encodings, RoundTripBothEncodings) {
  const std::vector<sample::Command> cases = {
      sample::Dealloc{"tag"},
      sample::Signals{sample::Exit{}},
      sample::OptimStep{0.5f, -0.25f, 3e20f, 4000000000u, "ü", wire::isize{-9}},
      sample::Empty{},
      sample::Done{"x", UINT64_MAX},
  };
  for (const auto& c : cases) {
    auto j = wire::read_json<sample::Command>(wire::to_json(c));
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(*j, c);
    const Bytes b = wire::to_compact(c);
    auto k = wire::read_compact<sample::Command>(b);
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(*k, c);
  }
}

TEST(Encodings, Floats) {
  const std::pair<float, const char*> f32_cases[] = {
      {1.0f, "1.0"},
      {300000.0f, "300000.0"},
      {1.5f, "1.5"},
      {12.25f, "12.25"},
      {0.001f, "0.001"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e20f, "1.5e+20"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e13f, "1e+13"},
      {1e12f, "1000000000000.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},
      {NAN, "null"},
      {INFINITY, "null"},
      {0.1f, "0.1"},
  };
  for (auto [v, text] : f32_cases) {
    std::string s;
    wire::append_json_f32(s, v);
    EXPECT_EQ(s, text) << v;
  }
  const std::pair<double, const char*> f64_cases[] = {
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e300, "1e+300"},
      {0.1, "0.1"},
  };
  for (auto [v, text] : f64_cases) {
    std::string s;
    wire::append_json_f64(s, v);
    EXPECT_EQ(s, text) << v;
  }
  const std::pair<float, const char*> debug_cases[] = {
      {1.0f, "1.0"},   {0.5f, "0.5"},       {0.0001f, "0.0001"},
      {1e-5f, "1e-5"}, {2.5e16f, "2.5e16"}, {0.0f, "0.0"},
  };
  for (auto [v, text] : debug_cases) {
    std::string s;
    wire::append_debug_f32(s, v);
    EXPECT_EQ(s, text) << v;
  }
  // NaN keeps its four bytes in compact form.
  EXPECT_EQ(wire::to_compact(NAN).size(), 4u);
}

TEST(Encodings, Strings) {
  EXPECT_EQ(wire::to_json(std::string("a\tb\"c\x1F/\x7F\xC3\xBC")),
            "\"a\\tb\\\"c\\u001f/\x7F\xC3\xBC\"");
  EXPECT_EQ(wire::to_json(std::string("\b\f\n\r\\")), R"("\b\f\n\r\\")");
  EXPECT_EQ(to_hex(wire::to_compact(std::optional<std::string>(""))), "01 00");
  EXPECT_EQ(to_hex(wire::to_compact(std::optional<std::string>())), "00");
  EXPECT_EQ(to_hex(wire::to_compact(std::vector<std::uint32_t>{})), "00");
  EXPECT_EQ(wire::to_json(std::vector<std::uint32_t>{}), "[]");
  EXPECT_EQ(wire::debug_text(std::string("q\"\\\t\r\n", 6) + std::string(1, '\0') + "\x01"),
            R"("q\"\\\t\r\n\0\u{1}")");
}

TEST(Encodings, Varints) {
  EXPECT_EQ(to_hex(wire::to_compact(UINT64_MAX)), "FF FF FF FF FF FF FF FF FF 01");
  auto back = wire::read_compact<std::uint64_t>(hex("FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, UINT64_MAX);
  // Over-long forms are accepted.
  EXPECT_EQ(*wire::read_compact<std::uint32_t>(hex("80 80 00")), 0u);
  EXPECT_EQ(to_hex(wire::to_compact(std::int32_t{-2})), "03");
  EXPECT_EQ(to_hex(wire::to_compact(std::int64_t{INT64_MIN})), "FF FF FF FF FF FF FF FF FF 01");
}

TEST(Encodings, CompactReaderFaults) {
  using namespace wire::compact_errors;
  struct Case {
    const char* bytes;
    std::string expected;
  } cases[] = {
      {"", kEndOfBuffer},
      {"00 6F 12", kEndOfBuffer},                          // truncated f32
      {"80 80 80 80 10", kBadVarint},                      // u32 5th byte above 0x0F
      {"80 80 80 80 80", kBadVarint},                      // u32 5th byte with high bit
      {"05", kDeserializeFailed},                          // variant index beyond the enum
      {"01 02 C3 28", kBadUtf8},                           // invalid UTF-8
      {"01 FF FF FF FF FF FF FF FF FF 01", kEndOfBuffer},  // string longer than input
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02", kBadOptionTag},
  };
  for (const auto& c : cases) {
    auto r = wire::read_compact<sample::Command>(hex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().text(), c.expected) << c.bytes;
  }
  EXPECT_EQ(wire::read_compact<bool>(hex("02")).error().message, kBadBool);
  EXPECT_EQ(wire::read_compact<std::uint64_t>(hex("80 80 80 80 80 80 80 80 80 02")).error().message,
            kBadVarint);
  // A list claiming 2^60 elements in a few bytes fails before allocating.
  EXPECT_EQ(wire::read_compact<std::vector<std::string>>(hex("80 80 80 80 80 80 80 80 10 00"))
                .error()
                .message,
            kEndOfBuffer);
  // The unchecked fast path of token lists reports faults like the checked reader.
  EXPECT_EQ(wire::read_compact<std::vector<std::uint32_t>>(hex("02 80 80 80 80 10 00 00 00 00 00"))
                .error()
                .message,
            kBadVarint);
  EXPECT_EQ(wire::read_compact<std::vector<std::uint32_t>>(hex("03 01 02 80")).error().message,
            kEndOfBuffer);
  EXPECT_EQ(*wire::read_compact<std::vector<std::uint32_t>>(hex("03 FF FF FF FF 0F 01 80 01")),
            (std::vector<std::uint32_t>{UINT32_MAX, 1, 128}));
  EXPECT_EQ(wire::read_compact<std::vector<wire::Uuid>>(hex("01 03 00 00 00")).error().message,
            kDeserializeFailed);
}

TEST(Encodings, JsonReaderMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"DeallocModel":{}})", "missing field `model_tag` at line 1 column 18"},
      {R"({"DeallocModel":{"model_tag":"a","model_tag":"b"}})",
       "duplicate field `model_tag` at line 1 column 44"},
      {R"({"Nope":{}})",
       "unknown variant `Nope`, expected one of `OptimStep`, `DeallocModel`, "
       "`Signals`, `SpawnedModels`, `CommandCompleted` at line 1 column 7"},
      {R"({"DeallocModel":{"model_tag":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"({"CommandCompleted":{"model_tag":"m","dp_rank":-1}})",
       "invalid value: integer `-1`, expected usize at line 1 column 49"},
      {R"({"CommandCompleted":{"model_tag":"m","dp_rank":1.5}})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 50"},
      {R"({"CommandCompleted":["m"]})",
       "invalid length 1, expected struct variant Command::CommandCompleted with 2 elements at "
       "line 1 column 25"},
      {R"({"DeallocModel":{"model_tag":"a"})", "EOF while parsing an object at line 1 column 33"},
      {R"({"DeallocModel":{"model_tag":"a"}} x)", "trailing characters at line 1 column 36"},
      {R"("DeallocModel")",
       "invalid type: unit variant, expected newtype variant at line 1 column 14"},
      {R"({"Signals":"Exit","x":1})", "expected value at line 1 column 17"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({5:1})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"OptimStep":[0.5,0,1,3,"m",null,7]})", "trailing characters at line 1 column 34"},
      {R"({"OptimStep":[0.5,0,1,3,"m",null,]})", "trailing comma at line 1 column 34"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"DeallocModel\":\n {\"model_tag\":tru}}", "expected ident at line 2 column 18"},
  };
  for (const auto& c : cases) {
    auto r = wire::read_json<sample::Command>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
}

TEST(Encodings, JsonReaderAccepts) {
  auto a = wire::read_json<sample::Command>(
      R"( { "DeallocModel" : { "x":[1,{"y":null}], "model_tag" : "m" } } )");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, sample::Command(sample::Dealloc{"m"}));
  auto b = wire::read_json<sample::Command>(R"({"Signals":{"Exit":null}})");
  ASSERT_TRUE(b) << b.error().text();
  auto c = wire::read_json<sample::Command>(R"({"OptimStep":[0.5,0,1,3,"m",null]})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->get_if<sample::OptimStep>()->step, 3u);

  // Optional fields may be missing in object form, not in array form.
  auto u = wire::read_json<sample::Usage>(R"({"completion_tokens":1,"prompt_tokens":2})");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->usage_id);
  EXPECT_EQ(wire::read_json<sample::Usage>("[1,2]").error().text(),
            "invalid length 2, expected struct Usage with 3 elements at line 1 column 5");
  auto uu =
      wire::read_json<sample::Usage>(R"([1,2,"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"])");
  ASSERT_TRUE(uu) << uu.error().text();
  EXPECT_EQ(wire::to_string(*uu->usage_id), "67e55044-10b1-426f-9247-bb680e5fe0c8");

  // Declared defaults fill missing keys and missing trailing array elements; in-memory
  // fields are neither written nor read.
  auto p = wire::read_json<sample::Params>("{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, sample::Params{});
  EXPECT_EQ(wire::to_json(sample::Params{}), R"({"temperature":1.0,"max_ttft_ms":300000})");
  EXPECT_TRUE(wire::read_json<sample::Params>("[0.5]"));
  EXPECT_TRUE(wire::read_json<sample::Params>(R"({"in_memory":"x"})"));

  EXPECT_EQ(wire::read_json<sample::Finish>(R"("timeout")").value(), sample::Finish::timeout);
  EXPECT_EQ(wire::read_json<sample::Finish>(R"({"length":null})").value(), sample::Finish::length);
  EXPECT_EQ(wire::read_json<sample::Finish>(R"("Stop")").error().message,
            "unknown variant `Stop`, expected one of `stop`, `length`, `running`, `timeout`");
  EXPECT_EQ(wire::debug_text(sample::Finish::running), "Running");
}

TEST(Encodings, JsonDepthLimit) {
  std::string deep = "{\"DeallocModel\":{\"x\":" + std::string(200, '[') + std::string(200, ']') +
                     ",\"model_tag\":\"m\"}}";
  auto r = wire::read_json<sample::Command>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  std::string ok = "{\"DeallocModel\":{\"x\":" + std::string(100, '[') + std::string(100, ']') +
                   ",\"model_tag\":\"m\"}}";
  EXPECT_TRUE(wire::read_json<sample::Command>(ok));
}

// Both readers stop at the same depth, with an error value, however deep the input goes.
TEST(Encodings, DepthLimitIsTheSameInBothEncodings) {
  struct Case {
    const char* shape;
    std::size_t depth;  // values nested in one another
    bool accepted;
  } cases[] = {{"node", 1, true},       {"node", 128, true}, {"node", 129, false},
               {"node", 50'000, false}, {"tree", 128, true}, {"tree", 130, false},
               {"tree", 50'000, false}};
  for (const auto& c : cases) {
    std::string json;
    Bytes compact;
    if (std::string_view(c.shape) == "node") {
      // Node{next: Some(Node{...})}: one object per record; an option tag per record.
      for (std::size_t i = 1; i < c.depth; ++i) json += R"({"next":)";
      json += R"({"next":null})" + std::string(c.depth - 1, '}');
      compact.assign(c.depth - 1, 0x01);
      compact.push_back(0x00);
    } else {
      // Tree{children: [Tree{...}]}: a record and a list per level, in both encodings.
      const std::size_t trees = c.depth / 2;
      for (std::size_t i = 1; i < trees; ++i) json += R"({"children":[)";
      json += R"({"children":[]})";
      for (std::size_t i = 1; i < trees; ++i) json += "]}";
      compact.assign(trees - 1, 0x01);
      compact.push_back(0x00);
    }
    std::optional<wire::DecodeError> json_error, compact_error;
    if (std::string_view(c.shape) == "node") {
      if (auto r = wire::read_json<sample::Node>(json); !r) json_error = r.error();
      if (auto r = wire::read_compact<sample::Node>(compact, true); !r) compact_error = r.error();
    } else {
      if (auto r = wire::read_json<sample::Tree>(json); !r) json_error = r.error();
      if (auto r = wire::read_compact<sample::Tree>(compact, true); !r) compact_error = r.error();
    }
    EXPECT_EQ(!json_error, c.accepted) << c.shape << " " << c.depth;
    EXPECT_EQ(!compact_error, c.accepted) << c.shape << " " << c.depth;
    if (!c.accepted) {
      EXPECT_EQ(json_error->message, "recursion limit exceeded") << c.shape << " " << c.depth;
      EXPECT_EQ(compact_error->message, wire::compact_errors::kDepthLimit)
          << c.shape << " " << c.depth;
    }
  }
}

namespace {

// Reads `text` into a parsed value, then that value as T twice: walking the value, and reading
// its own compact text in tree mode. Both must agree to the letter, failures included.
template <class T>
void expect_tree_reads_like_text(std::string_view text) {
  auto tree = wire::read_json<wire::Json>(text);
  ASSERT_TRUE(tree) << text;
  auto walked = wire::read_json_value<T>(*tree);

  const std::string rendered = wire::to_json(*tree);
  wire::JsonReader r(rendered, /*tree_mode=*/true);
  T v{};
  const bool ok = wire::Codec<T>::read_json(r, v) && r.finish();
  ASSERT_EQ(static_cast<bool>(walked), ok) << text;
  if (ok) {
    EXPECT_EQ(*walked, v) << text;
  } else {
    EXPECT_EQ(walked.error(), r.error()) << text;
    EXPECT_FALSE(walked.error().position) << text;
  }
}

}  // namespace

TEST(Encodings, ParsedValuesReadLikeTheirText) {
  for (const char* text : {
           R"({"DeallocModel":{"model_tag":"m"}})",
           R"({"DeallocModel":{"x":[1,{"y":[null,true,-2,3.5]}],"model_tag":"m"}})",
           R"({"DeallocModel":{"model_tag":"a","model_tag":"b"}})",
           R"({"DeallocModel":{}})",
           R"({"DeallocModel":{"model_tag":5}})",
           R"({"CommandCompleted":{"model_tag":"m","dp_rank":-1}})",
           R"({"CommandCompleted":{"model_tag":"m","dp_rank":1.5}})",
           R"({"CommandCompleted":{"model_tag":"m","dp_rank":18446744073709551615}})",
           R"({"CommandCompleted":["m"]})",
           R"({"CommandCompleted":["m",1,2,3]})",
           R"({"CommandCompleted":[]})",
           R"({"OptimStep":[0.5,0,1e3,3,"m",null]})",
           R"({"OptimStep":[0.5,0,1,3,"m",-7]})",
           R"({"Signals":"Exit"})",
           R"({"Signals":{"Exit":null}})",
           R"({"Signals":{}})",
           R"({"Signals":"Exit","x":1})",
           R"("DeallocModel")",
           R"("Nope")",
           R"({"Nope":{}})",
           R"({})",
           R"([])",
           R"(5)",
           R"(-0.0)",
           R"("x")",
       }) {
    expect_tree_reads_like_text<sample::Command>(text);
  }
  for (const char* text : {R"({"completion_tokens":1,"prompt_tokens":2})",
                           R"({"completion_tokens":1,"prompt_tokens":2,"usage_id":"nope"})",
                           R"([1,2,null])", R"([1,2])", R"([1])", R"({"completion_tokens":-1})",
                           R"({"completion_tokens":1.0,"prompt_tokens":2})", R"(null)"}) {
    expect_tree_reads_like_text<sample::Usage>(text);
  }
  for (const char* text : {R"({})", R"([0.5])", R"({"temperature":"hot"})", R"({"in_memory":1})"})
    expect_tree_reads_like_text<sample::Params>(text);
  for (const char* text : {R"({"a":[1,2],"b":[]})", R"({"a":[1,"x"]})", R"([[1]])", R"({"a":{}})"})
    expect_tree_reads_like_text<wire::StringMap<std::vector<std::uint64_t>>>(text);
  for (const char* text : {R"([1,"a"])", R"([1])", R"([1,"a",2])", R"([])", R"({"x":1})"})
    expect_tree_reads_like_text<std::pair<std::uint32_t, std::string>>(text);
  for (const char* text : {R"({"children":[{"children":[]},{"children":[{"children":[]}]}]})",
                           R"({"children":[{"children":5}]})", R"({"children":[{}]})"})
    expect_tree_reads_like_text<sample::Tree>(text);
  for (const char* text : {R"([1,-1,2.5,"x",null,{"k":[true,false]}])", R"({"a":{"b":{}}})"})
    expect_tree_reads_like_text<wire::Json>(text);
}

TEST(Encodings, Uuids) {
  const auto text = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* form :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = wire::parse_uuid(form);
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(wire::to_string(*u), text);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"67e5504410b1426f9247bb680e5fe0cz",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `z` at 32"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
  };
  for (auto [in, msg] : bad) EXPECT_EQ(wire::parse_uuid(in).error(), msg) << in;
  const auto first = wire::uuid_v7();
  const auto second = wire::uuid_v7();
  EXPECT_LT(first, second);
}

TEST(Encodings, Durations) {
  const std::pair<wire::Duration, const char*> cases[] = {
      {{1, 500'000'000}, "1.5s"},
      {{0, 250'000'000}, "250ms"},
      {{0, 40'000}, "40\xC2\xB5s"},
      {{0, 7}, "7ns"},
      {{2, 0}, "2s"},
      {{0, 1'500}, "1.5\xC2\xB5s"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(wire::debug_text(d), text);
  EXPECT_EQ(wire::to_json(wire::Duration{3, 4}), R"({"secs":3,"nanos":4})");
  auto carried = wire::read_json<wire::Duration>(R"({"secs":1,"nanos":2500000000})");
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->secs, 3u);
  EXPECT_EQ(wire::read_json<wire::Duration>(R"({"secs":18446744073709551615,"nanos":1000000000})")
                .error()
                .message,
            "overflow deserializing Duration");
  EXPECT_EQ(wire::debug_text(wire::RangeU32{3, 7}), "3..7");
}

TEST(Encodings, VariantsSharingAPayloadType) {
  const sample::Fragment text{std::in_place_index<0>, "a"};
  const sample::Fragment reasoning{std::in_place_index<2>, "a"};
  EXPECT_EQ(wire::to_json(text), R"({"Text":"a"})");
  EXPECT_EQ(wire::to_json(reasoning), R"({"Reasoning":"a"})");
  EXPECT_EQ(to_hex(wire::to_compact(reasoning)), "02 01 61");
  EXPECT_EQ(wire::debug_text(reasoning), R"(Reasoning("a"))");
  for (const auto& f : {text, reasoning}) {
    auto j = wire::read_json<sample::Fragment>(wire::to_json(f));
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(j->index(), f.index());
    auto k = wire::read_compact<sample::Fragment>(wire::to_compact(f));
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(*k, f);
  }
}
