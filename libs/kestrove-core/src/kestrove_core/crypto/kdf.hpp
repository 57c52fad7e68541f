// Purpose keys: every record key is derived from the export's data key with
// HKDF-SHA256 (no salt) and a short purpose label, so the data key itself never
// encrypts a record.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::crypto {

// The one purpose in use: the key that opens every changeset, dataset and checkpoint.
inline constexpr std::string_view SYNC_PURPOSE = "sync";
inline constexpr std::size_t PURPOSE_KEY_BYTES = 32;

class KdfError {
 public:
  std::string message() const { return "HKDF expand failed"; }
};

// HKDF-SHA256 with an absent salt, `label` as the info, 32 bytes of output.
std::expected<kestrove_shared::SecretBuffer, KdfError> derive_purpose_key(
    std::span<const std::uint8_t> data_key, std::string_view label);

}  // namespace kestrove_core::crypto
