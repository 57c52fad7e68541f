// Key ring parsing and the trust decision; the Ed25519 arithmetic is in crypto/.
#include "kestrove_core/export/signature.hpp"

#include <algorithm>
#include <charconv>

#include "kestrove_core/crypto/digest.hpp"
#include "kestrove_core/crypto/ed25519.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/text.hpp"

#ifndef KESTROVE_KEY_RING
#error "KESTROVE_KEY_RING (the trusted signing keys) must be set by the build"
#endif

namespace kestrove_core::export_ {

const std::string_view COMPILED_KEY_RING = KESTROVE_KEY_RING;

namespace {

// Digits only, optionally after one "+"; within u32.
std::optional<std::uint32_t> parse_version(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<KeyRing> parse_key_ring_strict(std::string_view ring_text) {
  if (!kestrove_shared::text::is_valid_utf8(ring_text)) return std::nullopt;
  KeyRing ring;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = ring_text.find(',', start);
    const std::string_view piece = kestrove_shared::text::trim(ring_text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.empty()) return std::nullopt;
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view version_text = kestrove_shared::text::trim(piece.substr(0, colon));
    const std::string_view key_text = kestrove_shared::text::trim(piece.substr(colon + 1));
    if (key_text.find(':') != std::string_view::npos) return std::nullopt;
    const auto version = parse_version(version_text);
    if (!version) return std::nullopt;
    const auto key = kestrove_shared::base64::decode(key_text);
    if (!key) return std::nullopt;
    if (*version == 0 || key->size() != ED25519_PUBLIC_KEY_BYTES) return std::nullopt;
    PublicKey bytes;
    std::copy(key->begin(), key->end(), bytes.begin());
    if (!ring.emplace(*version, bytes).second) return std::nullopt;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ring;
}

}  // namespace

KeyRing parse_key_ring(std::string_view ring_text) {
  return parse_key_ring_strict(ring_text).value_or(KeyRing{});
}

std::optional<PublicKey> public_key_from_ring(std::string_view ring_text, std::uint32_t version) {
  const KeyRing ring = parse_key_ring(ring_text);
  auto it = ring.find(version);
  if (it == ring.end()) return std::nullopt;
  return it->second;
}

std::optional<PublicKey> compiled_public_key(std::uint32_t version) {
  return public_key_from_ring(COMPILED_KEY_RING, version);
}

std::string key_fingerprint(std::span<const std::uint8_t> key) {
  return crypto::sha256_hex(key);
}

std::expected<void, ExportError> verify_manifest_signature_with_ring(
    std::string_view ring_text, std::span<const std::uint8_t> manifest_bytes,
    std::uint32_t manifest_key_version, const kestrove_shared::export_::ExportSignature& signature,
    std::optional<std::span<const std::uint8_t>> override_key) {
  // The two documents must agree on the key version, or a signature by one trusted key
  // could vouch for a manifest that names another.
  if (signature.algorithm != "ed25519" || signature.signing_key_version != manifest_key_version) {
    return std::unexpected(ExportError::signature());
  }
  // The override replaces the ring entirely, so a user can pin one key.
  std::optional<PublicKey> ring_key;
  std::span<const std::uint8_t> trusted;
  if (override_key) {
    trusted = *override_key;
  } else {
    ring_key = public_key_from_ring(ring_text, manifest_key_version);
    if (!ring_key) return std::unexpected(ExportError::signature());
    trusted = *ring_key;
  }
  // Only a canonical encoding of a curve point is trusted.
  if (!crypto::is_ed25519_public_key(trusted)) return std::unexpected(ExportError::signature());
  // The document's key only has to agree with the trusted one; it never chooses it.
  auto document_key = kestrove_shared::base64::decode(signature.public_key_base64);
  if (!document_key) return std::unexpected(ExportError::base64(document_key.error()));
  if (!std::ranges::equal(*document_key, trusted)) return std::unexpected(ExportError::signature());
  // R and S, each 32 bytes.
  auto signature_bytes = kestrove_shared::base64::decode(signature.manifest_signature_base64);
  if (!signature_bytes) return std::unexpected(ExportError::base64(signature_bytes.error()));
  if (signature_bytes->size() != ED25519_SIGNATURE_BYTES) {
    return std::unexpected(ExportError::signature());
  }
  // Over the manifest bytes exactly as stored, never over a re-serialisation.
  if (!crypto::ed25519_verify(trusted, manifest_bytes, *signature_bytes)) {
    return std::unexpected(ExportError::signature());
  }
  return {};
}

std::expected<void, ExportError> verify_manifest_signature(
    std::span<const std::uint8_t> manifest_bytes, std::uint32_t manifest_key_version,
    const kestrove_shared::export_::ExportSignature& signature,
    std::optional<std::span<const std::uint8_t>> override_key) {
  return verify_manifest_signature_with_ring(COMPILED_KEY_RING, manifest_bytes,
                                             manifest_key_version, signature, override_key);
}

}  // namespace kestrove_core::export_
