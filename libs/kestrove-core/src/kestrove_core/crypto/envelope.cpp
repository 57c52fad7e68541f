// Envelope opening on ChaCha20-Poly1305 through crypto/aead; a buffer whose tag fails
// is wiped there and dropped here, never returned.
#include "kestrove_core/crypto/envelope.hpp"

#include "kestrove_core/crypto/aead.hpp"
#include "kestrove_shared/util/json.hpp"

namespace kestrove_core::crypto::envelope {
namespace {

// The slices below are cut with this header's sizes but handed to functions that go by the AEAD_
// ones, so a difference must stop the build rather than shift a nonce or tag.
static_assert(KEY_BYTES == AEAD_KEY_BYTES && NONCE_BYTES == AEAD_NONCE_BYTES &&
              TAG_BYTES == AEAD_TAG_BYTES);

// Shifting puts the lowest byte first whatever the host's byte order: 258 (0x0102) is appended as
// 02 01 and six zero bytes.
void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decrypts `sealed` (ciphertext then tag) under `aad` into `out`. Returns false, with
// `out` wiped and empty, when the tag does not match.
template <typename Buffer>
bool open_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
               Buffer& out) {
  // Needs `sealed` to hold at least a whole tag, or the unsigned subtraction wraps to a huge size;
  // the length check in decrypt_bare ensures it.
  out.resize(sealed.size() - TAG_BYTES);
  if (aead_open(AeadCipher::ChaCha20Poly1305, key, nonce, sealed, aad, {out.data(), out.size()})) {
    return true;
  }
  out = Buffer();
  return false;
}

template <typename Buffer>
std::expected<Buffer, EnvelopeError> decrypt_bare(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> blob) {
  if (key.size() != KEY_BYTES) return std::unexpected(EnvelopeError::key_length(key.size()));
  // Also keeps the two slices below in range. Exactly 28 bytes pass and open to an empty plaintext
  // if the tag matches.
  if (blob.size() < MIN_BARE_BYTES) return std::unexpected(EnvelopeError::too_short(blob.size()));
  Buffer out;
  if (!open_into(key, blob.first(NONCE_BYTES), blob.subspan(NONCE_BYTES), {}, out)) {
    return std::unexpected(EnvelopeError::authentication());
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_aad(const AadSource& aad) {
  std::vector<std::uint8_t> out;
  // 33 is the leading 0x01 plus four 8-byte integers: three lengths and db_version.
  out.reserve(33 + aad.entity_type.size() + aad.entity_id.size() + aad.site_id.size());
  out.push_back(0x01);
  // The length prefixes keep neighbouring fields apart: without them, "ab" then "c" would encode
  // the same as "a" then "bc".
  append_u64(out, aad.entity_type.size());
  append_bytes(out, as_bytes(aad.entity_type));
  append_u64(out, aad.entity_id.size());
  append_bytes(out, as_bytes(aad.entity_id));
  // A negative version wraps modulo 2^64, so -1 is written as eight 0xFF bytes.
  append_u64(out, static_cast<std::uint64_t>(aad.db_version));
  append_u64(out, aad.site_id.size());
  append_bytes(out, aad.site_id);
  return out;
}

std::expected<kestrove_shared::json::PaddedBytes, EnvelopeError> decrypt(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob) {
  return decrypt_bare<kestrove_shared::json::PaddedBytes>(key, blob);
}

std::expected<kestrove_shared::SecretBuffer, EnvelopeError> decrypt_secret(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob) {
  return decrypt_bare<kestrove_shared::SecretBuffer>(key, blob);
}

std::expected<kestrove_shared::json::PaddedBytes, EnvelopeError> open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob, const AadSource& aad) {
  // Opening in place overwrites its buffer, so the caller's read-only blob is copied first.
  return open_in_place(key, kestrove_shared::json::PaddedBytes::copy_of(blob), aad);
}

std::expected<kestrove_shared::json::PaddedBytes, EnvelopeError> open_in_place(
    std::span<const std::uint8_t> key, kestrove_shared::json::PaddedBytes blob,
    const AadSource& aad) {
  if (key.size() != KEY_BYTES) return std::unexpected(EnvelopeError::key_length(key.size()));
  const std::size_t size = blob.size();
  const std::span<std::uint8_t> bytes(blob.data(), size);
  // A failed try leaves the ciphertext as it was, so the other layout can be tried on it.
  if (size >= MIN_VERSIONED_BYTES && bytes[0] == VERSIONED_FORMAT) {
    const std::vector<std::uint8_t> encoded = encode_aad(aad);
    // For a 40-byte blob this is 40 - 29 = 11: nonce at 1 to 12, text at 13 to 23, tag at 24 to
    // 39.
    const std::size_t text_bytes = size - MIN_VERSIONED_BYTES;
    if (aead_open_in_place(AeadCipher::ChaCha20Poly1305, key, bytes.subspan(1, NONCE_BYTES),
                           bytes.subspan(1 + NONCE_BYTES, text_bytes), bytes.last(TAG_BYTES),
                           encoded)) {
      // The plaintext now lies where the ciphertext was, so the buffer is cut down to that range
      // instead of being copied.
      blob.narrow(1 + NONCE_BYTES, text_bytes);
      return blob;
    }
  }
  // A bare envelope whose random nonce starts with 0x01 lands here after one failed try.
  if (size < MIN_BARE_BYTES) return std::unexpected(EnvelopeError::too_short(size));
  // Read as bare, the same 40 bytes give 12 of text, at 12 to 23. A 28-byte blob starting with
  // 0x01 is too short for the versioned try and comes straight here.
  const std::size_t text_bytes = size - MIN_BARE_BYTES;
  if (!aead_open_in_place(AeadCipher::ChaCha20Poly1305, key, bytes.first(NONCE_BYTES),
                          bytes.subspan(NONCE_BYTES, text_bytes), bytes.last(TAG_BYTES), {})) {
    return std::unexpected(EnvelopeError::authentication());
  }
  blob.narrow(NONCE_BYTES, text_bytes);
  return blob;
}

}  // namespace kestrove_core::crypto::envelope
