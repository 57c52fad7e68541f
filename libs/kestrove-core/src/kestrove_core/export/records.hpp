// Per-blob checks of the pipeline: the digest check that binds each stored blob to the
// signed manifest, and the decryption of one record's envelope with the sync purpose
// key and the record's associated data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrove_core/crypto/envelope.hpp"
#include "kestrove_core/export/error.hpp"
#include "kestrove_shared/export/manifest.hpp"

namespace kestrove_core::export_ {

// One blob as the manifest describes it.
struct DigestReference {
  std::string_view entry_name;
  std::string_view expected_sha256;  // 64 lower-case hex characters
  std::uint64_t expected_bytes = 0;
};

// Looks an entry up in a blob map (any map from entry name to byte vector).
template <typename BlobMap>
std::optional<std::span<const std::uint8_t>> find_blob(const BlobMap& blobs,
                                                       std::string_view name) {
  auto it = blobs.find(typename BlobMap::key_type(name));
  if (it == blobs.end()) return std::nullopt;
  return std::span<const std::uint8_t>(it->second.data(), it->second.size());
}

// `stored` is the blob found under ref.entry_name, or nothing when the map lacks it.
// UnsafeEntry when absent; Digest when the length differs (nothing hashed) or the digest
// text differs in any byte.
std::expected<void, ExportError> check_blob_digest(
    std::optional<std::span<const std::uint8_t>> stored, const DigestReference& ref);

template <typename BlobMap>
std::expected<void, ExportError> check_digest(const BlobMap& blobs, const DigestReference& ref) {
  return check_blob_digest(find_blob(blobs, ref.entry_name), ref);
}

// Decrypt naming `record_id` for an unknown suite or any envelope failure; Base64 when
// the site id does not decode. The plaintext is returned unparsed.
std::expected<kestrove_shared::json::PaddedBytes, ExportError> decrypt_record(
    std::span<const std::uint8_t> purpose_key, std::span<const std::uint8_t> blob,
    const kestrove_shared::export_::SyncAadManifest& aad, std::string_view record_id);

}  // namespace kestrove_core::export_
