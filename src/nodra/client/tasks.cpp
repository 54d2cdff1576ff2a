/*
 * Prints bytes as unsigned decimals, so 0x01 0xFF gives "[1, 255]" and an empty payload gives
 * "[]".
 */
#include "nodra/client/tasks.hpp"

namespace nodra::client::detail {

std::string payload_debug(std::string_view payload) {
  std::string out = "[";
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(payload[i]));
  }
  out += "]";
  return out;
}

}  // namespace nodra::client::detail
