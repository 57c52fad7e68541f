// The record envelope: a ChaCha20-Poly1305 ciphertext in one of two layouts.
// Versioned: 0x01, 12-byte nonce, ciphertext, 16-byte tag, bound to the record's
// associated data. Bare: nonce, ciphertext, tag, no associated data (recovery-code
// wraps, and accepted for records as a fallback). Nothing is released before its tag
// has been checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kestrove_shared/util/json.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::crypto::envelope {

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::uint8_t VERSIONED_FORMAT = 0x01;
inline constexpr std::size_t MIN_BARE_BYTES = NONCE_BYTES + TAG_BYTES;
inline constexpr std::size_t MIN_VERSIONED_BYTES = 1 + MIN_BARE_BYTES;

// Why an envelope did not open. Callers map it to their own error; it has no message.
class EnvelopeError {
 public:
  enum class Kind { KeyLength, TooShort, Authentication };
  static EnvelopeError key_length(std::size_t length) { return {Kind::KeyLength, length}; }
  static EnvelopeError too_short(std::size_t length) { return {Kind::TooShort, length}; }
  static EnvelopeError authentication() { return {Kind::Authentication, 0}; }
  Kind kind() const { return kind_; }
  // The offending key or blob length (KeyLength, TooShort).
  std::size_t length() const { return length_; }
  bool operator==(const EnvelopeError&) const = default;

 private:
  EnvelopeError(Kind kind, std::size_t length) : kind_(kind), length_(length) {}
  Kind kind_;
  std::size_t length_;
};

// What a record's associated data is made of; the site id is already Base64-decoded.
struct AadSource {
  std::string_view entity_type;
  std::string_view entity_id;
  std::int64_t db_version = 0;
  std::span<const std::uint8_t> site_id;
};

// 0x01, then u64-LE length + entity_type, u64-LE length + entity_id, db_version as
// u64-LE (two's complement), u64-LE length + site id. 33 bytes plus the three lengths.
std::vector<std::uint8_t> encode_aad(const AadSource& aad);

// Opens a bare envelope (empty associated data). The plaintext comes padded so the JSON
// reader can parse it in place.
std::expected<kestrove_shared::json::PaddedBytes, EnvelopeError> decrypt(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob);
// The same, for an envelope whose plaintext is itself key material (a wrapped data key).
std::expected<kestrove_shared::SecretBuffer, EnvelopeError> decrypt_secret(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob);

// Opens a versioned envelope under the encoding of `aad`; when the blob is not
// versioned or does not authenticate that way, the whole blob is tried as a bare one.
std::expected<kestrove_shared::json::PaddedBytes, EnvelopeError> open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob, const AadSource& aad);
// The same, decrypting where the blob lies: the plaintext is returned in the blob's own
// buffer, and no second buffer of the record's size is made.
std::expected<kestrove_shared::json::PaddedBytes, EnvelopeError> open_in_place(
    std::span<const std::uint8_t> key, kestrove_shared::json::PaddedBytes blob,
    const AadSource& aad);

}  // namespace kestrove_core::crypto::envelope
