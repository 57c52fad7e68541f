// The writing side of the export cryptography, for tests and the sample-archive tool:
// Ed25519 key pairs and manifest signatures, versioned and bare envelopes, and the two
// data-key wraps. The decryptor never links this.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_core/crypto/envelope.hpp"
#include "kestrove_core/export/signature.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::testing {

// Failures of the writing side are OpenSSL failures; the text says which call failed.
using WriteResult = std::expected<std::vector<std::uint8_t>, std::string>;

std::vector<std::uint8_t> random_bytes(std::size_t count);

struct Ed25519KeyPair {
  export_::PublicKey public_key{};
  kestrove_shared::SecretBuffer seed;  // the 32-byte RFC 8032 private key
};

std::expected<Ed25519KeyPair, std::string> generate_ed25519_keypair();
std::expected<Ed25519KeyPair, std::string> ed25519_keypair_from_seed(
    std::span<const std::uint8_t> seed);
std::expected<std::array<std::uint8_t, 64>, std::string> ed25519_sign(
    const Ed25519KeyPair& key, std::span<const std::uint8_t> message);

// The four members of signature.json, as text.
struct SignatureDocument {
  std::string algorithm = "ed25519";
  std::uint32_t signing_key_version = 0;
  std::string public_key_base64;
  std::string manifest_signature_base64;

  kestrove_shared::export_::ExportSignature fields() const {
    return {algorithm, signing_key_version, public_key_base64, manifest_signature_base64};
  }
  // signature.json, pretty-printed, ending with a newline.
  std::string to_json() const;
};

// Signs the exact manifest bytes.
std::expected<SignatureDocument, std::string> sign_manifest(const Ed25519KeyPair& key,
                                                            std::uint32_t signing_key_version,
                                                            std::span<const std::uint8_t> manifest);

// Envelopes; a random nonce unless one is given (12 bytes).
WriteResult seal_bare(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                      std::optional<std::span<const std::uint8_t>> nonce = std::nullopt);
WriteResult seal_versioned(std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> plaintext,
                           const crypto::envelope::AadSource& aad,
                           std::optional<std::span<const std::uint8_t>> nonce = std::nullopt);
// Any associated data, for checking the cipher against published vectors.
WriteResult seal_raw(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);

// A fresh recovery code of 24 alphabet characters.
kestrove_shared::SecretBuffer generate_recovery_code();

// Recovery-code wrap: bare envelope under PBKDF2(normalised code, fixed salt). The code
// is normalised as the reader does, so a code typed with separators works.
WriteResult wrap_for_recovery_code(
    std::span<const std::uint8_t> data_key, std::string_view recovery_code,
    std::optional<std::span<const std::uint8_t>> nonce = std::nullopt);

// Passphrase wrap: AES-256-GCM under PBKDF2(passphrase, salt); 12 + plaintext + 16 bytes.
WriteResult wrap_for_passphrase(std::span<const std::uint8_t> data_key,
                                std::span<const std::uint8_t> passphrase,
                                std::span<const std::uint8_t> salt,
                                std::optional<std::span<const std::uint8_t>> nonce = std::nullopt);

}  // namespace kestrove_core::testing
