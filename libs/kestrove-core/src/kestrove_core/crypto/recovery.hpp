// Unwrapping the export's data key with the user's secret. A recovery code is
// normalised, stretched with PBKDF2 under a fixed salt and opens a bare ChaCha20-Poly1305
// envelope; a passphrase is stretched under its record's salt and opens an AES-256-GCM
// blob. Wrapping keys and data keys only ever live in self-wiping buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kestrove_core/crypto/recovery_error.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::crypto {

// Crockford base32: no I, L, O or U.
inline constexpr std::string_view RECOVERY_CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t RECOVERY_CODE_LENGTH = 24;
// The same for every export, so a recovery code alone is enough to unlock.
inline constexpr std::string_view RECOVERY_CODE_SALT = "palomtex-wundgard-v1";
inline constexpr unsigned PBKDF2_ITERATIONS = 310000;
inline constexpr std::size_t WRAPPING_KEY_BYTES = 32;
inline constexpr std::size_t DATA_KEY_BYTES = 32;
// Passphrase wrap: 12-byte nonce, 32-byte ciphertext, 16-byte tag.
inline constexpr std::size_t PASSPHRASE_WRAP_BYTES = 60;
inline constexpr std::size_t PASSPHRASE_WRAP_MIN_BYTES = 28;

// Drops White_Space and "-", applies full upper-case mapping, folds I and L to 1 and
// O to 0, and requires exactly 24 alphabet characters. Otherwise InvalidRecoveryCode.
std::expected<kestrove_shared::SecretBuffer, RecoveryError> normalize_recovery_code(
    std::string_view typed);

// PBKDF2-HMAC-SHA256, 310000 iterations, 32 bytes. Fails (UnlockFailed) only if
// OpenSSL does.
std::expected<kestrove_shared::SecretBuffer, RecoveryError> derive_wrapping_key(
    std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt);

// The 32-byte data key, or InvalidRecoveryCode / UnlockFailed.
std::expected<kestrove_shared::SecretBuffer, RecoveryError> unwrap_recovery_v1(
    std::span<const std::uint8_t> blob, std::string_view recovery_code);

// The 32-byte data key, or InvalidWrap (blob under 28 bytes, empty salt; no derivation
// is made) / UnlockFailed. The passphrase bytes are used as given.
std::expected<kestrove_shared::SecretBuffer, RecoveryError> unwrap_passphrase_v1(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> passphrase);

// The two unwraps in their halves, so the slow one (the derivation, which needs no blob)
// can run while the blobs are still being read. Each pair gives exactly what the one call
// above gives: the derivation's errors are the unwrap's own, and the open makes the
// unwrap's checks of the blob in the same order.
std::expected<kestrove_shared::SecretBuffer, RecoveryError> derive_recovery_wrapping_key(
    std::string_view recovery_code);
std::expected<kestrove_shared::SecretBuffer, RecoveryError> open_recovery_v1(
    std::span<const std::uint8_t> blob, const kestrove_shared::SecretBuffer& wrapping_key);
// Only for a non-empty salt: with an empty one the unwrap derives nothing.
std::expected<kestrove_shared::SecretBuffer, RecoveryError> open_passphrase_v1(
    std::span<const std::uint8_t> blob, const kestrove_shared::SecretBuffer& wrapping_key);

}  // namespace kestrove_core::crypto
