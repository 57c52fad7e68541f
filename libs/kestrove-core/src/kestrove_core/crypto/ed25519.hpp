// Ed25519 public-key checks and signature verification (RFC 8032).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrove_core::crypto {

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// RFC 8032 point decoding: 32 bytes, y below p, x recoverable, and not x = 0 with the
// sign bit set. Only such a canonical point is trusted, whatever a verifier would
// accept.
bool is_ed25519_public_key(std::span<const std::uint8_t> key);

// Cofactorless verification that rejects S >= L. False for a key OpenSSL cannot load.
bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace kestrove_core::crypto
