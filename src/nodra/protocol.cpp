/*
 * Hashes bytes with OpenSSL's one-shot SHA1 and spells the digest as hexadecimal text.
 */
#include "nodra/protocol.hpp"

#include <openssl/sha.h>

namespace nodra::detail {

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    // High nibble first; byte 0x0A becomes "0a", keeping its leading zero.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace nodra::detail
