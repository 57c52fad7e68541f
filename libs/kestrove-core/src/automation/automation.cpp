// Automation rule fingerprint (see automation.hpp).
#include "automation/automation.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrove_core::automation {

namespace {

namespace json = kestrove_shared::json;

// Parsed objects already hold their members in byte order, so the compact text of a parsed
// value is its canonical form; text that is not JSON is compared as typed, minus blanks.
std::string canonical_form(std::string_view text) {
  if (std::optional<json::Value> value = json::parse(text)) return json::to_compact(*value);
  return std::string(kestrove_shared::text::trim(text));
}

}  // namespace

std::string rule_fingerprint(std::string_view conditions, std::string_view action,
                             std::string_view action_params) {
  std::string canonical = canonical_form(conditions);
  canonical.push_back('\n');
  canonical.append(action);
  canonical.push_back('\n');
  canonical.append(canonical_form(action_params));

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 of an in-memory buffer fails only when libcrypto cannot allocate; an empty
  // fingerprint would silently collide, so that is treated like running out of memory.
  if (EVP_Digest(canonical.data(), canonical.size(), digest.data(), &length, EVP_sha256(),
                 nullptr) != 1) {
    std::abort();
  }

  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(HEX[digest[i] >> 4]);
    hex.push_back(HEX[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace kestrove_core::automation
