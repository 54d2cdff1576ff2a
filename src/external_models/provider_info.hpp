// The outside model providers a model address can name, and the fixed description of each:
// name, address schemes, default endpoint and the environment variables for key and endpoint.
// Everything here is constant data; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/url/url.hpp>

namespace external_models {

enum class Providers : std::uint8_t { Anthropic, OpenAI, LegacyOpenAI, Google };

class ProviderInfo {
 public:
  virtual ~ProviderInfo() = default;
  virtual std::string_view provider_name() const = 0;
  virtual std::span<const std::string_view> schemes() const = 0;
  // The default endpoint (HTTPS).
  virtual boost::urls::url url() const = 0;
  virtual std::string_view env_api_key() const = 0;
  virtual std::string_view env_url() const = 0;
};

// A provider tag seen through the `ProviderInfo` interface.
class ProviderDescription final : public ProviderInfo {
 public:
  explicit ProviderDescription(Providers provider) : provider_(provider) {}
  Providers provider() const { return provider_; }

  std::string_view provider_name() const override;
  std::span<const std::string_view> schemes() const override;
  boost::urls::url url() const override;
  std::string_view env_api_key() const override;
  std::string_view env_url() const override;

 private:
  Providers provider_;
};

// Every provider, in declaration order.
inline constexpr Providers kAllProviders[] = {Providers::Anthropic, Providers::OpenAI,
                                              Providers::LegacyOpenAI, Providers::Google};

}  // namespace external_models
