// An address as it may be shown: in a log line, an error text or a repr.
#pragma once

#include <string>
#include <string_view>

namespace wire {

// The address with any "user:password@" of its authority left out.
inline std::string without_userinfo(std::string_view uri) {
  constexpr auto npos = std::string_view::npos;
  const auto scheme = uri.find("://");
  if (scheme == npos) return std::string(uri);
  const auto start = scheme + 3;
  const auto end = uri.find_first_of("/\\?#", start);
  const auto authority = uri.substr(start, end == npos ? uri.npos : end - start);
  auto at = authority.rfind('@');
  if (at == npos) {
    // "user:pass/word@host": a password with an unencoded "/", "?" or "#" ends the authority
    // early, leaving a port that is no number; it runs to the last "@" instead.
    const auto colon = authority.find(':');
    if (colon == npos || authority.starts_with('[') ||
        authority.find_first_not_of("0123456789", colon + 1) == npos)
      return std::string(uri);
    at = uri.rfind('@');
    if (at == npos || at < start + authority.size()) return std::string(uri);
    at -= start;
  }
  std::string out(uri.substr(0, start));
  out.append(uri.substr(start + at + 1));
  return out;
}

}  // namespace wire
