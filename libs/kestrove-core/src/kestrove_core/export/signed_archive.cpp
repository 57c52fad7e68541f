// The checks before the secret, shared by the decryptor's pipeline and the verifier.
#include "kestrove_core/export/signed_archive.hpp"

#include <utility>

#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/progress.hpp"

namespace kestrove_core::export_ {

namespace shared = kestrove_shared::export_;

namespace {

std::string_view as_text(const EntryBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads, parses and checks both documents. The raw bytes are needed only for the
// signature, so they are freed on return, before the blobs arrive.
std::expected<shared::ExportManifest, ExportError> read_signed_manifest(
    ExportArchive& archive, std::optional<std::span<const std::uint8_t>> override_key,
    std::string_view key_ring, std::optional<SignerClaim>* signer) {
  // Both are read before either is parsed, so a missing signature fails before a
  // malformed manifest is reported.
  ASSIGN_OR_RETURN(const EntryBytes manifest_bytes,
                   read_entry_bounded(archive, MANIFEST_ENTRY, MAX_MANIFEST_BYTES));
  ASSIGN_OR_RETURN(const EntryBytes signature_bytes,
                   read_entry_bounded(archive, SIGNATURE_ENTRY, MAX_SIGNATURE_BYTES));

  ASSIGN_OR_RETURN(shared::ExportManifest manifest,
                   as_manifest_error(
                       shared::parse_manifest(as_text(manifest_bytes), manifest_bytes.capacity())));
  RETURN_IF_ERROR(as_manifest_error(manifest.validate_shape()));
  RETURN_IF_ERROR(check_signed_byte_limit(manifest));

  ASSIGN_OR_RETURN(const shared::ExportSignature signature,
                   as_manifest_error(shared::parse_signature(as_text(signature_bytes),
                                                             signature_bytes.capacity())));
  if (signer != nullptr) {
    *signer = SignerClaim{signature.signing_key_version, signature.public_key_base64};
  }
  RETURN_IF_ERROR(verify_manifest_signature_with_ring(
      key_ring, std::span<const std::uint8_t>(manifest_bytes.data(), manifest_bytes.size()),
      manifest.signing_key_version, signature, override_key));
  return manifest;
}

}  // namespace

std::expected<SignedArchive, ExportError> open_signed_archive(
    const std::filesystem::path& archive_path,
    std::optional<std::span<const std::uint8_t>> override_key, std::string_view key_ring,
    std::optional<SignerClaim>* signer) {
  kestrove_shared::progress::begin(kestrove_shared::progress::Stage::Verifying);
  ASSIGN_OR_RETURN(ExportArchive archive, open_export_archive(archive_path));
  ASSIGN_OR_RETURN(shared::ExportManifest manifest,
                   read_signed_manifest(archive, override_key, key_ring, signer));
  RETURN_IF_ERROR(check_entry_set(archive, manifest));
  return SignedArchive{std::move(archive), std::move(manifest)};
}

}  // namespace kestrove_core::export_
