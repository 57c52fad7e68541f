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
#include "kestrove_core/export/archive.hpp"
#include "kestrove_core/export/error.hpp"
#include "kestrove_shared/export/manifest.hpp"

namespace kestrove_core::export_ {

// One blob as the manifest describes it.
struct DigestReference {
  std::string_view entry_name;
  std::string_view expected_sha256;  // 64 lower-case hex characters
  std::uint64_t expected_bytes = 0;
};

// The bytes stored under `name`, or nothing when the map lacks it.
std::optional<std::span<const std::uint8_t>> find_blob(const BlobMap& blobs, std::string_view name);

// UnsafeEntry when the blob is absent; Digest when its length differs (nothing hashed)
// or the digest text differs in any byte.
std::expected<void, ExportError> check_digest(const BlobMap& blobs, const DigestReference& ref);
// The same for bytes in hand.
std::expected<void, ExportError> check_digest(std::span<const std::uint8_t> stored,
                                              const DigestReference& ref);

// Decrypt naming `record_id` for an unknown suite or any envelope failure; Base64 when
// the site id does not decode. The blob is decrypted in its own buffer, which comes back
// holding the plaintext, unparsed.
std::expected<EntryBytes, ExportError> decrypt_record(
    std::span<const std::uint8_t> purpose_key, EntryBytes blob,
    const kestrove_shared::export_::SyncAadManifest& aad, std::string_view record_id);

}  // namespace kestrove_core::export_
