// Turn records: wire forms of every fragment kind, the reader's rules for turns, weights and
// tokenized turns, the image field, debug texts and the fragment dictionaries.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "ostrelin_shared/requests/turn.hpp"
#include "ostrelin_shared/utils/image_utils.hpp"
#include "test_util.hpp"

namespace rq = ostrelin_shared::requests;
using ostrelin_shared::utils::DecodedImage;
using ostrelin_shared::utils::ImageError;
using ostrelin_shared::utils::PixelLayout;
using rq::TokenizedTurn;
using rq::Turn;
using rq::TurnContentFragment;
using rq::TurnWeight;
using rq::TurnWeightEnum;
using testutil::picture;
using testutil::to_hex;

namespace {

// A 1x1 RGB picture (1, 38, 75) as a QOI file: header, one RGB op, end marker.
constexpr std::string_view kOnePixelQoiJson =
    "[113,111,105,102,0,0,0,1,0,0,0,1,3,0,254,1,38,75,0,0,0,0,0,0,0,1]";

// Reads text that is expected to fail and returns the error text. If the read succeeds, the check
// here fails and an empty string comes back, so the caller's comparison with a non-empty message
// fails too and error() is not called on a success.
template <class T>
std::string read_error(std::string_view json) {
  auto r = wire::read_json<T>(json);
  EXPECT_FALSE(r) << json;
  return r ? std::string() : r.error().text();
}

}  // namespace

TEST(TurnWire, FragmentFormsInBothEncodings) {
  struct Case {
    TurnContentFragment fragment;
    std::string json;
    std::string compact;
  };
  // A compact fragment starts with its kind's number, then its fields in order. Strings are a
  // length followed by their bytes, and an optional is 00 when absent or 01 followed by the value.
  // So "05 01 01 63 00" is kind 5, a call id that is present, length 1, "c", then content of
  // length 0.
  const Case cases[] = {
      {TurnContentFragment::text("hi"), R"({"Text":"hi"})", "00 02 68 69"},
      {TurnContentFragment::structured_output("a", "b", "c"),
       R"({"StructuredOutput":{"raw_text":"a","parsed_json":"b","schema":"c"}})",
       "02 01 61 01 62 01 63"},
      {TurnContentFragment::reasoning("r"), R"({"Reasoning":"r"})", "03 01 72"},
      {TurnContentFragment::function_call("c1", "f", "{}"),
       R"({"FunctionCall":{"call_id":"c1","name":"f","arguments":"{}"}})",
       "04 02 63 31 01 66 02 7B 7D"},
      {TurnContentFragment::tool_response(std::nullopt, "42"),
       R"({"ToolResponse":{"call_id":null,"content":"42"}})", "05 00 02 34 32"},
      {TurnContentFragment::tool_response("c", ""),
       R"({"ToolResponse":{"call_id":"c","content":""}})", "05 01 01 63 00"},
  };
  for (const auto& c : cases) {
    // Writing is checked against fixed text and bytes before reading back, because a round trip
    // alone would still pass if the writer and the reader changed in the same way.
    EXPECT_EQ(wire::to_json(c.fragment), c.json);
    EXPECT_EQ(to_hex(wire::to_compact(c.fragment)), c.compact) << c.json;
    auto from_json = wire::read_json<TurnContentFragment>(c.json);
    // Fatal, since the next line dereferences the result.
    ASSERT_TRUE(from_json) << from_json.error().text();
    EXPECT_EQ(*from_json, c.fragment);
    auto from_compact = wire::read_compact<TurnContentFragment>(wire::to_compact(c.fragment), true);
    ASSERT_TRUE(from_compact) << c.json;
    EXPECT_EQ(*from_compact, c.fragment);
  }
  // Text and Reasoning carry the same payload type and must keep their own tags.
  EXPECT_EQ(wire::read_json<TurnContentFragment>(R"({"Reasoning":"x"})")->kind(),
            TurnContentFragment::kReasoning);
}

TEST(TurnWire, TurnWeightAndPairs) {
  const Turn t = Turn::user("hello");
  const TurnWeight w{TurnWeightEnum::PerToken, 1.0f};
  const std::pair<Turn, TurnWeight> pair{t, w};
  // A pair is a two-element array in JSON but adds no bytes of its own in the compact form, where
  // the weight directly follows the turn.
  EXPECT_EQ(wire::to_json(pair),
            R"([{"role":"user","content":[{"Text":"hello"}]},{"flavor":"PerToken","mult":1.0}])");
  // The turn is length 4, "user", one fragment, kind 0, length 5, "hello". The weight is 01 for
  // PerToken, then the float 1.0 as four little-endian bytes, 00 00 80 3F.
  EXPECT_EQ(to_hex(wire::to_compact(pair)),
            "04 75 73 65 72 01 00 05 68 65 6C 6C 6F 01 00 00 80 3F");
  auto back = wire::read_compact<std::pair<Turn, TurnWeight>>(wire::to_compact(pair), true);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pair);

  // A variant without payload can be read either as a bare string or as an object whose single key
  // holds null.
  auto flavours =
      wire::read_json<std::vector<TurnWeightEnum>>(R"(["Normalized",{"LastToken":null}])");
  ASSERT_TRUE(flavours);
  EXPECT_EQ(*flavours, (std::vector{TurnWeightEnum::Normalized, TurnWeightEnum::LastToken}));
}

TEST(TurnWire, TokenizedTurnForms) {
  EXPECT_EQ(wire::to_json(TokenizedTurn::assistant({5, 6})),
            R"({"role":"assistant","content":[5,6],"image_patches":[],"fragment_ranges":[]})");
  TokenizedTurn t{"user", {1, 300}, {{12, rq::ImagePatch({0, 17, 255})}}, {{0, 1}, {1, 2}}};
  EXPECT_EQ(wire::to_json(t),
            R"({"role":"user","content":[1,300],"image_patches":[[12,[0,17,255]]],)"
            R"("fragment_ranges":[{"start":0,"end":1},{"start":1,"end":2}]})");
  // Integers take seven bits per byte, lowest group first, with the high bit meaning that more
  // follows. 300 becomes AC 02: AC holds 44 plus the continuation bit, and 2 times 128 adds 256.
  // The ranges at the end are plain start and end numbers behind a count of 2.
  EXPECT_EQ(to_hex(wire::to_compact(t)),
            "04 75 73 65 72 02 01 AC 02 01 0C 03 00 11 FF 02 00 01 01 02");
  auto back = wire::read_compact<TokenizedTurn>(wire::to_compact(t), true);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);

  // fragment_ranges has a default; the other three fields do not.
  for (std::string_view json : {R"({"role":"assistant","content":[1,2],"image_patches":[]})",
                                R"(["assistant",[1,2],[]])"}) {
    // The default applies to both layouts: a missing key in the object form and a missing last
    // element in the array form.
    auto r = wire::read_json<TokenizedTurn>(json);
    ASSERT_TRUE(r) << json;
    EXPECT_EQ(*r, TokenizedTurn::assistant({1, 2}));
  }
}

TEST(TurnWire, ReaderErrors) {
  struct Case {
    std::string_view json;
    std::string error;
    int which;  // 0 Turn, 1 TurnWeight, 2 TokenizedTurn, 3 fragment
  };
  // Positions are part of the contract, with columns counted from 1. A missing field is found at
  // the closing brace, so {"role":"user"} reports column 15, its last character. A duplicate field
  // is reported at the end of the second key, column 40, before its value is read. The
  // TokenizedTurn message names 4 elements even though 3 are enough.
  const Case cases[] = {
      {R"(["assistant",[1,2]])",
       "invalid length 2, expected struct TokenizedTurn with 4 elements at line 1 column 19", 2},
      {R"({"role":"user"})", "missing field `content` at line 1 column 15", 0},
      {R"(["user"])", "invalid length 1, expected struct Turn with 2 elements at line 1 column 8",
       0},
      {R"({"flavor":"PerToken"})", "missing field `mult` at line 1 column 21", 1},
      {R"(["PerToken"])",
       "invalid length 1, expected struct TurnWeight with 2 elements at line 1 column 12", 1},
      {R"({"flavor":"Heavy","mult":1})",
       "unknown variant `Heavy`, expected one of `LastToken`, `PerToken`, `Normalized` at line 1 "
       "column 17",
       1},
      {R"("Text")", "invalid type: unit variant, expected newtype variant at line 1 column 6", 3},
      {R"({"Audio":"x"})",
       "unknown variant `Audio`, expected one of `Text`, `Image`, `StructuredOutput`, "
       "`Reasoning`, `FunctionCall`, `ToolResponse` at line 1 column 8",
       3},
      {R"({"FunctionCall":["c","f"]})",
       "invalid length 2, expected struct variant TurnContentFragment::FunctionCall with 3 "
       "elements at line 1 column 25",
       3},
      {R"({"ToolResponse":{"content":"a","content":"b"}})",
       "duplicate field `content` at line 1 column 40", 3},
      {R"({"StructuredOutput":5})",
       "invalid type: integer `5`, expected struct variant TurnContentFragment::StructuredOutput "
       "at line 1 column 21",
       3},
  };
  for (const auto& c : cases) {
    std::string got;
    // The type to read is a template argument and cannot be stored in the table, so the number in
    // each case selects the instantiation. A new number needs its own branch, because anything
    // unlisted is read as a fragment.
    switch (c.which) {
      case 0:
        got = read_error<Turn>(c.json);
        break;
      case 1:
        got = read_error<TurnWeight>(c.json);
        break;
      case 2:
        got = read_error<TokenizedTurn>(c.json);
        break;
      default:
        got = read_error<TurnContentFragment>(c.json);
        break;
    }
    EXPECT_EQ(got, c.error) << c.json;
  }
  // A missing optional call id and unknown keys are fine.
  auto tool = wire::read_json<TurnContentFragment>(R"({"ToolResponse":{"content":"42","x":1}})");
  ASSERT_TRUE(tool);
  // The absent key gives the same value as an explicit null, and the unknown key "x" leaves no
  // trace.
  EXPECT_EQ(*tool, TurnContentFragment::tool_response(std::nullopt, "42"));
}

TEST(TurnWire, ImageFieldRoundTripsAndConverts) {
  // With seed 1 the samples are 1, 1 + 37 = 38 and 1 + 74 = 75, which are the colour bytes in the
  // expected file.
  const DecodedImage rgb = picture(1, 1, PixelLayout::Rgb8);
  const auto frag = TurnContentFragment::image(rgb);
  EXPECT_EQ(wire::to_json(frag), std::string(R"({"Image":)") + std::string(kOnePixelQoiJson) + "}");
  const wire::Bytes compact = wire::to_compact(frag);
  // Kind 1 is followed by the length 1A, which is 26: a 14-byte header, a 4-byte RGB op and an
  // 8-byte end marker. The next four bytes spell "qoif". Six bytes in hex with five spaces between
  // them make the 17 characters compared.
  EXPECT_EQ(to_hex(compact).substr(0, 17), "01 1A 71 6F 69 66");

  // The first two layouts fit QOI directly. The other three are grey or 16-bit and take the
  // conversion path checked at the end of the loop.
  for (const auto layout : {PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::L8,
                            PixelLayout::La16, PixelLayout::Rgba16}) {
    const DecodedImage img = picture(5, 3, layout, 7);
    const Turn t{"user", {TurnContentFragment::image(img)}};
    std::string json;
    // An image may fail to encode, so this writer reports a result that has to be checked, and its
    // output goes into the string passed in.
    ASSERT_TRUE(wire::write_json(json, t));
    auto from_json = wire::read_json<Turn>(json);
    ASSERT_TRUE(from_json) << from_json.error().text();
    // This points into from_json, which must stay alive until the last comparison of the loop
    // body.
    const auto* got = from_json->content[0].get<TurnContentFragment::kImage>();
    ASSERT_NE(got, nullptr);
    wire::Bytes bytes;
    ASSERT_TRUE(wire::write_compact(bytes, t));
    auto from_compact = wire::read_compact<Turn>(bytes, true);
    ASSERT_TRUE(from_compact);
    // Both encodings must give the same picture, so the layout checks below need only look at the
    // one read from JSON.
    EXPECT_EQ(*from_compact->content[0].get<TurnContentFragment::kImage>(), *got);
    if (layout == PixelLayout::Rgb8 || layout == PixelLayout::Rgba8) {
      EXPECT_EQ(*got, img);
    } else {
      // Layouts QOI cannot hold travel as 8-bit RGBA.
      EXPECT_EQ(got->layout(), PixelLayout::Rgba8);
      // The expected picture comes from the library's own conversion, so any 16-bit to 8-bit
      // narrowing must agree between that function and the image writer.
      EXPECT_EQ(*got, ostrelin_shared::utils::to_rgba8(img));
    }
  }
}

TEST(TurnWire, ImageFieldFailures) {
  // A picture without pixels cannot be written; the whole message is refused.
  const Turn t{"user",
               {TurnContentFragment::text("a"), TurnContentFragment::image(DecodedImage())}};
  std::string json = "prefix";
  auto wj = wire::write_json(json, t);
  ASSERT_FALSE(wj);
  EXPECT_EQ(wj.error(), "Failed writing image to buffer");
  // The text fragment comes before the failing image, so this also shows that a partly written
  // message is not left behind: the output keeps just what it held before the call.
  EXPECT_EQ(json, "prefix");
  wire::Bytes bytes{9};
  auto wc = wire::write_compact(bytes, t);
  ASSERT_FALSE(wc);
  // The same rule for the compact writer: the byte 9 that was there first is still the whole
  // content.
  EXPECT_EQ(bytes, wire::Bytes{9});

  // Bytes that are not QOI are a reading error, in both encodings.
  auto bad_json = wire::read_json<TurnContentFragment>(R"({"Image":[1,2,3]})");
  ASSERT_FALSE(bad_json);
  EXPECT_NE(bad_json.error().message.find("QOI"), std::string::npos) << bad_json.error().message;
  // These bytes are well-formed up to the picture: kind 1, length 3, then three bytes that are not
  // QOI. Unlike JSON, the compact reader answers with its general failure message and does not
  // mention the format.
  auto bad_compact = wire::read_compact<TurnContentFragment>(wire::Bytes{1, 3, 1, 2, 3});
  ASSERT_FALSE(bad_compact);
  EXPECT_EQ(bad_compact.error().message, wire::compact_errors::kDeserializeFailed);
  // A length beyond the input is an early end, never a read past it.
  auto short_compact = wire::read_compact<TurnContentFragment>(wire::Bytes{1, 200, 1, 'q'});
  // The length is the two bytes 200 and 1: 200 carries the continuation bit and 72, and 1 times
  // 128 brings it to 200. Only one byte, 'q', is left, so the reader must compare the length with
  // what remains.
  ASSERT_FALSE(short_compact);
  EXPECT_EQ(short_compact.error().message, wire::compact_errors::kEndOfBuffer);
}

TEST(ImagePatchWire, BytesOnlyAndShared) {
  const rq::ImagePatch p({1, 2, 3});
  const rq::ImagePatch copy = p;
  // Copying a patch shares the buffer instead of duplicating it.
  EXPECT_TRUE(copy.shares_bytes_with(p));
  EXPECT_EQ(wire::to_json(p), "[1,2,3]");
  EXPECT_EQ(to_hex(wire::to_compact(p)), "03 01 02 03");
  EXPECT_EQ(wire::debug_text(p), "ImagePatch(3B)");
  // "AQID" is base64 for 1, 2, 3, yet it is refused: a patch is read from an array of numbers
  // only, and each must fit a byte, so 256 fails as well.
  EXPECT_FALSE(wire::read_json<rq::ImagePatch>(R"("AQID")"));
  EXPECT_FALSE(wire::read_json<rq::ImagePatch>("[256]"));
  auto r = wire::read_json<rq::ImagePatch>("[1,2,3]");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, p);
  // Equality goes by content, so the patch read back equals p although it owns a separate buffer.
  EXPECT_FALSE(r->shares_bytes_with(p));
}

TEST(TurnDebug, Texts) {
  // One fragment of each kind, with the tool response given twice to show both Some and None. The
  // quote inside the text must come out escaped, and the image prints as its bare name without
  // size or pixels.
  const Turn t{
      "user",
      {TurnContentFragment::text("a\"b"),
       TurnContentFragment::image(picture(2, 2, PixelLayout::Rgb8)),
       TurnContentFragment::reasoning("r"), TurnContentFragment::structured_output("x", "{}", "s"),
       TurnContentFragment::function_call("c", "f", "{}"),
       TurnContentFragment::tool_response("id", "ok"),
       TurnContentFragment::tool_response(std::nullopt, "ok")}};
  EXPECT_EQ(wire::debug_text(t),
            R"(Turn { role: "user", content: [Text("a\"b"), Image, Reasoning("r"), )"
            R"(StructuredOutput { raw_text: "x", parsed_json: "{}", schema: "s" }, )"
            R"(FunctionCall { call_id: "c", name: "f", arguments: "{}" }, )"
            R"(ToolResponse { call_id: Some("id"), content: "ok" }, )"
            R"(ToolResponse { call_id: None, content: "ok" }] })");
  // Eleven tokens are all printed, while image patches shrink to a count, and the ranges use the
  // start..end form.
  const TokenizedTurn tt{"assistant",
                         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                         {{0, rq::ImagePatch({1})}, {4, rq::ImagePatch({2})}},
                         {{0, 3}, {3, 7}}};
  EXPECT_EQ(wire::debug_text(tt),
            "TokenizedTurn { role: \"assistant\", content: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], "
            "image_patches: 2 image patches, fragment_ranges: [0..3, 3..7] }");
  EXPECT_EQ(wire::debug_text(TurnWeight{TurnWeightEnum::LastToken, 1.0f}),
            "TurnWeight { flavor: LastToken, mult: 1.0 }");
}

TEST(TurnConstructors, Roles) {
  EXPECT_EQ(Turn::system("s"), (Turn{"system", {TurnContentFragment::text("s")}}));
  EXPECT_EQ(Turn::assistant("a").role, "assistant");
  // The role is free text, so a name without its own constructor, such as "critic", is accepted.
  EXPECT_EQ(Turn::new_("critic", "c"), (Turn{"critic", {TurnContentFragment::text("c")}}));
  // The argument order differs between the two calls: Turn::tool takes the content first,
  // tool_response takes the call id first.
  EXPECT_EQ(Turn::tool("ok", std::nullopt),
            (Turn{"tool", {TurnContentFragment::tool_response(std::nullopt, "ok")}}));
}

// ---------------------------------------------------------------------------------------------
// Fragment dictionaries

namespace {

// Returns by value because the parsed document is a temporary that is gone after this statement.
boost::json::object dict(std::string_view json) {
  return boost::json::parse(json).as_object();
}

// A loader that must not be reached, and one that counts its calls.
struct CountingLoader {
  int calls = 0;
  ostrelin_shared::utils::ImageResult<DecodedImage> operator()(std::string_view url) {
    ++calls;
    // The url "bad" stands for a failed load; any other url yields the same one-pixel picture, so
    // no test here depends on files.
    if (url == "bad") return wire::unexpected(ImageError::io("No such file or directory"));
    return picture(1, 1, PixelLayout::Rgb8);
  }
};

}  // namespace

TEST(FragmentDict, FromDictCases) {
  struct Case {
    std::string_view dict;
    std::string fragment_json;  // empty: an error
    std::string error;
  };
  // Extra keys are ignored, the type name is case-sensitive, and a field of the wrong type gets a
  // different message from a missing one. When several fields are missing, only the first in the
  // fragment's own order is named: a function_call with just a call_id reports name, not
  // arguments.
  const Case cases[] = {
      {R"({"type":"text","text":"x","extra":"y"})", R"({"Text":"x"})", ""},
      {R"({"type":"reasoning","text":"r"})", R"({"Reasoning":"r"})", ""},
      {R"({"type":"tool_response","content":"42"})",
       R"({"ToolResponse":{"call_id":null,"content":"42"}})", ""},
      {R"({"type":"tool_response","content":"42","call_id":"c"})",
       R"({"ToolResponse":{"call_id":"c","content":"42"}})", ""},
      {R"({"type":"function_call","call_id":"c","name":"f","arguments":"{}"})",
       R"({"FunctionCall":{"call_id":"c","name":"f","arguments":"{}"}})", ""},
      {R"({"type":"structured_output","raw_text":"x","parsed_json":"{}","schema":"s"})",
       R"({"StructuredOutput":{"raw_text":"x","parsed_json":"{}","schema":"s"}})", ""},
      {R"({"type":"function_call","name":"f","arguments":"{}"})", "", "call_id field is required"},
      {R"({"type":"function_call","call_id":"c"})", "", "name field is required"},
      {R"({"type":"function_call","call_id":"c","name":"f"})", "", "arguments field is required"},
      {R"({"type":"Text","text":"x"})", "", "invalid fragment type: Text"},
      {R"({"text":"x"})", "", "type field is required"},
      {R"({"type":"text"})", "", "text field is required"},
      {R"({"type":"reasoning"})", "", "text field is required"},
      {R"({"type":"image"})", "", "url field is required"},
      {R"({"type":"tool_response","call_id":"c"})", "", "content field is required"},
      {R"({"type":"structured_output"})", "", "raw_text field is required"},
      {R"({"type":"structured_output","raw_text":"x"})", "", "parsed_json field is required"},
      {R"({"type":"structured_output","raw_text":"x","parsed_json":"{}"})", "",
       "schema field is required"},
      {R"({"type":"image","url":"bad"})", "", "error embedding image: No such file or directory"},
      {R"({"type":"text","text":5})", "", "text field must be a string"},
  };
  for (const auto& c : cases) {
    CountingLoader loader;
    // Passed by reference so that the calls are counted in this loader; a copy would leave the
    // local count at 0 and make the check below meaningless.
    auto f = TurnContentFragment::from_dict(dict(c.dict), std::ref(loader));
    if (c.fragment_json.empty()) {
      ASSERT_FALSE(f) << c.dict;
      EXPECT_EQ(f.error(), c.error) << c.dict;
    } else {
      ASSERT_TRUE(f) << c.dict << ": " << f.error();
      EXPECT_EQ(wire::to_json(*f), c.fragment_json);
      // No successful case in the table is an image, so other kinds must never touch the loader.
      // Adding an image that loads would need a different expected count.
      EXPECT_EQ(loader.calls, 0);
    }
  }
}

TEST(FragmentDict, ToDictInvertsFromDict) {
  const TurnContentFragment fragments[] = {
      TurnContentFragment::text("t"),
      TurnContentFragment::reasoning("r"),
      TurnContentFragment::structured_output("a", "b", "c"),
      TurnContentFragment::function_call("c", "n", "{}"),
      TurnContentFragment::tool_response("id", "x"),
  };
  for (const auto& f : fragments) {
    auto d = f.to_dict();
    ASSERT_TRUE(d);
    // No loader is given here, so the built-in one applies; it has nothing to load, as the list
    // holds no image.
    auto back = TurnContentFragment::from_dict(*d);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
  }
  auto tool = TurnContentFragment::tool_response(std::nullopt, "42").to_dict();
  ASSERT_TRUE(tool);
  // An absent call id is left out of the dictionary instead of being written as null. The
  // comparison is between parsed values, so key order does not matter.
  EXPECT_EQ(boost::json::value(*tool),
            boost::json::parse(R"({"type":"tool_response","content":"42"})"));

  // Images come back as PNG data URLs that load to the same picture, with the real loader.
  const DecodedImage grey = picture(3, 2, PixelLayout::L8);
  auto d = TurnContentFragment::image(grey).to_dict();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("type"), "image");
  EXPECT_TRUE(d->at("url").as_string().starts_with("data:image/png;base64,"));
  auto back = TurnContentFragment::from_dict(*d);
  ASSERT_TRUE(back) << back.error();
  // The grey layout survives, unlike on the wire, where the picture would come back as RGBA.
  EXPECT_EQ(*back->get<TurnContentFragment::kImage>(), grey);

  // The url has the data prefix but no comma to separate it from a payload. The loader's own
  // message must appear unchanged behind the "error embedding image: " prefix.
  auto bad =
      TurnContentFragment::from_dict(dict(R"({"type":"image","url":"data:image/png;base64"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "error embedding image: Format error decoding `Unknown`: Invalid data URL format: "
            "missing comma separator.");
}

TEST(FragmentDict, NewFromFragmentsStopsAtFirstFailure) {
  CountingLoader loader;
  auto dicts = boost::json::parse(R"([{"type":"image","url":"a"},{"type":"image","url":"bad"},)"
                                  R"({"type":"image","url":"c"}])")
                   .as_array();
  auto t = Turn::new_from_fragments("user", dicts, std::ref(loader));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "error embedding image: No such file or directory");
  // The first url loads, the second fails and the third is never tried, which gives 2 calls. One
  // failing fragment refuses the whole turn, so the picture already loaded is not returned.
  EXPECT_EQ(loader.calls, 2);

  auto ok = Turn::new_from_fragments(
      "assistant",
      boost::json::parse(R"([{"type":"text","text":"a"},{"type":"reasoning","text":"b"}])")
          .as_array());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Turn{"assistant",
                       {TurnContentFragment::text("a"), TurnContentFragment::reasoning("b")}}));
  // An empty list is valid and gives a turn without content, not an error.
  auto empty = Turn::new_from_fragments("user", boost::json::array{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Turn{"user", {}}));
}
