// Signature trust: the manifest is trusted only if signature.json carries a valid
// Ed25519 signature over the exact manifest bytes by a trusted key, taken from the key
// ring built into the program (by key version) or from the user's override key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrove_core/crypto/ed25519.hpp"
#include "kestrove_core/export/error.hpp"
#include "kestrove_shared/export/manifest.hpp"

namespace kestrove_core::export_ {

using crypto::ED25519_PUBLIC_KEY_BYTES;
using crypto::ED25519_SIGNATURE_BYTES;

using PublicKey = std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES>;
using KeyRing = std::map<std::uint32_t, PublicKey>;

// The ring this build trusts: "version:base64-key" entries separated by commas, set by
// the KESTROVE_KEY_RING build setting.
extern const std::string_view COMPILED_KEY_RING;

// All or nothing: any faulty entry (empty piece, missing or second ":", a version that is
// not a plain decimal u32 or is 0, a key that is not canonical Base64 of 32 bytes, a
// repeated version) gives an empty ring.
KeyRing parse_key_ring(std::string_view ring_text);
std::optional<PublicKey> public_key_from_ring(std::string_view ring_text, std::uint32_t version);
std::optional<PublicKey> compiled_public_key(std::uint32_t version);

using crypto::is_ed25519_public_key;

// A key as users compare it: the SHA-256 of its raw bytes in lower-case hex, which is what
// `echo KEY | base64 -d | sha256sum` prints for its Base64 text.
std::string key_fingerprint(std::span<const std::uint8_t> key);

// Algorithm and key versions first, then the trusted key, the document's key and the
// signature over the exact manifest bytes. Base64 only for an undecodable key or
// signature text; Signature, with no detail, for everything else.
std::expected<void, ExportError> verify_manifest_signature_with_ring(
    std::string_view ring_text, std::span<const std::uint8_t> manifest_bytes,
    std::uint32_t manifest_key_version, const kestrove_shared::export_::ExportSignature& signature,
    std::optional<std::span<const std::uint8_t>> override_key);

std::expected<void, ExportError> verify_manifest_signature(
    std::span<const std::uint8_t> manifest_bytes, std::uint32_t manifest_key_version,
    const kestrove_shared::export_::ExportSignature& signature,
    std::optional<std::span<const std::uint8_t>> override_key);

}  // namespace kestrove_core::export_
