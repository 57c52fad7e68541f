// Digest checks (one SHA-256 per blob, only once its length matches) and record
// decryption through the envelope module.
#include "kestrove_core/export/records.hpp"

#include <utility>

#include "kestrove_core/crypto/digest.hpp"
#include "kestrove_shared/util/base64.hpp"

namespace kestrove_core::export_ {

// The span points into the map's own buffer, so it is valid only while that entry stays in place
// unchanged. An entry stored with no bytes gives an empty span, not nullopt, which keeps empty and
// absent apart.
std::optional<std::span<const std::uint8_t>> find_blob(const BlobMap& blobs,
                                                       std::string_view name) {
  auto it = blobs.find(name);
  if (it == blobs.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second.data(), it->second.size());
}

std::expected<void, ExportError> check_digest(const BlobMap& blobs, const DigestReference& ref) {
  const auto stored = find_blob(blobs, ref.entry_name);
  if (!stored) return std::unexpected(ExportError::unsafe_entry(std::string(ref.entry_name)));
  return check_digest(*stored, ref);
}

std::expected<void, ExportError> check_digest(std::span<const std::uint8_t> stored,
                                              const DigestReference& ref) {
  // A wrong length and a wrong hash give the same error, so the caller cannot tell which check
  // failed.
  if (stored.size() != ref.expected_bytes) {
    return std::unexpected(ExportError::digest(std::string(ref.entry_name)));
  }
  // Exact comparison: upper-case hex in the manifest is a mismatch.
  if (crypto::sha256_hex(stored) != ref.expected_sha256) {
    return std::unexpected(ExportError::digest(std::string(ref.entry_name)));
  }
  return {};
}

// Takes over the blob, so the caller has no ciphertext left to retry with after a failure. The
// record id only names the record in errors and takes no part in the decryption.
std::expected<EntryBytes, ExportError> decrypt_record(
    std::span<const std::uint8_t> purpose_key, EntryBytes blob,
    const kestrove_shared::export_::SyncAadManifest& aad, std::string_view record_id) {
  // An unknown suite reads exactly like a tampered ciphertext.
  if (aad.suite != 1) return std::unexpected(ExportError::decrypt(std::string(record_id)));
  // Decoded after the suite check, so a record with both an unknown suite and a bad site id
  // reports Decrypt, not Base64.
  auto site_id = kestrove_shared::base64::decode(aad.site_id_base64);
  if (!site_id) return std::unexpected(ExportError::base64(site_id.error()));
  const crypto::envelope::AadSource source{
      .entity_type = aad.entity_type,
      .entity_id = aad.entity_id,
      .db_version = aad.db_version,
      .site_id = *site_id,
  };
  auto plaintext = crypto::envelope::open_in_place(purpose_key, std::move(blob), source);
  if (!plaintext) return std::unexpected(ExportError::decrypt(std::string(record_id)));
  // The dereferenced result is an lvalue, so without the move the plaintext would be copied into a
  // second buffer.
  return std::move(*plaintext);
}

}  // namespace kestrove_core::export_
