// The one AEAD open the project uses, for both ciphers the archive format carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrove_core::crypto {

enum class AeadCipher { ChaCha20Poly1305, Aes256Gcm };

inline constexpr std::size_t AEAD_KEY_BYTES = 32;
inline constexpr std::size_t AEAD_NONCE_BYTES = 12;
inline constexpr std::size_t AEAD_TAG_BYTES = 16;

// Decrypts `sealed` (ciphertext then a 16-byte tag) under `aad` into `plaintext`, which
// must be exactly the ciphertext's size. Returns false when the key, nonce or sizes are
// wrong or the tag does not match; `plaintext` is then wiped, so a caller that drops it
// on false never holds unauthenticated bytes.
[[nodiscard]] bool aead_open(AeadCipher cipher, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> sealed,
                             std::span<const std::uint8_t> aad, std::span<std::uint8_t> plaintext);

// Decrypts `text` where it lies, checked against `tag` under `aad`. Returns false when
// the key, nonce or tag size is wrong or the tag does not match; `text` then holds the
// ciphertext again (the keystream is applied once more), so the same bytes can be tried
// another way, or is wiped if even that fails.
[[nodiscard]] bool aead_open_in_place(AeadCipher cipher, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> nonce,
                                      std::span<std::uint8_t> text,
                                      std::span<const std::uint8_t> tag,
                                      std::span<const std::uint8_t> aad);

}  // namespace kestrove_core::crypto
