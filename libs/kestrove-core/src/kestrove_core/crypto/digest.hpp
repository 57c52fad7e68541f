// SHA-256 as the lower-case hex text the manifests and the rule table store.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrove_core::crypto {

// 64 lower-case hex digits, or an empty string if libcrypto fails (it can only fail to
// allocate); an empty string matches no stored digest.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

}  // namespace kestrove_core::crypto
