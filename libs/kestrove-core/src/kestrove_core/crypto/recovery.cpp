// Recovery-code normalisation (ICU case mapping through util/text), PBKDF2 and the two
// version-1 unwraps. Every failure after the key derivation reads the same, so a wrong
// secret cannot be told from a tampered blob.
#include "kestrove_core/crypto/recovery.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <optional>
#include <string>

#include "kestrove_core/crypto/aead.hpp"
#include "kestrove_core/crypto/envelope.hpp"
#include "kestrove_shared/util/text.hpp"

namespace kestrove_core::crypto {
namespace {

using kestrove_shared::SecretBuffer;

RecoveryError invalid_code() {
  return RecoveryError(RecoveryError::Kind::InvalidRecoveryCode);
}
RecoveryError invalid_wrap() {
  return RecoveryError(RecoveryError::Kind::InvalidWrap);
}
RecoveryError unlock_failed() {
  return RecoveryError(RecoveryError::Kind::UnlockFailed);
}

// std::string temporaries hold pieces of the code while ICU maps them; wipe them too.
struct WipedString {
  std::string s;
  // Runs on the early returns of the normalising loop too. OPENSSL_cleanse is used because a plain
  // memset just before the memory is released may be optimised away.
  ~WipedString() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Nonce, ciphertext, tag under AES-256-GCM with no associated data. The plaintext is
// decrypted into a self-wiping buffer, which is dropped if the tag does not match.
std::optional<SecretBuffer> open_aes_256_gcm(std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> blob) {
  // Keeps the subtraction below from wrapping; 28 bytes pass and stand for an empty plaintext.
  if (blob.size() < AEAD_NONCE_BYTES + AEAD_TAG_BYTES) return std::nullopt;
  SecretBuffer plaintext(blob.size() - AEAD_NONCE_BYTES - AEAD_TAG_BYTES);
  if (!aead_open(AeadCipher::Aes256Gcm, key, blob.first(AEAD_NONCE_BYTES),
                 blob.subspan(AEAD_NONCE_BYTES), {}, {plaintext.data(), plaintext.size()})) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace

std::expected<SecretBuffer, RecoveryError> normalize_recovery_code(std::string_view typed) {
  if (typed.empty() || !kestrove_shared::text::is_valid_utf8(typed)) {
    return std::unexpected(invalid_code());
  }
  SecretBuffer out;
  // The loop refuses a 25th character, so this one reservation is enough for the whole code.
  out.reserve(RECOVERY_CODE_LENGTH);
  std::size_t pos = 0;
  while (pos < typed.size()) {
    // Moves `pos` past the character it returns; the loop has no other step, so the `continue`
    // below still makes progress.
    const char32_t c = kestrove_shared::text::next_code_point(typed, pos);
    if (c == U'-' || kestrove_shared::text::is_white_space(c)) continue;
    // One character at a time: root-locale upper-casing has no context, and the pieces
    // stay small enough to wipe.
    WipedString one;
    // Four bytes is the longest UTF-8 sequence, so appending does not reallocate and leave an
    // unwiped piece behind.
    one.s.reserve(4);
    kestrove_shared::text::append_utf8(one.s, c);
    WipedString upper{kestrove_shared::text::to_upper(one.s)};
    // One typed character can become several: full mapping turns "ß" into "SS", which takes two of
    // the 24 places. Bytes of non-ASCII results are not in the alphabet and are refused.
    for (char u : upper.s) {
      // Folding follows upper-casing, so small letters are covered as well: "il0o" becomes "1100".
      // U has no folding and fails the alphabet check.
      char folded = (u == 'I' || u == 'L') ? '1' : (u == 'O' ? '0' : u);
      // The length is tested before the push, so a surplus character is an error and is not
      // silently cut off.
      if (RECOVERY_CODE_ALPHABET.find(folded) == std::string_view::npos ||
          out.size() == RECOVERY_CODE_LENGTH) {
        return std::unexpected(invalid_code());
      }
      out.push_back(static_cast<std::uint8_t>(folded));
    }
  }
  // Catches codes that are too short, including input made only of hyphens and spaces, which
  // leaves `out` empty.
  if (out.size() != RECOVERY_CODE_LENGTH) return std::unexpected(invalid_code());
  return out;
}

std::expected<SecretBuffer, RecoveryError> derive_wrapping_key(
    std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt) {
  SecretBuffer key(WRAPPING_KEY_BYTES);
  // OpenSSL takes both lengths as int; a larger one would be changed by the casts below and derive
  // from the wrong input.
  if (password.size() > INT_MAX || salt.size() > INT_MAX) return std::unexpected(unlock_failed());
  // The password goes in with its length, so zero bytes inside it count and no terminator is
  // needed.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(PBKDF2_ITERATIONS),
                        EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    // Scrubbed on failure as well as on success, since a derivation that stops partway may also
    // have left key material in its stack frames.
    kestrove_shared::scrub_stack_below();
    return std::unexpected(unlock_failed());
  }
  kestrove_shared::scrub_stack_below();
  return key;
}

std::expected<SecretBuffer, RecoveryError> derive_recovery_wrapping_key(
    std::string_view recovery_code) {
  auto code = normalize_recovery_code(recovery_code);
  // A mistyped code returns here, before the cost of the PBKDF2 iterations.
  if (!code) return std::unexpected(code.error());
  return derive_wrapping_key(code->bytes(), as_bytes(RECOVERY_CODE_SALT));
}

std::expected<SecretBuffer, RecoveryError> open_recovery_v1(std::span<const std::uint8_t> blob,
                                                            const SecretBuffer& wrapping_key) {
  auto data_key = envelope::decrypt_secret(wrapping_key.bytes(), blob);
  kestrove_shared::scrub_stack_below();
  // The envelope's own reason is dropped: a blob too short, a failed tag and an authentic
  // plaintext of another length than 32 bytes all become UnlockFailed.
  if (!data_key || data_key->size() != DATA_KEY_BYTES) return std::unexpected(unlock_failed());
  // `*data_key` is an lvalue, so without the explicit move the return would ask for a copy of the
  // key.
  return std::move(*data_key);
}

std::expected<SecretBuffer, RecoveryError> unwrap_recovery_v1(std::span<const std::uint8_t> blob,
                                                              std::string_view recovery_code) {
  auto wrapping_key = derive_recovery_wrapping_key(recovery_code);
  if (!wrapping_key) return std::unexpected(wrapping_key.error());
  return open_recovery_v1(blob, *wrapping_key);
}

std::expected<SecretBuffer, RecoveryError> open_passphrase_v1(std::span<const std::uint8_t> blob,
                                                              const SecretBuffer& wrapping_key) {
  // Repeated from unwrap_passphrase_v1 because this half can also be called on its own with a key
  // derived earlier.
  if (blob.size() < PASSPHRASE_WRAP_MIN_BYTES) return std::unexpected(invalid_wrap());
  auto data_key = open_aes_256_gcm(wrapping_key.bytes(), blob);
  kestrove_shared::scrub_stack_below();
  if (!data_key) return std::unexpected(unlock_failed());
  // Checked only after authentication, so a malformed blob reads like a tampered one.
  if (blob.size() != PASSPHRASE_WRAP_BYTES) return std::unexpected(unlock_failed());
  return std::move(*data_key);
}

std::expected<SecretBuffer, RecoveryError> unwrap_passphrase_v1(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> passphrase) {
  // Checked before the derivation, so a malformed wrap costs no PBKDF2 run. The empty salt has to
  // be caught here, as open_passphrase_v1 never sees the salt.
  if (blob.size() < PASSPHRASE_WRAP_MIN_BYTES || salt.empty()) {
    return std::unexpected(invalid_wrap());
  }
  auto wrapping_key = derive_wrapping_key(passphrase, salt);
  if (!wrapping_key) return std::unexpected(wrapping_key.error());
  return open_passphrase_v1(blob, *wrapping_key);
}

}  // namespace kestrove_core::crypto
