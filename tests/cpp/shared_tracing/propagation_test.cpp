/*
 * Checks how a Context, made of a span context and baggage, is written to headers by inject and
 * rebuilt from them by extract. Each format is first compared with literal header text, then both
 * directions are joined in round trips. propagator_for picks the formats from a string, and one
 * propagator is installed globally, so tests that replace it save the old one first and put it
 * back at the end. inject_current joins that global propagator with the calling thread's current
 * context, which a ContextGuard sets for a scope.
 */
#include "shared_tracing/propagation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared_tracing/tracing.hpp"
#include "support/scoped_env.hpp"

namespace shared_tracing::propagation {
namespace {

using Fields = std::vector<std::string_view>;

// W3C traceparent layout: version, trace id, parent span id and flags, in lower-case hex. The ids
// are the same bytes as in w3c_example.
constexpr const char* kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// The remote mark stays at its default here, whereas extracted contexts have it set. Comparisons
// must allow for that.
SpanContext w3c_example() {
  SpanContext sc;
  sc.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                 0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  sc.span_id = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  sc.trace_flags = 1;
  return sc;
}

HeaderMap headers(std::initializer_list<std::pair<std::string, std::string>> kv) {
  HeaderMap h;
  for (const auto& [k, v] : kv) h.set(k, v);
  return h;
}

TEST(PropagatorSelection, SubstringRulesInFixedOrder) {
  struct Case {
    const char* text;
    Fields fields;
  };
  // Names are found as case-sensitive substrings: "xbaggagex" selects baggage,
  // "TraceContext,BAGGAGE" selects nothing. Trace context comes first whatever order the text
  // uses, and unknown names are ignored.
  const Case cases[] = {
      {"tracecontext", {"traceparent", "tracestate"}},
      {"baggage,tracecontext", {"traceparent", "tracestate", "baggage"}},
      {"tracecontext,baggage", {"traceparent", "tracestate", "baggage"}},
      {"xbaggagex", {"baggage"}},
      {"none", {}},
      {"", {}},
      {"TraceContext,BAGGAGE", {}},
      {"b3,jaeger", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(propagator_for(c.text)->fields(), c.fields) << c.text;

  Context ctx{w3c_example(), {}};
  ctx.baggage.insert("k", "v");
  HeaderMap h;
  // Even "none" yields a propagator that can be called; it simply writes no headers.
  propagator_for("none")->inject(ctx, h);
  EXPECT_TRUE(h.empty());
}

TEST(PropagatorSelection, InitPropagatorFollowsTheEnvironment) {
  auto saved = text_map_propagator();
  struct Case {
    std::optional<std::string> value;
    Fields fields;
  };
  // An unset variable selects trace context, unlike "none", which selects nothing. The optional
  // keeps unset apart from any text value.
  const Case cases[] = {
      {std::nullopt, {"traceparent", "tracestate"}},
      {"baggage", {"baggage"}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    corvane_testing::ScopedEnv env;
    if (c.value) {
      env.set("OTEL_PROPAGATORS", *c.value);
    } else {
      // Removed explicitly, because the environment the tests run in may already define it.
      env.unset("OTEL_PROPAGATORS");
    }
    tracing::init_propagator();
    EXPECT_EQ(text_map_propagator()->fields(), c.fields);
  }
  set_text_map_propagator(saved);
}

TEST(TraceContext, InjectsW3cHeaders) {
  TraceContextPropagator p;
  Context ctx{w3c_example(), {}};
  HeaderMap h;
  p.inject(ctx, h);
  EXPECT_EQ(h.get("traceparent"), kParent);
  // An empty trace state writes no header at all, not an empty one.
  EXPECT_EQ(h.get("tracestate"), std::nullopt);

  // The same header map is used again, so this also shows that a second inject replaces the
  // earlier traceparent. The mixed-case lookup below shows that header names ignore case.
  ctx.span->trace_flags = 0;
  ctx.span->trace_state = *TraceState::parse("rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  p.inject(ctx, h);
  EXPECT_EQ(h.get("TraceParent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  EXPECT_EQ(h.get("tracestate"), "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");

  // No span, or an invalid one: nothing is written.
  for (auto span : {std::optional<SpanContext>{}, std::optional<SpanContext>{SpanContext{}}}) {
    HeaderMap empty;
    // A default SpanContext has all-zero ids, which makes it invalid, so it is treated like a
    // missing span.
    p.inject(Context{span, {}}, empty);
    EXPECT_TRUE(empty.empty());
  }
}

TEST(TraceContext, ExtractAcceptsOnlyWellFormedParents) {
  struct Case {
    const char* header;
    bool ok;
    std::uint8_t flags;
  };
  // Version 00 must end right after the flags. Later versions may go on, but only after a "-", so
  // "01x" fails, and version ff is refused outright. All-zero ids, upper-case hex, a 31-digit
  // trace id and wrong separators are refused too. Of flags 03 only the lowest bit survives,
  // giving 1.
  const Case cases[] = {
      {kParent, true, 1},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true, 0},
      {"  00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 ", true, 1},
      // Unknown flags are dropped; a later version may carry more after a "-".
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-03", true, 1},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-what-the-future-holds", true, 1},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true, 1},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false, 0},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, 0},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false, 0},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false, 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0g", false, 0},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01", false, 0},
      {"", false, 0},
  };
  TraceContextPropagator p;
  Context base;
  // Extraction adds to the context it is given: this entry must survive both good and bad headers.
  base.baggage.insert("kept", "yes");
  for (const auto& c : cases) {
    auto got = p.extract(headers({{"traceparent", c.header}}), base);
    EXPECT_EQ(got.baggage, base.baggage);
    if (!c.ok) {
      EXPECT_EQ(got.span, std::nullopt) << c.header;
      continue;
    }
    ASSERT_TRUE(got.span) << c.header;
    // Compared member by member, because the remote mark differs from w3c_example.
    EXPECT_EQ(got.span->trace_id, w3c_example().trace_id);
    EXPECT_EQ(got.span->span_id, w3c_example().span_id);
    EXPECT_EQ(got.span->trace_flags, c.flags) << c.header;
    EXPECT_TRUE(got.span->remote);
  }
}

TEST(TraceContext, TraceStateRules) {
  struct Case {
    const char* header;
    // No value means the whole header is refused; an empty list means it is valid but holds
    // nothing.
    std::optional<std::vector<std::pair<std::string, std::string>>> want;
  };
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // One bad member refuses the whole list, as with the repeated key in "a=1,a=2" or the second "="
  // in "a=b=c". Empty members between commas are skipped, and spaces inside a value are kept.
  const Case cases[] = {
      {"", Entries{}},
      {"rojo=00f067aa0ba902b7 , congo=t61rcWkgMzE,,",
       Entries{{"rojo", "00f067aa0ba902b7"}, {"congo", "t61rcWkgMzE"}}},
      {"tenant1@vendor=x y", Entries{{"tenant1@vendor", "x y"}}},
      {"Upper=1", std::nullopt},
      {"a=", std::nullopt},
      {"a=b=c", std::nullopt},
      {"a=1,a=2", std::nullopt},
      {"a", std::nullopt},
      {"1abc=x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = TraceState::parse(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->entries, *c.want) << c.header;
    }
  }
  std::string many;
  // Builds 33 members, one more than the W3C limit of 32. The keys k0 to k32 are distinct, so the
  // count and not a duplicate causes the refusal.
  for (int i = 0; i < 33; ++i) many += "k" + std::to_string(i) + "=v,";
  EXPECT_EQ(TraceState::parse(many), std::nullopt);

  // A bad tracestate is dropped; the parent it came with still counts.
  auto got = TraceContextPropagator().extract(
      headers({{"traceparent", kParent}, {"tracestate", "Bad=1"}}), {});
  ASSERT_TRUE(got.span);
  EXPECT_TRUE(got.span->trace_state.entries.empty());
}

TEST(Baggage, InjectEncodesValuesAndKeepsProperties) {
  Context ctx;
  ctx.baggage.insert("userId", "alice");
  // Characters with a meaning in the header are percent-encoded: the space becomes %20, the comma
  // %2C, the semicolon %3B and the percent sign itself %25.
  ctx.baggage.insert("serverNode", "DF 28,a;b%\"\\");
  // Properties are written as given, after a semicolon and without encoding.
  ctx.baggage.insert("isProduction", "false", "ttl=30;secret");
  // The literal is split because a hex escape takes in every hex digit after it; joined up, the
  // "be" of "benhavn" would become part of \xb8.
  ctx.baggage.insert("city",
                     "K\xc3\xb8"
                     "benhavn");
  // Keys are not percent-encoded, so one containing a space has no valid form and does not reach
  // the header.
  ctx.baggage.insert("bad key", "dropped");
  ctx.baggage.insert("userId", "bob");  // replaces in place
  HeaderMap h;
  BaggagePropagator().inject(ctx, h);
  EXPECT_EQ(h.get("baggage"),
            "userId=bob,serverNode=DF%2028%2Ca%3Bb%25%22%5C,isProduction=false;ttl=30;secret,"
            "city=K%C3%B8benhavn");

  HeaderMap none;
  BaggagePropagator().inject(Context{}, none);
  EXPECT_TRUE(none.empty());
}

TEST(Baggage, ExtractDecodesAndSkipsBadMembers) {
  auto got = BaggagePropagator().extract(
      headers({{"baggage",
                " userId = alice ,serverNode=DF%2028, isProduction=false;ttl = 30 ,bad key=1,"
                "noequals,quote=\"x\",,city=K%C3%B8benhavn,broken=%zz%ff"}}),
      {});
  // Bad members are dropped one by one: a key with a space, a member without "=" and a quoted
  // value. In the last entry "%zz" is no valid escape and stays as text, while "%ff" decodes to a
  // byte that is not UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  std::vector<BaggageEntry> want = {{"userId", "alice", ""},
                                    {"serverNode", "DF 28", ""},
                                    {"isProduction", "false", "ttl = 30"},
                                    {"city",
                                     "K\xc3\xb8"
                                     "benhavn",
                                     ""},
                                    {"broken", "%zz\xef\xbf\xbd", ""}};
  EXPECT_EQ(got.baggage.entries(), want);

  // Too long a header is ignored as a whole rather than cut at an arbitrary member.
  std::string huge = "a=" + std::string(9000, 'x');
  // The header is one otherwise well-formed member of 9002 characters, so its length alone causes
  // the refusal.
  EXPECT_TRUE(BaggagePropagator().extract(headers({{"baggage", huge}}), {}).baggage.empty());
}

TEST(Baggage, InjectThenExtractRoundTrips) {
  Context ctx;
  // Holds the separators of the format itself; without encoding, the comma would split this value
  // into two members.
  ctx.baggage.insert("a", "1 2,3;4=5%");
  ctx.baggage.insert("b", "", "p");
  ctx.baggage.insert("c", "\xe2\x86\x92");
  HeaderMap h;
  BaggagePropagator().inject(ctx, h);
  EXPECT_EQ(BaggagePropagator().extract(h, {}).baggage, ctx.baggage);
}

TEST(Composite, InjectsAndExtractsWithEveryMember) {
  Context ctx{w3c_example(), {}};
  ctx.baggage.insert("k", "v");
  HeaderMap h;
  auto both = propagator_for("tracecontext,baggage");
  both->inject(ctx, h);
  // Two headers, not three, because the trace state is empty. The check also guards the two
  // indexed reads below.
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0].first, "traceparent");
  EXPECT_EQ(h.entries()[1].first, "baggage");
  auto back = both->extract(h, {});
  // Extraction marks the span as remote, so the original needs the same mark before the two can be
  // equal.
  ctx.span->remote = true;
  EXPECT_EQ(back, ctx);
  // Each member sees only its own headers.
  auto only_baggage = propagator_for("baggage")->extract(h, {});
  EXPECT_EQ(only_baggage.span, std::nullopt);
  EXPECT_EQ(only_baggage.baggage, ctx.baggage);
}

TEST(Global, InjectCurrentUsesTheThreadsContextAndTheInstalledPropagator) {
  auto saved = text_map_propagator();
  set_text_map_propagator(propagator_for("tracecontext"));
  // The propagator is already installed at this point, so only the missing current context
  // explains why nothing is written.
  HeaderMap outside;
  inject_current(outside);
  EXPECT_TRUE(outside.empty());
  {
    // The surrounding block ends the guard's life, after which the thread must be back at an empty
    // context.
    ContextGuard guard(Context{w3c_example(), {}});
    HeaderMap inside;
    inject_current(inside);
    EXPECT_EQ(inside.get("traceparent"), kParent);
  }
  EXPECT_EQ(Context::current(), Context{});
  set_text_map_propagator(saved);
}

}  // namespace
}  // namespace shared_tracing::propagation
