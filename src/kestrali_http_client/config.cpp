/*
 * Builds the HTTP client settings by laying environment variables over the built-in defaults, then
 * applies them to a ClientBuilder. from_env collects the process variables and hands them to
 * from_vars, which merges two trees of Value, reads the "http_client" branch into an
 * HttpClientConfig and checks its timeouts. Each Value carries the name of its layer, so an error
 * can say where the bad setting came from. apply is a separate later step that can itself fail
 * while building the TLS settings.
 */
#include "kestrali_http_client/config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "kestrali_http_client/http.hpp"
#include "kestrali_http_client/text.hpp"
#include "kestrali_http_client/tls.hpp"
#include "wire/text_format.hpp"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace kestrali_http_client::config {
namespace {

using error::ConfigError;
using error::Error;

// A value of the layered reader: what a variable's text parses to, or a default.
struct Value {
  // Says which member below holds the value. Char shares s with Str, and the other members may
  // hold leftovers from a failed parse attempt, so check kind before reading one.
  enum Kind { Empty, Bool, UInt, Int, Float, Str, Char, List, Dict } kind = Empty;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> dict;
  std::string source;  // the layer that supplied it

  // Defined below, where Value is complete (it holds containers of itself).
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // Returns the first entry with this key, or null. The pointer goes into dict, so adding an entry
  // to the same dict may invalidate it.
  Value* find(std::string_view key);
};

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value* Value::find(std::string_view key) {
  for (auto& [k, v] : dict)
    if (k == key) return &v;
  return nullptr;
}

constexpr std::string_view kDefaultSource = "default configuration";

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// ---- value syntax

bool parse_u64(std::string_view t, std::uint64_t& out) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  // The whole text has to be consumed: "12abc" fails although from_chars reads 12 and stores it in
  // out. A number too large for the type fails too.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc{} && p == t.data() + t.size();
}

bool parse_i64(std::string_view t, std::int64_t& out) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc{} && p == t.data() + t.size();
}

// from_chars would also take words such as "inf" and "nan"; the character filter turns them away,
// so they end up as strings.
bool parse_f64(std::string_view t, double& out) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  // Decimal notation only: digits, one point, an optional exponent.
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
      return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec == std::errc::result_out_of_range) {
    out = (t.front() == '-') ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  return ec == std::errc{} && p == t.data() + t.size();
}

// The order of the tests sets the type: "true" is Bool, "1.5" Float, "5" UInt, "-5" Int and the
// rest Str. "True", "1.2.3" and "1e5" are therefore strings, the last because a float needs a
// point.
Value bare_word(std::string_view word) {
  Value v;
  if (word == "true" || word == "false") {
    v.kind = Value::Bool;
    v.b = word == "true";
  } else if (word.find('.') != std::string_view::npos && parse_f64(word, v.f)) {
    v.kind = Value::Float;
  } else if (parse_u64(word, v.u)) {
    v.kind = Value::UInt;
  } else if (parse_i64(word, v.i)) {
    v.kind = Value::Int;
  } else {
    v.kind = Value::Str;
    v.s = std::string(word);
  }
  return v;
}

// A recursive-descent parser over one shared cursor, pos_. The bracket and quote methods are
// entered on their opening character and, on success, leave pos_ just past the closing one. It
// keeps only a view, so the text has to outlive the parser.
class ValueParser {
 public:
  explicit ValueParser(std::string_view text) : t_(text) {}

  // Leftover text is a failure. "a, b" stops at the comma, fails here, and parse_env_value then
  // keeps the whole text as one string.
  bool parse(Value& out) { return value(out) && (skip_ws(), pos_ == t_.size()); }

 private:
  void skip_ws() {
    while (pos_ < t_.size() &&
           (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
      ++pos_;
  }
  // Skips blanks even when the answer is false, but does not consume c; callers step over it
  // themselves.
  bool at(char c) {
    skip_ws();
    return pos_ < t_.size() && t_[pos_] == c;
  }

  bool value(Value& out) {
    skip_ws();
    if (pos_ >= t_.size()) {
      // Blank text gives an empty Str and not Empty, so a timeout variable set to nothing is a
      // type error, not "no timeout".
      out = bare_word("");
      return true;
    }
    const char c = t_[pos_];
    if (c == '[') return list(out);
    if (c == '{') return dict(out);
    if (c == '"') return quoted(out);
    if (c == '\'') return character(out);
    const std::size_t start = pos_;
    // Spaces are not in the stop set, so "foo bar" is one word; only its outer blanks are trimmed.
    // The brackets and the comma stop a word at the top level too, not just inside a list.
    while (pos_ < t_.size() && std::string_view(",[]{}").find(t_[pos_]) == std::string_view::npos)
      ++pos_;
    out = bare_word(trim(t_.substr(start, pos_ - start)));
    return true;
  }

  bool list(Value& out) {
    ++pos_;
    out = Value{};
    out.kind = Value::List;
    for (;;) {
      // Testing for the end before each element allows both "[]" and a trailing comma: "[1,2,]"
      // has two elements.
      if (at(']')) {
        ++pos_;
        return true;
      }
      Value e;
      if (!value(e)) return false;
      out.list.push_back(std::move(e));
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at(']')) {
        ++pos_;
        return true;
      }
      // Also reached when the text ends before the bracket closes, which is what ends the loop on
      // "[1".
      return false;
    }
  }

  bool dict(Value& out) {
    ++pos_;
    out = Value{};
    out.kind = Value::Dict;
    for (;;) {
      if (at('}')) {
        ++pos_;
        return true;
      }
      const std::size_t start = pos_;
      while (pos_ < t_.size() && t_[pos_] != '=' && t_[pos_] != '}' && t_[pos_] != ',') ++pos_;
      // Each entry needs its "=": "{follow=3}" gives follow as UInt 3, while "{follow}" fails the
      // parse.
      if (pos_ >= t_.size() || t_[pos_] != '=') return false;
      // Keys are taken as written apart from outer blanks: quotes stay part of the key and case is
      // not folded, unlike keys that come from a variable's name.
      std::string key(trim(t_.substr(start, pos_ - start)));
      ++pos_;
      Value e;
      if (!value(e)) return false;
      // Repeated keys are all stored. When merged into another dictionary they are applied in
      // order, so for plain values the last one wins.
      out.dict.emplace_back(std::move(key), std::move(e));
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at('}')) {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // Quoting forces a string: "true" or "30" in double quotes is Str, not Bool or UInt. A missing
  // closing quote fails the parse.
  bool quoted(Value& out) {
    ++pos_;
    std::string s;
    while (pos_ < t_.size()) {
      char c = t_[pos_++];
      if (c == '"') {
        out = Value{};
        out.kind = Value::Str;
        out.s = std::move(s);
        return true;
      }
      if (c == '\\' && pos_ < t_.size()) {
        const char e = t_[pos_++];
        switch (e) {
          case 'n':
            s.push_back('\n');
            break;
          case 't':
            s.push_back('\t');
            break;
          case 'r':
            s.push_back('\r');
            break;
          default:
            // An unlisted escape stands for the character itself, which is how an inner quote or
            // backslash is written.
            s.push_back(e);
            break;
        }
        continue;
      }
      s.push_back(c);
    }
    return false;
  }

  bool character(Value& out) {
    ++pos_;
    // One UTF-8 character, then the closing quote.
    std::size_t len = 1;
    if (pos_ >= t_.size()) return false;
    // The lead byte gives the length of the UTF-8 sequence, so a character from E0 to EF takes
    // three bytes before the quote is expected.
    const auto lead = static_cast<unsigned char>(t_[pos_]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // The length test comes first so that the index stays inside the text. 'ab' fails here and, at
    // the top level, is kept as a plain string with its quotes.
    if (pos_ + len >= t_.size() || t_[pos_ + len] != '\'') return false;
    out = Value{};
    out.kind = Value::Char;
    out.s = std::string(t_.substr(pos_, len));
    pos_ += len + 1;
    return true;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

// Has no failure result: text that does not parse becomes a Str holding it unchanged. The value is
// reset first because the parser may have filled part of it.
Value parse_env_value(std::string_view text) {
  Value v;
  ValueParser p(text);
  if (!p.parse(v)) {
    v = Value{};
    v.kind = Value::Str;
    v.s = std::string(text);
  }
  return v;
}

// Stamps the whole tree, so an error about one list element still names the variable it came from.
void set_source(Value& v, const std::string& source) {
  v.source = source;
  for (auto& e : v.list) set_source(e, source);
  for (auto& [k, e] : v.dict) set_source(e, source);
}

// ---- layers

void merge_into(Value& base, Value over) {
  // Only two dictionaries combine, key by key. Any other pairing replaces base outright, source
  // included, so a list from a variable supplants the default list and is not appended to it.
  if (base.kind == Value::Dict && over.kind == Value::Dict) {
    for (auto& [k, v] : over.dict) {
      if (Value* mine = base.find(k)) {
        merge_into(*mine, std::move(v));
      } else {
        base.dict.emplace_back(k, std::move(v));
      }
    }
    return;
  }
  base = std::move(over);
}

Value dict_value() {
  Value v;
  v.kind = Value::Dict;
  v.source = std::string(kDefaultSource);
  return v;
}

// Turns a default HttpClientConfig into the bottom layer, so the default values are written down
// only once, in that type. It relies on the two timeouts, the two switches and the user agent
// being set there and on redirect holding follow; std::get throws otherwise.
Value defaults_layer() {
  const HttpClientConfig d;
  auto num = [](float f) {
    Value v;
    v.kind = Value::Float;
    v.f = f;
    return v;
  };
  auto boolean = [](bool b) {
    Value v;
    v.kind = Value::Bool;
    v.b = b;
    return v;
  };
  Value http = dict_value();
  http.dict.emplace_back("connect_timeout_secs", num(*d.connect_timeout_secs));
  http.dict.emplace_back("timeout_secs", num(*d.timeout_secs));
  http.dict.emplace_back("accept_invalid_hostnames", boolean(*d.accept_invalid_hostnames));
  http.dict.emplace_back("accept_invalid_certs", boolean(*d.accept_invalid_certs));
  Value roots;
  roots.kind = Value::List;
  http.dict.emplace_back("additional_root_certs", roots);
  Value ua;
  ua.kind = Value::Str;
  ua.s = *d.user_agent;
  http.dict.emplace_back("user_agent", ua);
  Value follow;
  follow.kind = Value::UInt;
  follow.u = std::get<RedirectPolicy::follow>(d.redirect.value).count;
  Value redirect = dict_value();
  redirect.dict.emplace_back("follow", follow);
  http.dict.emplace_back("redirect", redirect);
  Value root = dict_value();
  root.dict.emplace_back("http_client", http);
  set_source(root, std::string(kDefaultSource));
  return root;
}

// Only name is folded to upper case, and only its ASCII letters, so prefix has to be given in
// upper case.
bool iequals_prefix(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = name[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Maps variable names to a tree. KESTRALI_HTTP_CLIENT__TIMEOUT_SECS=5 becomes http_client, then
// timeout_secs, with UInt 5. A double underscore separates levels; a single one stays part of the
// name.
Value env_layer(const std::vector<std::pair<std::string, std::string>>& vars) {
  Value root = dict_value();
  for (const auto& [name, text] : vars) {
    if (!iequals_prefix(name, "KESTRALI_")) continue;
    // 9 is the length of "KESTRALI_" and has to change with it.
    const std::string_view rest = trim(std::string_view(name).substr(9));
    std::vector<std::string> path;
    bool empty_level = false;
    std::size_t start = 0;
    for (;;) {
      const std::size_t sep = rest.find("__", start);
      std::string level(
          rest.substr(start, sep == std::string_view::npos ? rest.npos : sep - start));
      // Names with an empty level are skipped as a whole, for example "KESTRALI_" alone or one
      // that ends in a double underscore.
      if (level.empty()) empty_level = true;
      std::transform(level.begin(), level.end(), level.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      });
      path.push_back(std::move(level));
      if (sep == std::string_view::npos) break;
      start = sep + 2;
    }
    if (empty_level) continue;
    Value v = parse_env_value(text);
    set_source(v, fmt::format("`{}` environment variable", name));
    Value* node = &root;
    // Walks or creates every level but the last. A non-dictionary in the way is replaced, so with
    // A=1 followed by A__B=2 only the second survives.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Value* next = node->find(path[i]);
      if (!next) {
        node->dict.emplace_back(path[i], dict_value());
        // The pointer stays usable because the next insertion goes into this child's dict and not
        // into the vector that holds it.
        next = &node->dict.back().second;
      } else if (next->kind != Value::Dict) {
        *next = dict_value();
      }
      node = next;
    }
    // Variables are applied in the order given: two dictionaries for the same path combine,
    // otherwise the later value wins.
    if (Value* leaf = node->find(path.back())) {
      merge_into(*leaf, std::move(v));
    } else {
      node->dict.emplace_back(path.back(), std::move(v));
    }
  }
  return root;
}

// ---- record reader

std::string found(const Value& v) {
  switch (v.kind) {
    case Value::Empty:
      return "empty";
    case Value::Bool:
      return fmt::format("boolean `{}`", v.b ? "true" : "false");
    case Value::UInt:
      return fmt::format("unsigned int `{}`", v.u);
    case Value::Int:
      return fmt::format("signed int `{}`", v.i);
    case Value::Float: {
      std::string t;
      wire::append_debug_f64(t, v.f);
      return fmt::format("float `{}`", t);
    }
    case Value::Str: {
      std::string t;
      wire::append_debug_string(t, v.s);
      return fmt::format("string {}", t);
    }
    case Value::Char:
      return fmt::format("char '{}'", v.s);
    case Value::List:
      return "sequence";
    case Value::Dict:
      return "map";
  }
  return "value";
}

using ReadResult = std::optional<ConfigError>;

ConfigError invalid_type(const Value& v, std::string_view expected, const std::string& path) {
  // Takes the source from the offending value itself, so a nested fault is reported against its
  // own layer and not its parent's.
  return {fmt::format("invalid type: found {}, expected {}", found(v), expected), path, v.source};
}

std::string join(const std::string& a, std::string_view b) {
  return a.empty() ? std::string(b) : a + "." + std::string(b);
}

// Integers are accepted too, so "5" reads as 5.0. Negative numbers pass here and are turned down
// later by check_timeout, which reports them as a range error and not a type error.
ReadResult read_timeout(const Value& v, std::optional<float>& out, const std::string& path) {
  switch (v.kind) {
    case Value::Empty:
      out.reset();
      return {};
    case Value::UInt:
      out = static_cast<float>(v.u);
      return {};
    case Value::Int:
      out = static_cast<float>(v.i);
      return {};
    case Value::Float:
      out = static_cast<float>(v.f);
      return {};
    default:
      return invalid_type(v, "f32", path);
  }
}

ReadResult read_switch(const Value& v, std::optional<bool>& out, const std::string& path) {
  if (v.kind == Value::Empty) {
    out.reset();
    return {};
  }
  // There is no conversion from numbers or strings: "1" parses as UInt and is refused, as is
  // "True".
  if (v.kind != Value::Bool) return invalid_type(v, "a boolean", path);
  out = v.b;
  return {};
}

ReadResult read_roots(const Value& v, std::vector<std::string>& out, const std::string& path) {
  // A single path still needs brackets: "[/a.pem]" is read, a bare "/a.pem" is a type error.
  if (v.kind != Value::List) return invalid_type(v, "a sequence", path);
  out.clear();
  for (std::size_t i = 0; i < v.list.size(); ++i) {
    const Value& e = v.list[i];
    // An error adds the index to the path, as in "http_client.additional_root_certs.0".
    if (e.kind != Value::Str && e.kind != Value::Char)
      return invalid_type(e, "path string", join(path, std::to_string(i)));
    out.push_back(e.s);
  }
  return {};
}

ReadResult read_user_agent(const Value& v, std::optional<std::string>& out,
                           const std::string& path) {
  if (v.kind == Value::Empty) {
    out.reset();
    return {};
  }
  if (v.kind != Value::Str && v.kind != Value::Char) return invalid_type(v, "a string", path);
  out = v.s;
  return {};
}

// Accepts either the bare word "none" or a dictionary such as "{follow=3}". A bare "follow" is an
// error because it carries no count.
ReadResult read_redirect(const Value& v, RedirectPolicy& out, const std::string& path) {
  auto variant = [&](std::string_view name, const Value* payload) -> ReadResult {
    if (name == "none") {
      out.value = RedirectPolicy::none{};
      return {};
    }
    if (name == "follow") {
      if (!payload)
        return ConfigError{"invalid type: found unit variant, expected newtype variant", path,
                           v.source};
      const std::string inner = join(path, "follow");
      // Signed integers get their own message because -1 has the right type but a wrong value;
      // floats and strings are reported as a wrong type.
      if (payload->kind != Value::UInt) {
        if (payload->kind == Value::Int)
          return ConfigError{fmt::format("invalid value: found {}, expected u64", found(*payload)),
                             inner, payload->source};
        return invalid_type(*payload, "u64", inner);
      }
      out.value = RedirectPolicy::follow{payload->u};
      return {};
    }
    return ConfigError{fmt::format("unknown variant `{}`, expected `follow` or `none`", name), path,
                       v.source};
  };
  if (v.kind == Value::Str || v.kind == Value::Char) return variant(v.s, nullptr);
  if (v.kind == Value::Dict && !v.dict.empty()) {
    // Takes the smallest key in byte order and ignores the rest, so the result does not depend on
    // insertion order. Since "follow" sorts before "none", "{none=1}" merged over the default
    // dictionary still reads as follow; the plain word "none" replaces that dictionary and does
    // turn redirects off.
    const auto* first = &v.dict.front();
    for (const auto& e : v.dict)
      if (e.first < first->first) first = &e;
    return variant(first->first, &first->second);
  }
  return invalid_type(v, "enum RedirectPolicy", path);
}

ReadResult read_http_client(const Value& v, HttpClientConfig& out, const std::string& path) {
  // A dictionary takes the "missing key" values; a list the defaults for its tail.
  out = HttpClientConfig{};
  if (v.kind == Value::Dict) {
    // These four become empty when their key is absent, while the root certificates, user agent
    // and redirect keep the defaults assigned above.
    out.connect_timeout_secs.reset();
    out.timeout_secs.reset();
    out.accept_invalid_hostnames.reset();
    out.accept_invalid_certs.reset();
    for (const auto& [key, value] : v.dict) {
      const std::string p = join(path, key);
      // Stays empty for a key that matches no branch, so unknown settings are ignored without an
      // error.
      ReadResult r;
      if (key == "connect_timeout_secs") {
        r = read_timeout(value, out.connect_timeout_secs, p);
      } else if (key == "timeout_secs") {
        r = read_timeout(value, out.timeout_secs, p);
      } else if (key == "accept_invalid_hostnames") {
        r = read_switch(value, out.accept_invalid_hostnames, p);
      } else if (key == "accept_invalid_certs") {
        r = read_switch(value, out.accept_invalid_certs, p);
      } else if (key == "additional_root_certs") {
        r = read_roots(value, out.additional_root_certs, p);
      } else if (key == "user_agent") {
        r = read_user_agent(value, out.user_agent, p);
      } else if (key == "redirect") {
        r = read_redirect(value, out.redirect, p);
      }
      // Reading stops at the first bad entry, unlike the timeout checks in from_vars, which gather
      // their errors.
      if (r) return r;
    }
    return {};
  }
  if (v.kind == Value::List) {
    const std::size_t n = v.list.size();
    // The first four positions are required and the last three optional. "[5,30,false,false]" sets
    // both timeouts and both switches and leaves the rest at their defaults. Positions follow the
    // order of the reads below.
    if (n < 4 || n > 7)
      return ConfigError{
          fmt::format("invalid length {}, expected struct HttpClientConfig with 7 elements", n),
          path, v.source};
    auto at = [&](std::size_t i) { return join(path, std::to_string(i)); };
    if (auto r = read_timeout(v.list[0], out.connect_timeout_secs, at(0))) return r;
    if (auto r = read_timeout(v.list[1], out.timeout_secs, at(1))) return r;
    if (auto r = read_switch(v.list[2], out.accept_invalid_hostnames, at(2))) return r;
    if (auto r = read_switch(v.list[3], out.accept_invalid_certs, at(3))) return r;
    if (n > 4)
      if (auto r = read_roots(v.list[4], out.additional_root_certs, at(4))) return r;
    if (n > 5)
      if (auto r = read_user_agent(v.list[5], out.user_agent, at(5))) return r;
    if (n > 6)
      if (auto r = read_redirect(v.list[6], out.redirect, at(6))) return r;
    return {};
  }
  return invalid_type(v, "struct HttpClientConfig", path);
}

void check_timeout(std::string_view key, const std::optional<float>& t,
                   std::vector<error::FieldValidationError>& errors) {
  // No timeout is a valid choice and passes unchecked.
  if (!t) return;
  // Written as a negated comparison so that NaN is caught along with zero and negative numbers;
  // "*t <= 0" would let it through.
  if (!(*t > 0.0f)) {
    errors.push_back({std::string(key), "range", 0.0, *t});
  } else if (!seconds_to_duration(*t)) {
    // Passes the range check but names no representable duration (infinite or >= 2^64 s).
    errors.push_back({std::string(key), "duration", 0.0, *t});
  }
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so a value may contain more of them. Entries without one are
    // skipped.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(utf8_lossy(entry.substr(0, eq)), utf8_lossy(entry.substr(eq + 1)));
  }
  return vars;
}

}  // namespace

std::optional<std::string> default_user_agent() {
  return std::string("kestrali/http-client");
}

// Splits float seconds into whole seconds and nanoseconds: 1.5 gives 1 and 500000000. The float's
// own rounding shows up, so 1.1 gives 1 and 100000024. Negative, non-finite and too large inputs
// give an empty result.
std::optional<SecondsDuration> seconds_to_duration(float seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0f) return std::nullopt;
  const long double v = seconds;
  // The literal is 2^64, the first value that does not fit in secs; converting it to uint64_t
  // would be undefined.
  if (v >= 18446744073709551616.0L) return std::nullopt;
  const long double whole = std::floor(v);
  const long double nanos = std::nearbyint((v - whole) * 1e9L);  // ties to even
  SecondsDuration d{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
  // Carries a full second over so that nanos stays below one billion; the inner test keeps secs
  // from wrapping to zero.
  if (d.nanos >= 1'000'000'000u) {
    if (d.secs == UINT64_MAX) return std::nullopt;
    d.secs += 1;
    d.nanos -= 1'000'000'000u;
  }
  return d;
}

wire::Result<HttpClientConfig, Error> HttpClientConfig::from_vars(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  Value merged = defaults_layer();
  // Merging the environment second is what lets a variable override a default.
  merge_into(merged, env_layer(vars));
  const Value* http = merged.find("http_client");
  if (!http) {
    return wire::unexpected(
        Error{Error::Config{ConfigError{"missing field `http_client`", "", merged.source}}});
  }
  HttpClientConfig config;
  // Types are read before ranges are checked, so a type error hides any range error. Both timeouts
  // are then checked, and their errors are returned together.
  if (auto failure = read_http_client(*http, config, "http_client")) {
    return wire::unexpected(Error{Error::Config{std::move(*failure)}});
  }
  error::ValidationErrors errors;
  check_timeout("connect_timeout_secs", config.connect_timeout_secs, errors.http_client);
  check_timeout("timeout_secs", config.timeout_secs, errors.http_client);
  if (!errors.http_client.empty()) return wire::unexpected(Error{Error::Validation{errors}});
  return config;
}

wire::Result<HttpClientConfig, Error> HttpClientConfig::from_env() {
  return from_vars(process_environment());
}

// Works on its own copy of the builder and returns it. The TLS step comes first, so a failure
// there ends the call before any setting is written.
wire::Result<ClientBuilder, Error> HttpClientConfig::apply(ClientBuilder builder) const {
  auto tls_config = tls::build_tls_config(*this);
  if (!tls_config) return wire::unexpected(std::move(tls_config).error());
  builder.tls = std::move(*tls_config);
  // An unset option leaves the builder's own value alone. Timeouts from from_vars are known to
  // convert, because check_timeout has already turned away those that do not; a config filled in
  // by hand has had no such check.
  if (connect_timeout_secs) builder.connect_timeout = seconds_to_duration(*connect_timeout_secs);
  if (timeout_secs) builder.timeout = seconds_to_duration(*timeout_secs);
  if (user_agent) builder.user_agent = *user_agent;
  if (const auto* f = std::get_if<RedirectPolicy::follow>(&redirect.value)) {
    builder.follow_redirects = true;
    builder.max_redirects = f->count;
  } else {
    // max_redirects is left as it was, so follow_redirects has to be consulted first.
    builder.follow_redirects = false;
  }
  return builder;
}

}  // namespace kestrali_http_client::config
