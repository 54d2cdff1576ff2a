/*
 * Builds log text by appending to the caller's string, so a whole line grows in one buffer.
 * format_line() sets the order of the parts and hands the fields of spans and events to
 * append_fields(), which passes each value to append_value(); the alternative held by the variant
 * picks the written form. Only Text values are escaped; names, targets, messages and Display
 * values go out as they are. display_text() shares append_value(), so filters compare numbers in
 * the form the log shows.
 */
#include "shared_tracing/format.hpp"

#include "shared_tracing/text_util.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace shared_tracing {
namespace {

// Terminal style sequences. A style lasts until kReset, so each styled piece is closed with it.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

void append_hex_escape(std::string& out, std::uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 0xf];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

// min_digits only pads: 42 with 6 gives "000042", while a longer number is written in full.
void append_uint(std::string& out, std::uint64_t v, int min_digits) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = r.ptr - buf; n < min_digits; ++n) out += '0';
  out.append(buf, r.ptr);
}

// The shortest text that reads back as the same double: plain decimals between 1e-4 and 1e16
// (with ".0" when integral), exponent form outside ("1e-7", "2.5e20").
void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is named separately because it lies below 1e-4 and would otherwise get an exponent. The
  // upper bound also keeps the fixed form within buf; 1e300 would need 301 digits.
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view s(buf, r.ptr - buf);
    out += s;
    if (s.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // to_chars writes the exponent with a sign and at least two digits, so "1e-07" is trimmed to
  // "1e-7" and "2.5e+20" to "2.5e20" below.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  out += s.substr(0, e + 1);
  std::string_view exp = s.substr(e + 1);
  if (exp.front() == '-') {
    out += '-';
    exp.remove_prefix(1);
  } else if (exp.front() == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    case Level::error:
      return "\x1b[31m";
  }
  return kReset;
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool ansi) {
  if (ansi) out += style;
  out += text;
  if (ansi) out += kReset;
}

// leading_space concerns the first field only; later ones are always separated. Span fields follow
// "{" and start without it, event fields follow the message and need it.
void append_fields(std::string& out, std::span<const Field> fields, bool ansi, bool leading_space) {
  for (const auto& f : fields) {
    if (leading_space) out += ' ';
    leading_space = true;
    append_styled(out, kItalic, f.name, ansi);
    append_styled(out, kDim, "=", ansi);
    append_value(out, f.value);
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    std::uint32_t cp = 0;
    std::size_t len = detail::decode_utf8(s, cp);
    // A length of 0 marks a byte that does not decode. Just that byte is escaped, 0xff as "\xff",
    // and decoding resumes at the next one.
    if (len == 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      auto byte = static_cast<unsigned char>(s.front());
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Covers the control ranges on both sides of ASCII and DEL, so an escape character in a
        // value reaches the terminal as visible text. Other characters keep their original bytes.
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
          append_hex_escape(out, cp);
        } else {
          out.append(s.data(), len);
        }
    }
    s.remove_prefix(len);
  }
  out += '"';
}

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Text>) {
          append_quoted(out, v.value);
        } else if constexpr (std::is_same_v<T, Display>) {
          out += v.value;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v);
        } else {
          // Only the two 64-bit integers get here; bool and double must be caught earlier to get
          // their own forms. The longest result has 20 characters.
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, v);
          out.append(buf, r.ptr);
        }
      },
      value);
}

std::string display_text(const FieldValue& value) {
  // Returned without quotes or escapes, so a filter's name=bob matches the text "bob".
  if (const auto* t = std::get_if<Text>(&value)) return t->value;
  std::string out;
  append_value(out, value);
  return out;
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = floor<microseconds>(t);
  // Flooring keeps the time of day non-negative before 1970, which the unsigned conversions below
  // need: one microsecond before the epoch becomes 1969-12-31 and 23:59:59.999999.
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss hms{us - day};
  int year = static_cast<int>(ymd.year());
  if (year < 0) {
    out += '-';
    year = -year;
  }
  append_uint(out, static_cast<std::uint64_t>(year), 4);
  out += '-';
  append_uint(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_uint(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  append_uint(out, static_cast<std::uint64_t>(hms.hours().count()), 2);
  out += ':';
  append_uint(out, static_cast<std::uint64_t>(hms.minutes().count()), 2);
  out += ':';
  append_uint(out, static_cast<std::uint64_t>(hms.seconds().count()), 2);
  out += '.';
  // The fraction counts microseconds because us does, hence six digits.
  append_uint(out, static_cast<std::uint64_t>(hms.subseconds().count()), 6);
  out += 'Z';
}

void format_line(std::string& out, const Event& event, std::span<const SpanData* const> spans,
                 std::chrono::system_clock::time_point t, bool ansi) {
  if (ansi) out += kDim;
  append_timestamp(out, t);
  if (ansi) out += kReset;
  out += ' ';
  append_styled(out, level_colour(event.level), level_name(event.level), ansi);
  out += ' ';
  // With two spans this part reads "request{id=7}:retry: ". The closing space belongs to the list,
  // so a line without spans gets no double space.
  if (!spans.empty()) {
    for (const SpanData* span : spans) {
      append_styled(out, kBold, span->name, ansi);
      if (!span->fields.empty()) {
        append_styled(out, kBold, "{", ansi);
        append_fields(out, span->fields, ansi, false);
        append_styled(out, kBold, "}", ansi);
      }
      append_styled(out, kDim, ":", ansi);
    }
    out += ' ';
  }
  if (ansi) out += kDim;
  out += event.target;
  out += ':';
  if (ansi) out += kReset;
  out += ' ';
  out += event.message;
  append_fields(out, event.fields, ansi, true);
  // The line feed is part of the text because the sink receives the line as a finished whole.
  out += '\n';
}

}  // namespace shared_tracing
