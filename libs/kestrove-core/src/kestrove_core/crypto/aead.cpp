// AEAD opening on OpenSSL. The ciphertext is decrypted straight into the caller's
// buffer; OpenSSL compares the tag in constant time at the final step, and only then
// is the buffer reported as good.
#include "kestrove_core/crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "kestrove_core/crypto/openssl_handles.hpp"

namespace kestrove_core::crypto {
namespace {

// EVP lengths are ints; associated data is small, but never rely on that.
constexpr std::size_t AAD_CHUNK_BYTES = std::size_t{1} << 30;
// Pieces of the ciphertext per call, well within an int.
constexpr std::size_t CIPHERTEXT_PIECE_BYTES = std::size_t{1} << 20;

const EVP_CIPHER* evp_cipher(AeadCipher cipher) {
  switch (cipher) {
    case AeadCipher::ChaCha20Poly1305:
      return EVP_chacha20_poly1305();
    case AeadCipher::Aes256Gcm:
      // AES-GCM's default IV length is the 96 bits the format uses.
      return EVP_aes_256_gcm();
  }
  return nullptr;
}

bool sizes_fit(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> tag) {
  return key.size() == AEAD_KEY_BYTES && nonce.size() == AEAD_NONCE_BYTES &&
         tag.size() == AEAD_TAG_BYTES;
}

// Runs the cipher over `in` into `out` (the same bytes when in place), in pieces whose
// lengths fit an int.
bool update_pieces(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> in,
                   std::uint8_t* out) {
  int len = 0;
  for (std::size_t off = 0; off < in.size(); off += CIPHERTEXT_PIECE_BYTES) {
    const std::size_t n = std::min(CIPHERTEXT_PIECE_BYTES, in.size() - off);
    const int ok =
        encrypt ? EVP_EncryptUpdate(ctx, out + off, &len, in.data() + off, static_cast<int>(n))
                : EVP_DecryptUpdate(ctx, out + off, &len, in.data() + off, static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(len) != n) return false;
  }
  return true;
}

// How far a decryption got: only a buffer that was decrypted whole can be restored.
enum class Outcome { Opened, Untouched, TagMismatch, Partial };

Outcome decrypt_and_verify(AeadCipher cipher, std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> ciphertext,
                           std::span<const std::uint8_t> tag, std::span<const std::uint8_t> aad,
                           std::uint8_t* plaintext) {
  const EVP_CIPHER* evp = evp_cipher(cipher);
  CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
  if (evp == nullptr || !ctx) return Outcome::Untouched;
  if (EVP_DecryptInit_ex2(ctx.get(), evp, key.data(), nonce.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(AEAD_TAG_BYTES),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return Outcome::Untouched;
  }
  int len = 0;
  for (std::size_t off = 0; off < aad.size(); off += AAD_CHUNK_BYTES) {
    const std::size_t n = std::min(AAD_CHUNK_BYTES, aad.size() - off);
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data() + off, static_cast<int>(n)) != 1) {
      return Outcome::Untouched;
    }
  }
  if (!update_pieces(ctx.get(), false, ciphertext, plaintext)) return Outcome::Partial;
  std::uint8_t final_block[EVP_MAX_BLOCK_LENGTH];
  return EVP_DecryptFinal_ex(ctx.get(), final_block, &len) == 1 && len == 0 ? Outcome::Opened
                                                                            : Outcome::TagMismatch;
}

// Both ciphers XOR a keystream that depends only on the key and nonce, so encrypting the
// output of a failed in-place decryption gives back the ciphertext.
bool reapply_keystream(AeadCipher cipher, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> nonce, std::span<std::uint8_t> text) {
  const EVP_CIPHER* evp = evp_cipher(cipher);
  CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
  if (evp == nullptr || !ctx) return false;
  return EVP_EncryptInit_ex2(ctx.get(), evp, key.data(), nonce.data(), nullptr) == 1 &&
         update_pieces(ctx.get(), true, text, text.data());
}

}  // namespace

bool aead_open(AeadCipher cipher, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
               std::span<const std::uint8_t> aad, std::span<std::uint8_t> plaintext) {
  const bool sizes_ok = sealed.size() >= AEAD_TAG_BYTES &&
                        plaintext.size() == sealed.size() - AEAD_TAG_BYTES &&
                        sizes_fit(key, nonce, sealed.last(AEAD_TAG_BYTES));
  if (sizes_ok &&
      decrypt_and_verify(cipher, key, nonce, sealed.first(plaintext.size()),
                         sealed.last(AEAD_TAG_BYTES), aad, plaintext.data()) == Outcome::Opened) {
    return true;
  }
  if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
  return false;
}

bool aead_open_in_place(AeadCipher cipher, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> nonce, std::span<std::uint8_t> text,
                        std::span<const std::uint8_t> tag, std::span<const std::uint8_t> aad) {
  if (!sizes_fit(key, nonce, tag)) return false;
  switch (decrypt_and_verify(cipher, key, nonce, text, tag, aad, text.data())) {
    case Outcome::Opened:
      return true;
    case Outcome::Untouched:
      return false;
    case Outcome::TagMismatch:
      if (reapply_keystream(cipher, key, nonce, text)) return false;
      break;
    case Outcome::Partial:
      break;
  }
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  return false;
}

}  // namespace kestrove_core::crypto
