/*
 * Turns what a caller says about a model into a ModelBuilder, and a finished builder into the
 * Spawn command for the worker. new_builder passes the path through resolve_model_path, which
 * tries parse_absolute and falls back to treating the text as a registry name. The remaining
 * settings are put on the builder afterwards, and spawn_command reads it without changing it.
 * provider_key and spawn_command do not call each other, so the caller carries the key from one to
 * the other. Nothing here keeps state between calls.
 */
#include "corvane_core/model_builder.hpp"

#include "wire/codec.hpp"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "external_models/external_models.hpp"
#include "external_models/utils.hpp"

namespace corvane_core {

namespace {

// Letters, digits, "+", "-" and "." after a leading letter. A name such as "org/name:tag" fails at
// the slash and so stays a bare name despite its colon.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// For these schemes the parser takes a backslash as a slash and lower-cases the host, and all but
// "file" must name a host.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Gives -1 for anything but a hex digit, so a result must be tested before it is used in
// arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a blank, %XX a byte, bad escapes stay.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. An escape cut short by the end of the text, such as
      // "%2", fails the length test above and is copied as it stands.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The last of several equal names wins, empty parts are skipped, and a name without "=" gets an
// empty value: "a=1&&a=2&b" gives a = "2" and b = "".
std::map<std::string, std::string> form_pairs(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Decoding comes after the split, so an escaped "&" or "=" (%26, %3D) stays part of its name
    // or value.
    std::string name = form_decode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(part.substr(eq + 1));
    pairs[std::move(name)] = std::move(value);
  }
  return pairs;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;
  // A view into the text given to parse_absolute, which must outlive it.
  std::optional<std::string_view> query;
};

// The parts of an absolute URL the builder keeps; nothing when the text is no absolute URL.
std::optional<ParsedUrl> parse_absolute(std::string_view text) {
  // Leading and trailing C0 controls and blanks are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !is_scheme(text.substr(0, colon))) return std::nullopt;
  ParsedUrl u;
  for (char c : text.substr(0, colon))
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first, so a "?" behind the "#" does not start a query.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const bool special = is_special(u.scheme);
  if (rest.starts_with("//") ||
      (special && (rest.starts_with("\\\\") || rest.starts_with("/\\")))) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of(special ? "/\\" : "/"));
    // User info ends at the last "@", so an "@" inside a password does not end up in the host.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    // The colons of a bracketed IPv6 address are not port separators, so the host runs to the
    // closing bracket, which is kept.
    if (host.starts_with("[")) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = host.substr(0, close + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (special && host.empty() && u.scheme != "file") return std::nullopt;
    for (char c : host) {
      if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || (c == '%' && special))
        return std::nullopt;
      // Other schemes keep the case of their host.
      u.host += special ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
    }
  } else if (special && u.scheme != "file") {
    // "http:host" still names a host for the special schemes.
    std::string_view host = rest;
    while (host.starts_with("/") || host.starts_with("\\")) host.remove_prefix(1);
    host = host.substr(0, host.find_first_of("/\\"));
    host = host.substr(0, host.find(':'));
    if (host.empty()) return std::nullopt;
    for (char c : host) u.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return u;
}

}  // namespace

ResolvedPath resolve_model_path(std::string_view path) {
  // This test has to come before the URL parser: "_" is not allowed in a scheme, so the parser
  // would refuse a registry path and the prefix would be added a second time.
  constexpr std::string_view kRegistry = "model_registry";
  if (path.size() >= kRegistry.size() && path.starts_with(kRegistry)) {
    return {std::string(path), std::nullopt, std::nullopt};
  }
  auto url = parse_absolute(path);
  if (!url) return {fmt::format("model_registry://{}", path), std::nullopt, std::nullopt};
  ResolvedPath r{fmt::format("{}://{}", url->scheme, url->host), std::nullopt, std::nullopt};
  if (url->query) {
    auto pairs = form_pairs(*url->query);
    if (auto it = pairs.find("api_key"); it != pairs.end()) r.api_key = it->second;
    if (auto it = pairs.find("endpoint"); it != pairs.end()) r.endpoint = it->second;
  }
  return r;
}

// Fields not set here stay at their defaults, and spawn_command picks the fallback for those left
// empty.
ModelBuilder new_builder(std::shared_ptr<ClientAndRT> client, std::string_view path,
                         std::uint32_t kv_cache_len, std::uint32_t tokens_to_generate) {
  auto resolved = resolve_model_path(path);
  ModelBuilder b;
  b.client = std::move(client);
  b.path = std::move(resolved.path);
  b.inf_info.kv_cache_len = kv_cache_len;
  auto& p = b.inf_info.create_params;
  p.max_num_tokens = tokens_to_generate;
  p.min_num_tokens = 0;
  p.temperature = 1.0f;
  p.top_p = 1.0f;
  p.max_ttft_ms = kBuilderMaxTtftMs;
  p.recursion_depth = 0;
  b.api_key = std::move(resolved.api_key);
  b.external_model_endpoint = std::move(resolved.endpoint);
  return b;
}

std::optional<std::string> draft_steps_error(std::uint32_t n) {
  if (n == 0) return fmt::format("num_draft_steps must be at least 1 (got {})", n);
  // Widened to 64 bits, since 4294967295 + 1 would wrap to 0 in 32 bits and pass. 127 + 1 = 128 is
  // accepted, 128 + 1 = 129 is refused.
  if (std::uint64_t{n} + 1 > kMaxConcurrentInferenceCommands) {
    const auto limit = kMaxConcurrentInferenceCommands;
    return fmt::format(
        "num_draft_steps ({}) must be less than MAX_CONCURRENT_INFERENCE_COMMANDS ({}). Each "
        "speculative decoding request creates (num_draft_steps + 1) sequences during "
        "verification. With num_draft_steps={}, a single request would require {} sequences, "
        "exceeding the limit of {}.",
        n, limit, n, std::uint64_t{n} + 1, limit);
  }
  return std::nullopt;
}

void set_extra_params(ModelBuilder& b, boost::json::object kwargs) {
  if (kwargs.empty()) return;
  // Boost.JSON's erase moves the last member into the freed place, the order the worker
  // has always been sent.
  if (auto it = kwargs.find("external_model_endpoint"); it != kwargs.end()) {
    // A value that is not a string leaves the earlier endpoint in place, but the member is still
    // removed and does not reach the extra parameters.
    if (it->value().is_string()) b.external_model_endpoint = std::string(it->value().as_string());
    kwargs.erase(it);
  }
  // The project's own writer: the worker reads its float forms ("1.0", "1e+300").
  b.extra_params = wire::to_json(wire::Json(std::move(kwargs)));
}

std::optional<std::string> provider_key(const ModelBuilder& b) {
  auto info = external_models::try_info_from_uri(b.path);
  if (!info) return std::nullopt;
  std::optional<std::string_view> given;
  // Only a view of the builder's string, so the builder must stay unchanged until or_env returns.
  if (b.api_key) given = *b.api_key;
  return external_models::utils::or_env(given, info->first->env_api_key());
}

Spawn spawn_command(const ModelBuilder& b, const std::string& name,
                    std::optional<std::uint32_t> train_max_batch_size,
                    std::optional<std::string> key) {
  // The presence of a batch size decides, not its value: 0 still means training.
  const bool training = train_max_batch_size.has_value();
  std::optional<ostrelin_shared::requests::SpeculativeDecodingConfig> spec_dec;
  // A draft model without a step count, or the reverse, sends no speculative decoding.
  if (b.draft_model_path && b.num_draft_steps) {
    spec_dec.emplace();
    spec_dec->draft_model_path = b.draft_model_path;
    spec_dec->num_draft_steps = *b.num_draft_steps;
  }
  // An explicit length wins, then the training batch size: with no length set, a batch size of
  // 4096 gives 4096 and an inference spawn gives 0.
  const std::uint32_t max_seqlen =
      b.max_seqlen.value_or(training ? *train_max_batch_size : std::uint32_t{0});
  const std::uint32_t num_adapters = b.adapter_mode.value_or(false) ? 4 : 0;
  // A training spawn sends neither extra parameters nor provider key, even if they are set, while
  // the endpoint goes out with both kinds.
  Spawn s = Spawn::new_without_ranks(
      name, std::nullopt, b.path, 1, 1, 0, std::string(), true, b.inf_info.kv_cache_len, max_seqlen,
      num_adapters, std::nullopt, training ? train_max_batch_size : std::optional<std::uint32_t>{},
      training, training ? std::nullopt : b.extra_params, training ? std::nullopt : std::move(key),
      std::move(spec_dec), b.external_model_endpoint);
  s.tp = b.tp;
  // Passed on as the optional it is, so unset and false stay distinct here although both give 0
  // adapters above.
  s.spawn_lora = b.adapter_mode;
  s.override_with_scalar_head = b.override_with_scalar_head;
  return s;
}

}  // namespace corvane_core
