// OpenSSL-backed sealing, signing and wrapping: the inverse of the reading side.
#include "crypto_writer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "kestrove_core/crypto/openssl_handles.hpp"
#include "kestrove_core/crypto/recovery.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/json.hpp"

namespace kestrove_core::testing {
namespace {

using kestrove_shared::SecretBuffer;
namespace envelope = crypto::envelope;

// nonce || ciphertext || tag, appended to `out`.
std::expected<void, std::string> aead_seal(const EVP_CIPHER* cipher,
                                           std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> aad,
                                           std::vector<std::uint8_t>& out) {
  // OpenSSL takes the key and nonce as bare pointers and reads as many bytes as the cipher wants,
  // so both lengths must be checked before the init call. ChaCha20-Poly1305 and AES-256-GCM, the
  // two ciphers passed in here, both use a 32-byte key and by default a 12-byte nonce.
  if (key.size() != 32) return std::unexpected("key must be 32 bytes");
  if (nonce.size() != envelope::NONCE_BYTES) return std::unexpected("nonce must be 12 bytes");
  crypto::CipherCtxHandle ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return std::unexpected("cipher init failed");
  }
  int len = 0;
  // A null output pointer tells OpenSSL that the input is associated data: it goes into the tag
  // but yields no ciphertext. It has to be fed before the plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::unexpected("associated data failed");
  }
  // Callers may pass a buffer that already holds a prefix. Each later failure cuts `out` back to
  // this size, so the prefix survives and no half-written envelope is left behind it.
  const std::size_t start = out.size();
  out.insert(out.end(), nonce.begin(), nonce.end());
  const std::size_t body = out.size();
  // Both ciphers give ciphertext as long as the plaintext, so one resize makes room for the body
  // and the tag. With a one-byte prefix and 5 bytes of plaintext, start is 1, body is 13, the tag
  // begins at 18 and the buffer ends at 34 bytes.
  out.resize(body + plaintext.size() + envelope::TAG_BYTES);
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + body, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    out.resize(start);
    return std::unexpected("encryption failed");
  }
  // The final call writes no more ciphertext for these ciphers, but it completes the tag, which
  // can't be fetched before it. The scratch block only gives the call somewhere valid to point.
  std::uint8_t final_block[EVP_MAX_BLOCK_LENGTH];
  if (EVP_EncryptFinal_ex(ctx.get(), final_block, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(envelope::TAG_BYTES),
                          out.data() + body + plaintext.size()) != 1) {
    out.resize(start);
    return std::unexpected("tag failed");
  }
  return {};
}

// A given nonce is copied without a length check, because aead_seal rejects a wrong size.
std::vector<std::uint8_t> nonce_or_random(std::optional<std::span<const std::uint8_t>> nonce) {
  if (nonce) return {nonce->begin(), nonce->end()};
  return random_bytes(envelope::NONCE_BYTES);
}

}  // namespace

// Returns an empty vector when OpenSSL has no randomness, so callers must look at the size. For
// nonces aead_seal does that: an empty one fails its 12-byte check.
std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (count != 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) out.clear();
  return out;
}

// The public key is computed from the seed, so the two halves of the pair always match.
std::expected<Ed25519KeyPair, std::string> ed25519_keypair_from_seed(
    std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return std::unexpected("seed must be 32 bytes");
  crypto::PkeyHandle pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return std::unexpected("invalid Ed25519 seed");
  Ed25519KeyPair pair;
  pair.seed.assign(seed);
  // On input this is the room in the buffer, on output the number of bytes written, hence the
  // second test against 32.
  std::size_t len = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pair.public_key.data(), &len) != 1 || len != 32) {
    return std::unexpected("public key export failed");
  }
  return pair;
}

std::expected<Ed25519KeyPair, std::string> generate_ed25519_keypair() {
  SecretBuffer seed(32);
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return std::unexpected("no randomness");
  }
  return ed25519_keypair_from_seed(seed.bytes());
}

// The OpenSSL key is rebuilt from the seed on each call, so a pair whose seed was never filled in
// fails at init. Ed25519 hashes internally: the digest argument must stay null and the message
// must go through the one-shot call. Its signatures are deterministic, which lets seeded archives
// repeat byte for byte.
std::expected<std::array<std::uint8_t, 64>, std::string> ed25519_sign(
    const Ed25519KeyPair& key, std::span<const std::uint8_t> message) {
  crypto::PkeyHandle pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  crypto::MdCtxHandle ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::unexpected("signing init failed");
  }
  std::array<std::uint8_t, 64> signature{};
  std::size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != signature.size()) {
    return std::unexpected("signing failed");
  }
  return signature;
}

// The layout is written by hand, with strings passed through append_quoted for their quotes and
// escapes and the version left as a bare number.
std::string SignatureDocument::to_json() const {
  std::string out = "{\n  \"algorithm\": ";
  kestrove_shared::json::append_quoted(out, algorithm);
  out += ",\n  \"signing_key_version\": " + std::to_string(signing_key_version);
  out += ",\n  \"public_key_base64\": ";
  kestrove_shared::json::append_quoted(out, public_key_base64);
  out += ",\n  \"manifest_signature_base64\": ";
  kestrove_shared::json::append_quoted(out, manifest_signature_base64);
  out += "\n}\n";
  return out;
}

std::expected<SignatureDocument, std::string> sign_manifest(
    const Ed25519KeyPair& key, std::uint32_t signing_key_version,
    std::span<const std::uint8_t> manifest) {
  auto signature = ed25519_sign(key, manifest);
  if (!signature) return std::unexpected(signature.error());
  SignatureDocument doc;
  doc.signing_key_version = signing_key_version;
  doc.public_key_base64 = kestrove_shared::base64::encode(key.public_key);
  doc.manifest_signature_base64 = kestrove_shared::base64::encode(*signature);
  return doc;
}

// The nonce is required here. Sealing two different plaintexts under the same key and nonce breaks
// both secrecy and the tag, so fixed nonces suit only fixed test inputs.
WriteResult seal_raw(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  std::vector<std::uint8_t> out;
  auto sealed = aead_seal(EVP_chacha20_poly1305(), key, nonce, plaintext, aad, out);
  if (!sealed) return std::unexpected(sealed.error());
  return out;
}

// Adds 28 bytes, nonce and tag, and binds no associated data: a 32-byte data key becomes a 60-byte
// blob.
WriteResult seal_bare(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                      std::optional<std::span<const std::uint8_t>> nonce) {
  return seal_raw(key, nonce_or_random(nonce), plaintext, {});
}

WriteResult seal_versioned(std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> plaintext, const envelope::AadSource& aad,
                           std::optional<std::span<const std::uint8_t>> nonce) {
  // The format byte goes in first and aead_seal appends after it, so the result is 29 bytes longer
  // than the plaintext.
  std::vector<std::uint8_t> out{envelope::VERSIONED_FORMAT};
  auto sealed = aead_seal(EVP_chacha20_poly1305(), key, nonce_or_random(nonce), plaintext,
                          envelope::encode_aad(aad), out);
  if (!sealed) return std::unexpected(sealed.error());
  return out;
}

SecretBuffer generate_recovery_code() {
  SecretBuffer code;
  code.reserve(crypto::RECOVERY_CODE_LENGTH);
  // 32 symbols: the low five bits of each random byte pick one without bias.
  SecretBuffer random(crypto::RECOVERY_CODE_LENGTH);
  RAND_priv_bytes(random.data(), static_cast<int>(random.size()));
  for (std::uint8_t byte : random.bytes()) {
    code.push_back(static_cast<std::uint8_t>(crypto::RECOVERY_CODE_ALPHABET[byte & 0x1F]));
  }
  return code;
}

// Any spelling that normalises to the same code gives the same wrapping key; one that fails to
// normalise is reported before any key is derived.
WriteResult wrap_for_recovery_code(std::span<const std::uint8_t> data_key,
                                   std::string_view recovery_code,
                                   std::optional<std::span<const std::uint8_t>> nonce) {
  auto code = crypto::normalize_recovery_code(recovery_code);
  if (!code) return std::unexpected(code.error().message());
  const std::string_view salt = crypto::RECOVERY_CODE_SALT;
  auto wrapping_key = crypto::derive_wrapping_key(
      code->bytes(), {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()});
  if (!wrapping_key) return std::unexpected(wrapping_key.error().message());
  return seal_bare(wrapping_key->bytes(), data_key, nonce);
}

// Differs from the recovery wrap in its cipher and in its salt, which the caller chooses. The salt
// isn't part of the returned blob, so the caller has to store it alongside or the wrapping key
// can't be derived again.
WriteResult wrap_for_passphrase(std::span<const std::uint8_t> data_key,
                                std::span<const std::uint8_t> passphrase,
                                std::span<const std::uint8_t> salt,
                                std::optional<std::span<const std::uint8_t>> nonce) {
  auto wrapping_key = crypto::derive_wrapping_key(passphrase, salt);
  if (!wrapping_key) return std::unexpected(wrapping_key.error().message());
  std::vector<std::uint8_t> out;
  auto sealed = aead_seal(EVP_aes_256_gcm(), wrapping_key->bytes(), nonce_or_random(nonce),
                          data_key, {}, out);
  if (!sealed) return std::unexpected(sealed.error());
  return out;
}

}  // namespace kestrove_core::testing
