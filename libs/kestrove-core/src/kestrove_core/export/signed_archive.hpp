// The checks every command runs before it may need a secret, in the order the decryptor
// runs them: the container and its limits, both documents, the manifest's shape and signed
// byte total, the signature, and the exact set of entries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrove_core/export/archive.hpp"
#include "kestrove_core/export/error.hpp"
#include "kestrove_core/export/signature.hpp"
#include "kestrove_shared/export/manifest.hpp"

namespace kestrove_core::export_ {

// The archive whose manifest is trusted and whose entries are exactly those it names.
struct SignedArchive {
  ExportArchive archive;
  kestrove_shared::export_::ExportManifest manifest;
};

// What the signature document says signed the manifest, as it says it (untrusted).
struct SignerClaim {
  std::uint32_t key_version = 0;
  std::string public_key_base64;
};

// Trust comes from `override_key` when given, else from the entry of `key_ring` (the
// compiled ring's text form) for the manifest's key version. `signer`, when given, is set
// once the signature document has been read, so a signature fault can name the key.
std::expected<SignedArchive, ExportError> open_signed_archive(
    const std::filesystem::path& archive_path,
    std::optional<std::span<const std::uint8_t>> override_key,
    std::string_view key_ring = COMPILED_KEY_RING, std::optional<SignerClaim>* signer = nullptr);

}  // namespace kestrove_core::export_
