// An address as it may be shown: in a log line, an error text or a repr.
#pragma once

#include <string>
#include <string_view>

namespace wire {

// The address with any "user:password@" of its authority left out.
inline std::string without_userinfo(std::string_view uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  const auto start = scheme + 3;
  const auto end = uri.find_first_of("/?#", start);
  const auto authority = uri.substr(start, end == std::string_view::npos ? uri.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start));
  out.append(uri.substr(start + at + 1));
  return out;
}

}  // namespace wire
