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

bool decrypt_and_verify(AeadCipher cipher, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                        std::span<const std::uint8_t> aad, std::span<std::uint8_t> plaintext) {
  if (key.size() != AEAD_KEY_BYTES || nonce.size() != AEAD_NONCE_BYTES ||
      sealed.size() < AEAD_TAG_BYTES || plaintext.size() != sealed.size() - AEAD_TAG_BYTES) {
    return false;
  }
  const auto ciphertext = sealed.first(sealed.size() - AEAD_TAG_BYTES);
  const auto tag = sealed.last(AEAD_TAG_BYTES);
  const EVP_CIPHER* evp = evp_cipher(cipher);
  CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
  if (evp == nullptr || !ctx) return false;
  if (EVP_DecryptInit_ex2(ctx.get(), evp, key.data(), nonce.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(AEAD_TAG_BYTES),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  int len = 0;
  for (std::size_t off = 0; off < aad.size(); off += AAD_CHUNK_BYTES) {
    const std::size_t n = std::min(AAD_CHUNK_BYTES, aad.size() - off);
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data() + off, static_cast<int>(n)) != 1) {
      return false;
    }
  }
  for (std::size_t off = 0; off < ciphertext.size(); off += CIPHERTEXT_PIECE_BYTES) {
    const std::size_t n = std::min(CIPHERTEXT_PIECE_BYTES, ciphertext.size() - off);
    if (EVP_DecryptUpdate(ctx.get(), plaintext.data() + off, &len, ciphertext.data() + off,
                          static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n) {
      return false;
    }
  }
  std::uint8_t final_block[EVP_MAX_BLOCK_LENGTH];
  return EVP_DecryptFinal_ex(ctx.get(), final_block, &len) == 1 && len == 0;
}

}  // namespace

bool aead_open(AeadCipher cipher, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
               std::span<const std::uint8_t> aad, std::span<std::uint8_t> plaintext) {
  if (decrypt_and_verify(cipher, key, nonce, sealed, aad, plaintext)) return true;
  if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
  return false;
}

}  // namespace kestrove_core::crypto
