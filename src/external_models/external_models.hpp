// Model addresses of outside providers ("openai://model-a", "google://models/model-b"): the
// address is read as an absolute URL, its scheme picks the provider and its host and path name
// the model. Pure functions; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "external_models/provider_info.hpp"

namespace external_models {

// (scheme, model): the scheme lower-cased; the model is the host, followed by the path unless
// that is empty or "/". Port, query and fragment are ignored. None when the text is not an
// absolute URL or has no host.
std::optional<std::pair<std::string, std::string>> parse_uri(std::string_view text);

// The provider whose scheme list holds the address's scheme exactly, and the model.
std::optional<std::pair<Providers, std::string>> try_from_uri(std::string_view text);

std::optional<std::pair<std::shared_ptr<const ProviderInfo>, std::string>> try_info_from_uri(
    std::string_view text);

}  // namespace external_models
