// The proxy a request goes through, read from the environment as Python's urllib reads it
// (getproxies_environment, proxy_bypass_environment): "<scheme>_proxy" in any case, the
// lower-case name winning (an empty lower-case value removes the setting), no_proxy / NO_PROXY
// naming hosts and domains that go direct ("*": every one). An http:// proxy is asked to CONNECT
// for an https target and given absolute-form requests for an http one; an https:// proxy is
// reached over TLS first, verified as any server. "user:password@" becomes Proxy-Authorization
// (basic) and is never shown. Read anew for each request; any thread.
#pragma once

#include <optional>
#include <string>

#include "kestrali_http_client/engine.hpp"
#include "wire/result.hpp"

namespace kestrali_http_client::engine {

struct Proxy {
  Origin origin;              // http or https
  std::string authorization;  // "Basic ..." or empty
  std::string setting;        // the variable that named it, for error texts (never its value)
  std::string key() const {
    return origin.scheme + "://" + origin.host_port() + "#" + authorization;
  }
};

// The proxy for requests to `target`, none to go direct; the error text (naming the variable,
// never its value) when the setting cannot be used.
wire::Result<std::optional<Proxy>, std::string> proxy_for(const Origin& target);

}  // namespace kestrali_http_client::engine
