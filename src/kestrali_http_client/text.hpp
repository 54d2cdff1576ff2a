// Answer bodies and environment texts as UTF-8: invalid byte sequences become U+FFFD, each
// maximal invalid prefix one replacement character. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kestrali_http_client {

std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrali_http_client
