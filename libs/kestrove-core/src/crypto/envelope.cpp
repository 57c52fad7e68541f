// Envelope opening on OpenSSL's ChaCha20-Poly1305. The ciphertext is decrypted straight
// into the output buffer; OpenSSL checks the tag in constant time at
// the final step, and a buffer whose tag fails is wiped and dropped, never returned.
#include "crypto/envelope.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "util/json.hpp"

namespace kestrove_core::crypto::envelope {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// EVP lengths are ints; associated data is small, but never rely on that.
constexpr std::size_t kChunk = std::size_t{1} << 30;
// Pieces of the ciphertext per call, well within an int.
constexpr std::size_t kPiece = std::size_t{1} << 20;

void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sizes `out` for `size` bytes and returns where they go. A plaintext buffer is left
// unfilled, as decryption writes every byte; secret buffers keep their own rules.
std::uint8_t* prepare(Plaintext& out, std::size_t size) {
  out.resize(size);
  return out.data();
}
std::uint8_t* prepare(kestrove_shared::SecretBuffer& out, std::size_t size) {
  out.resize(size);
  return out.data();
}

void discard(Plaintext& out) {
  if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
  out = Plaintext();
}
void discard(kestrove_shared::SecretBuffer& out) {
  out.clear();
}

// Decrypts `sealed` (ciphertext then tag) under `aad` into `out`. Returns false, with
// `out` wiped and empty, when the tag does not match.
template <typename Buffer>
bool aead_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
               Buffer& out) {
  const auto ciphertext = sealed.first(sealed.size() - TAG_BYTES);
  const auto tag = sealed.last(TAG_BYTES);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr) !=
      1) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_BYTES),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  int len = 0;
  for (std::size_t off = 0; off < aad.size(); off += kChunk) {
    const std::size_t n = std::min(kChunk, aad.size() - off);
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data() + off, static_cast<int>(n)) != 1) {
      return false;
    }
  }
  std::uint8_t* plain = prepare(out, ciphertext.size());
  bool ok = true;
  for (std::size_t off = 0; ok && off < ciphertext.size(); off += kPiece) {
    const std::size_t n = std::min(kPiece, ciphertext.size() - off);
    ok = EVP_DecryptUpdate(ctx.get(), plain + off, &len, ciphertext.data() + off,
                           static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(len) == n;
  }
  // The tag is compared here; nothing of `out` has been handed out before this point.
  std::uint8_t final_block[EVP_MAX_BLOCK_LENGTH];
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), final_block, &len) == 1 && len == 0;
  if (!ok) discard(out);
  return ok;
}

template <typename Buffer>
std::expected<Buffer, EnvelopeError> decrypt_bare(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> blob) {
  if (key.size() != KEY_BYTES) return std::unexpected(EnvelopeError::key_length(key.size()));
  if (blob.size() < MIN_BARE_BYTES) return std::unexpected(EnvelopeError::too_short(blob.size()));
  Buffer out;
  if (!aead_open(key, blob.first(NONCE_BYTES), blob.subspan(NONCE_BYTES), {}, out)) {
    return std::unexpected(EnvelopeError::authentication());
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_aad(const AadSource& aad) {
  std::vector<std::uint8_t> out;
  out.reserve(33 + aad.entity_type.size() + aad.entity_id.size() + aad.site_id.size());
  out.push_back(0x01);
  append_u64(out, aad.entity_type.size());
  append_bytes(out, as_bytes(aad.entity_type));
  append_u64(out, aad.entity_id.size());
  append_bytes(out, as_bytes(aad.entity_id));
  append_u64(out, static_cast<std::uint64_t>(aad.db_version));
  append_u64(out, aad.site_id.size());
  append_bytes(out, aad.site_id);
  return out;
}

std::expected<Plaintext, EnvelopeError> decrypt(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> blob) {
  return decrypt_bare<Plaintext>(key, blob);
}

std::expected<kestrove_shared::SecretBuffer, EnvelopeError> decrypt_secret(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob) {
  return decrypt_bare<kestrove_shared::SecretBuffer>(key, blob);
}

std::expected<Plaintext, EnvelopeError> open(std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> blob,
                                             const AadSource& aad) {
  if (key.size() != KEY_BYTES) return std::unexpected(EnvelopeError::key_length(key.size()));
  if (blob.size() >= MIN_VERSIONED_BYTES && blob[0] == VERSIONED_FORMAT) {
    const std::vector<std::uint8_t> encoded = encode_aad(aad);
    Plaintext out;
    if (aead_open(key, blob.subspan(1, NONCE_BYTES), blob.subspan(1 + NONCE_BYTES), encoded, out)) {
      return out;
    }
  }
  // A bare envelope whose random nonce starts with 0x01 lands here after one failed try.
  return decrypt_bare<Plaintext>(key, blob);
}

}  // namespace kestrove_core::crypto::envelope
