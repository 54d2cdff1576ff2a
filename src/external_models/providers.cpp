/*
 * Answers the ProviderDescription accessors from one static table with a row per provider tag. An
 * accessor hands its tag to entry, which picks the row, and returns one field of it; url alone
 * does more, parsing the stored text into a new object on each call.
 */
#include <boost/url/parse.hpp>

#include "external_models/provider_info.hpp"

namespace external_models {
namespace {

// Holds views only: they point at string literals and the arrays below, which last as long as the
// process, so callers may keep what the accessors return.
struct Entry {
  std::string_view name;
  std::span<const std::string_view> schemes;
  std::string_view url;
  std::string_view env_api_key;
  std::string_view env_url;
};

constexpr std::string_view kAnthropicSchemes[] = {"anthropic"};
constexpr std::string_view kOpenAISchemes[] = {"openai", "oai"};
constexpr std::string_view kLegacyOpenAISchemes[] = {"legacy-openai", "legacy-oai"};
constexpr std::string_view kGoogleSchemes[] = {"google"};

// The tag's number is the row index, so rows follow the enumerators: LegacyOpenAI is 2 and reads
// the third row. A new provider needs its row at the same position.
const Entry& entry(Providers p) {
  static const Entry kEntries[] = {
      {"anthropic", kAnthropicSchemes, "https://api.anthropic.com/v1/messages", "ANTHROPIC_API_KEY",
       "ANTHROPIC_PROVIDER_URL"},
      {"openai", kOpenAISchemes, "https://api.openai.com/v1/responses", "OPENAI_API_KEY",
       "OPENAI_PROVIDER_URL"},
      {"legacy-openai", kLegacyOpenAISchemes, "https://api.openai.com/v1/chat/completions",
       "OPENAI_API_KEY", "OPENAI_PROVIDER_URL"},
      {"google", kGoogleSchemes, "https://generativelanguage.googleapis.com/v1beta/",
       "GOOGLE_API_KEY", "GOOGLE_PROVIDER_URL"},
  };
  return kEntries[static_cast<std::size_t>(p)];
}

}  // namespace

std::string_view ProviderDescription::provider_name() const {
  return entry(provider_).name;
}

std::span<const std::string_view> ProviderDescription::schemes() const {
  return entry(provider_).schemes;
}

boost::urls::url ProviderDescription::url() const {
  // The endpoints are fixed literals, checked by the tests; value() cannot throw for them.
  return boost::urls::url(boost::urls::parse_absolute_uri(entry(provider_).url).value());
}

std::string_view ProviderDescription::env_api_key() const {
  return entry(provider_).env_api_key;
}

std::string_view ProviderDescription::env_url() const {
  return entry(provider_).env_url;
}

}  // namespace external_models
