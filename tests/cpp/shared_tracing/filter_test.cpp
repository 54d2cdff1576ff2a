/*
 * Feeds filter strings to EnvFilter::parse and single pieces to parse_directive, then checks what
 * is admitted, what is reported and what structure each piece becomes. A parse result carries a
 * usable filter and a list of errors side by side, so bad input is judged by both halves. Level
 * and target cases go through expect_filter, which asks the filter with no enclosing spans.
 * Span-qualified cases call the filter directly, because they have to pass SpanData in.
 */
#include "shared_tracing/filter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace shared_tracing {
namespace {

struct Probe {
  Level level;
  const char* target;
  bool want;
};

// Parses once and asks about each probe in turn. Parse errors are not looked at here, and a failed
// probe does not stop the later ones, so the message has to name the text, level and target.
void expect_filter(const char* text, std::initializer_list<Probe> probes) {
  auto parsed = EnvFilter::parse(text);
  for (const auto& p : probes) {
    EXPECT_EQ(parsed.filter.enabled(p.level, p.target, {}), p.want)
        << "filter \"" << text << "\", level " << static_cast<int>(p.level) << ", target "
        << p.target;
  }
}

TEST(EnvFilter, LevelsAndTargets) {
  expect_filter("info", {{Level::info, "nodra::client", true},
                         {Level::error, "x", true},
                         {Level::debug, "nodra::client", false}});
  // Level names match in either case. Debug for corvane_client::client passes through the longer
  // target, while debug for nodra::client only has the bare info level and is refused.
  expect_filter("INFO,corvane_client=DEBUG", {{Level::debug, "corvane_client::client", true},
                                              {Level::trace, "corvane_client::client", false},
                                              {Level::debug, "nodra::client", false},
                                              {Level::info, "nodra::client", true}});
  // The longest matching target decides, whichever order the directives come in.
  expect_filter("nodra=error,nodra::client=trace,warn", {{Level::trace, "nodra::client", true},
                                                         {Level::warn, "nodra::other", false},
                                                         {Level::warn, "kestrali_client", true}});
  expect_filter("nodra::client=trace,nodra=error", {{Level::trace, "nodra::client", true}});
  // A target prefix is a plain text prefix.
  expect_filter("corvane=debug", {{Level::debug, "corvane_client::model", true},
                                  {Level::error, "nodra::client", false}});
  // A bare target enables every level for it; with no directive matching, nothing is written.
  expect_filter("ostrelin_shared", {{Level::trace, "ostrelin_shared::client", true},
                                    {Level::error, "nodra::client", false}});
  expect_filter("off", {{Level::error, "a", false}});
  // An off directive for a target beats a more generous general level: even error is silenced
  // under nodra, while kestrali_client still gets debug.
  expect_filter("debug,nodra=off",
                {{Level::error, "nodra::client", false}, {Level::debug, "kestrali_client", true}});
  // For the same target a later directive wins.
  expect_filter("a=error,a=trace", {{Level::debug, "a", true}});
  // Spaces around a directive and around its `=` are trimmed, so this reads as info plus a=debug;
  // b falls back to info.
  expect_filter(" info , a = debug ", {{Level::debug, "a", true}, {Level::debug, "b", false}});
}

TEST(EnvFilter, NoUsableDirectiveFallsBackToWarn) {
  // None of these texts leaves a valid directive, and the threshold then becomes warn. One valid
  // directive is enough to prevent that, as the bare ostrelin_shared case above shows by refusing
  // error elsewhere.
  for (const char* text : {"", ",,", " ", "target=loud", "=info,[]"}) {
    auto parsed = EnvFilter::parse(text);
    EXPECT_TRUE(parsed.filter.enabled(Level::warn, "any", {})) << text;
    EXPECT_TRUE(parsed.filter.enabled(Level::error, "any", {})) << text;
    EXPECT_FALSE(parsed.filter.enabled(Level::info, "any", {})) << text;
  }
}

TEST(EnvFilter, BadPiecesAreReportedAndSkipped) {
  auto parsed = EnvFilter::parse("info,target=loud");
  // Stops the test here on a mismatch, because errors[0] is read next.
  ASSERT_EQ(parsed.errors.size(), 1u);
  EXPECT_EQ(parsed.errors[0].directive, "target=loud");
  EXPECT_EQ(parsed.errors[0].description,
            "invalid level `loud`; expected one of trace, debug, info, warn, error, off");
  // The rejected piece leaves no trace in the filter: "target" is judged by the bare info level
  // alone.
  EXPECT_TRUE(parsed.filter.enabled(Level::info, "target", {}));
  EXPECT_FALSE(parsed.filter.enabled(Level::debug, "target", {}));

  struct Case {
    const char* text;
    const char* description;
  };
  const Case bad[] = {
      {"=info", "missing target before `=`"},
      {"a=", "missing level after `=`"},
      {"a b=info", "invalid target `a b`"},
      {"a[span", "unclosed `[` in span filter"},
      {"a[]=info", "empty span filter `[]`"},
      {"a[s{x=1]=info", "unclosed `{` in span filter"},
      {"a[[s]]", "nested brackets in span filter"},
  };
  for (const auto& c : bad) {
    auto r = parse_directive(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
    EXPECT_EQ(std::get<std::string>(r), c.description) << c.text;
  }
}

TEST(EnvFilter, DirectiveSyntax) {
  struct Case {
    const char* text;
    Directive want;
  };
  // Members left out of an initializer keep their defaults, so the comparison also proves that no
  // target, span or field was invented. A lone level word is read as a level; a target or span
  // without a level means trace.
  const Case cases[] = {
      {"warn", {.level = LevelFilter::warn}},
      {"nodra::client", {.target = "nodra::client", .level = LevelFilter::trace}},
      {"a=Off", {.target = "a", .level = LevelFilter::off}},
      {"[request]=debug", {.span = "request", .level = LevelFilter::debug}},
      {"a[request{id=7}]=info",
       {.target = "a", .span = "request", .fields = {{"id", "7"}}, .level = LevelFilter::info}},
      {"[{job}]", {.fields = {{"job", std::nullopt}}, .level = LevelFilter::trace}},
  };
  for (const auto& c : cases) {
    auto r = parse_directive(c.text);
    // The message reads alternative 1 only after the check has failed. Reading it while a
    // Directive is held would throw.
    ASSERT_TRUE(std::holds_alternative<Directive>(r)) << c.text << ": " << std::get<1>(r);
    EXPECT_EQ(std::get<Directive>(r), c.want) << c.text;
  }
}

TEST(EnvFilter, SpanQualifiersApplyInsideMatchingSpans) {
  auto parsed = EnvFilter::parse("warn,[request{method=POST}]=debug");
  ASSERT_TRUE(parsed.errors.empty());
  const auto& f = parsed.filter;
  SpanData post{Level::info, "kestrali_http_client", "request", {text("method", "POST")}};
  SpanData get{Level::info, "kestrali_http_client", "request", {text("method", "GET")}};
  SpanData other{Level::info, "kestrali_client", "upload", {}};
  // One matching span among the enclosing ones is enough; the unrelated upload span does not
  // cancel it.
  const SpanData* in_post[] = {&other, &post};
  const SpanData* in_get[] = {&get};
  EXPECT_TRUE(f.enabled(Level::debug, "kestrali_client", in_post));
  // Being inside the span moves the threshold from warn to debug and no further.
  EXPECT_FALSE(f.enabled(Level::trace, "kestrali_client", in_post));
  EXPECT_FALSE(f.enabled(Level::debug, "kestrali_client", in_get));
  EXPECT_FALSE(f.enabled(Level::debug, "kestrali_client", {}));
  // A span that a directive names is recorded even below the general level.
  EXPECT_TRUE(f.span_enabled(post, {}));
  // This span is info, below the general warn, and no directive names upload. The post span is
  // info too and passes only because its name and method field match.
  EXPECT_FALSE(f.span_enabled(other, {}));
}

}  // namespace
}  // namespace shared_tracing
