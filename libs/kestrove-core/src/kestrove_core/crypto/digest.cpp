/*
 * Computes SHA-256 in one OpenSSL call and spells the digest as hex; the text overload forwards
 * its bytes unchanged, so both overloads agree on equal bytes.
 */
#include "kestrove_core/crypto/digest.hpp"

#include <openssl/evp.h>

namespace kestrove_core::crypto {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits go first, so byte 0x3A becomes "3a".
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace kestrove_core::crypto
