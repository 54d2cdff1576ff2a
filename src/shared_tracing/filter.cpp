/*
 * Turns a directive text into a list of directives and decides for an event or span whether it
 * passes. Parsing runs from the comma split in parse() through parse_directive() to
 * parse_span_spec() for a bracketed part, and a failure travels back as a description in the
 * variant. A query in enabled() is first held against the lowest level found while parsing, then
 * against each directive, keeping the best match. span_enabled() builds on that answer but also
 * lets through spans that a directive needs to see.
 */
#include "shared_tracing/filter.hpp"

#include <algorithm>
#include <tuple>

#include "shared_tracing/format.hpp"

namespace shared_tracing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Targets are module paths; the structural characters of the syntax cannot appear in one.
bool valid_name(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return is_space(c) || c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ',';
  });
}

std::string quoted(std::string_view s) {
  return "`" + std::string(s) + "`";
}

// "[name]", "[name{field}]", "[{field=value}]"; `inner` is the text between the brackets.
std::variant<Directive, std::string> parse_span_spec(std::string_view inner, Directive d) {
  auto brace = inner.find('{');
  std::string_view name = inner.substr(0, brace);
  if (!name.empty()) {
    if (!valid_name(name)) return "invalid span name " + quoted(name);
    d.span = std::string(name);
  }
  if (brace != std::string_view::npos) {
    std::string_view rest = inner.substr(brace + 1);
    // The brace must be the last character, so "req{id}x" is reported as unclosed too.
    if (rest.empty() || rest.back() != '}') return std::string("unclosed `{` in span filter");
    rest.remove_suffix(1);
    if (rest.find_first_of("{}") != std::string_view::npos) {
      return std::string("unexpected brace in span fields");
    }
    if (rest.empty()) return std::string("empty field list in span filter");
    std::size_t pos = 0;
    // With "<=" a trailing comma still yields its empty last item: for "id," pos becomes 3, equal
    // to the size, and the empty name is rejected. Without the comma pos ends one past the size
    // and the loop stops.
    while (pos <= rest.size()) {
      auto end = rest.find(',', pos);
      if (end == std::string_view::npos) end = rest.size();
      auto item = trim(rest.substr(pos, end - pos));
      auto eq = item.find('=');
      FieldMatch m;
      auto field_name = trim(item.substr(0, eq));
      if (!valid_name(field_name)) return "invalid field name " + quoted(field_name);
      m.name = std::string(field_name);
      // "id=" requires an empty value, while "id" leaves the value unset and accepts whatever the
      // field holds.
      if (eq != std::string_view::npos) m.value = std::string(trim(item.substr(eq + 1)));
      d.fields.push_back(std::move(m));
      pos = end + 1;
    }
  }
  if (!d.span && d.fields.empty()) return std::string("empty span filter `[]`");
  return d;
}

// A directive without span name and fields would match every span here, so both callers rule that
// case out first.
bool span_matches(const Directive& d, const SpanData& span) {
  if (d.span && span.name != *d.span) return false;
  for (const auto& want : d.fields) {
    auto it = std::find_if(span.fields.begin(), span.fields.end(),
                           [&](const Field& f) { return f.name == want.name; });
    if (it == span.fields.end()) return false;
    // Values compare as text: an integer 7 matches "7", but a double 7.0 reads "7.0" and does not.
    if (want.value && display_text(it->value) != *want.value) return false;
  }
  return true;
}

bool directive_matches(const Directive& d, std::string_view target,
                       std::span<const SpanData* const> spans) {
  // The prefix is compared by characters, not path segments: "app::net" also covers
  // "app::network".
  if (d.target && !target.starts_with(*d.target)) return false;
  if (!d.span && d.fields.empty()) return true;
  // One span has to satisfy the name and all fields by itself; they are not gathered across the
  // enclosing spans.
  return std::any_of(spans.begin(), spans.end(),
                     [&](const SpanData* s) { return span_matches(d, *s); });
}

auto specificity(const Directive& d) {
  // Tuples compare from the left, so a target outweighs everything after it: "app" gives (4, 0, 0)
  // and beats "[req{id}]" with (0, 1, 1).
  return std::make_tuple(d.target ? d.target->size() + 1 : 0, d.span ? 1 : 0, d.fields.size());
}

// Relies on Level and LevelFilter numbering their shared names alike, from trace as 0 to error as
// 4: warn (3) admits error (4) but not info (2).
bool admits(LevelFilter filter, Level level) {
  return filter != LevelFilter::off && static_cast<int>(level) >= static_cast<int>(filter);
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"trace", LevelFilter::trace}, {"debug", LevelFilter::debug}, {"info", LevelFilter::info},
      {"warn", LevelFilter::warn},   {"error", LevelFilter::error}, {"off", LevelFilter::off}};
  for (const auto& [name, level] : kNames) {
    if (iequals(text, name)) return level;
  }
  return std::nullopt;
}

std::variant<Directive, std::string> parse_directive(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::string("empty directive");
  if (auto level = parse_level_filter(text)) return Directive{.level = *level};

  // The level stays at trace unless "=level" follows, so a bare "app" admits every level of that
  // target.
  Directive d;
  // Split off "=level" at the first "=" outside brackets (span fields may hold "=").
  std::size_t eq = std::string_view::npos;
  // In "app[req{id=7}]=debug" the first "=" is met at depth 1 and passed over; the second, at
  // depth 0, splits off the level.
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') ++depth;
    if (text[i] == ']') --depth;
    if (text[i] == '=' && depth == 0) {
      eq = i;
      break;
    }
  }
  std::string_view selector = text.substr(0, eq);
  if (eq != std::string_view::npos) {
    auto level_text = trim(text.substr(eq + 1));
    if (level_text.empty()) return std::string("missing level after `=`");
    auto level = parse_level_filter(level_text);
    if (!level) {
      return "invalid level " + quoted(level_text) +
             "; expected one of trace, debug, info, warn, error, off";
    }
    d.level = *level;
  }
  selector = trim(selector);
  auto open = selector.find('[');
  std::string_view target = trim(selector.substr(0, open));
  if (!target.empty()) {
    if (!valid_name(target)) return "invalid target " + quoted(target);
    d.target = std::string(target);
  }
  if (open != std::string_view::npos) {
    std::string_view spec = selector.substr(open + 1);
    if (spec.empty() || spec.back() != ']') return std::string("unclosed `[` in span filter");
    spec.remove_suffix(1);
    if (spec.find_first_of("[]") != std::string_view::npos) {
      return std::string("nested brackets in span filter");
    }
    return parse_span_spec(spec, std::move(d));
  }
  // Reached by "=info", which has neither a target nor a bracket.
  if (!d.target) return std::string("missing target before `=`");
  return d;
}

EnvFilter::Parsed EnvFilter::parse(std::string_view text, LevelFilter default_level) {
  Parsed out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    auto piece = text.substr(pos, end - pos);
    pos = end + 1;
    if (trim(piece).empty()) continue;
    auto parsed = parse_directive(piece);
    if (auto* d = std::get_if<Directive>(&parsed)) {
      out.filter.directives_.push_back(std::move(*d));
    } else {
      out.errors.push_back({std::string(piece), std::get<std::string>(std::move(parsed))});
    }
  }
  // Has to precede the loop below, so that the default level counts towards most_verbose_ as well.
  if (out.filter.directives_.empty()) out.filter.directives_.push_back({.level = default_level});
  for (const auto& d : out.filter.directives_) {
    // If every directive is off, most_verbose_ stays empty and enabled() rejects all events.
    if (d.level == LevelFilter::off) continue;
    if (!out.filter.most_verbose_ || d.level < *out.filter.most_verbose_) {
      out.filter.most_verbose_ = d.level;
    }
  }
  return out;
}

bool EnvFilter::enabled(Level level, std::string_view target,
                        std::span<const SpanData* const> spans) const {
  // A level below the lowest one configured cannot pass whichever directive wins, so the scan is
  // skipped.
  if (!most_verbose_ || !admits(*most_verbose_, level)) return false;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!directive_matches(d, target, spans)) continue;
    // ">=" lets the later of two equally specific directives win: "app=info,app=debug" ends at
    // debug.
    if (!best || specificity(d) >= specificity(*best)) best = &d;
  }
  // Only the winner's level counts: with "debug,app=warn" an info event from "app" is dropped
  // although the general directive would admit it.
  return best && admits(best->level, level);
}

bool EnvFilter::span_enabled(const SpanData& span, std::span<const SpanData* const> parents) const {
  if (enabled(span.level, span.target, parents)) return true;
  // The directive's level is ignored here, because events can only match a span that was recorded.
  // With "warn,[req]=debug" an info span "req" fails the check above, yet must be recorded for
  // debug events inside it to pass.
  return std::any_of(directives_.begin(), directives_.end(), [&](const Directive& d) {
    return (d.span || !d.fields.empty()) && (!d.target || span.target.starts_with(*d.target)) &&
           span_matches(d, span);
  });
}

}  // namespace shared_tracing
