// The two documents at the root of an export archive: the manifest, which accounts for
// every other entry, and the detached signature over the manifest's exact bytes. The
// records are plain values that own their text; the readers accept the object form and
// the positional array form of every record and report the first fault with its position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove_shared::export_ {

struct ExportCounts {
  std::uint64_t changesets = 0;
  std::uint64_t datasets = 0;
  std::uint64_t wrapped_keys = 0;
  // The signed byte total: every blob size plus every dataset's metadata size.
  std::uint64_t ciphertext_bytes = 0;

  bool operator==(const ExportCounts&) const = default;
};

// Associated data bound into every encrypted record's envelope.
struct SyncAadManifest {
  std::uint8_t suite = 0;
  std::string entity_type;
  std::string entity_id;
  std::int64_t db_version = 0;
  std::string site_id_base64;

  bool operator==(const SyncAadManifest&) const = default;
};

struct ChangesetExportRecord {
  std::string id;
  std::string blob_path;
  std::string ciphertext_sha256;
  std::uint64_t ciphertext_bytes = 0;
  SyncAadManifest aad;
  std::string created_at;
  std::optional<std::int64_t> relay_sequence;

  bool operator==(const ChangesetExportRecord&) const = default;
};

struct CheckpointExportRecord {
  std::string id;
  std::string blob_path;
  std::string ciphertext_sha256;
  std::uint64_t ciphertext_bytes = 0;
  SyncAadManifest aad;
  std::int64_t coverage_relay_sequence = 0;
  std::string verified_at;
  std::string created_at;

  bool operator==(const CheckpointExportRecord&) const = default;
};

struct DatasetExportRecord {
  std::string id;
  std::string data_type;
  std::string key;
  std::string blob_path;
  std::string ciphertext_sha256;
  std::uint64_t ciphertext_bytes = 0;
  std::optional<std::string> metadata_path;
  std::optional<std::string> metadata_sha256;
  std::optional<std::uint64_t> metadata_bytes;
  SyncAadManifest aad;
  std::string created_at;
  std::string updated_at;

  bool operator==(const DatasetExportRecord&) const = default;
};

struct WrappedKeyExportRecord {
  std::string id;
  std::string kind;
  std::int32_t version = 0;
  std::string blob_path;
  std::string blob_sha256;
  std::uint64_t blob_bytes = 0;
  std::optional<std::string> salt_base64;
  std::string created_at;

  bool operator==(const WrappedKeyExportRecord&) const = default;
};

struct ExportManifest {
  std::uint32_t schema_version = 0;
  std::string export_id;
  std::string account_id;
  std::string created_at;
  std::string expires_at;
  std::uint32_t signing_key_version = 0;
  ExportCounts counts;
  std::vector<ChangesetExportRecord> changesets;
  std::vector<DatasetExportRecord> datasets;
  std::vector<WrappedKeyExportRecord> wrapped_keys;
  std::optional<CheckpointExportRecord> checkpoint;
  std::optional<std::int64_t> relay_head_sequence;

  // Consistency of the manifest on its own (counts, identities, paths, relay tail):
  // nothing, or the first rule it breaks as one of the fixed messages. Defined in
  // export/validate.cpp.
  std::expected<void, std::string> validate_shape() const;

  bool operator==(const ExportManifest&) const = default;
};

struct ExportSignature {
  std::string algorithm;
  std::uint32_t signing_key_version = 0;
  std::string public_key_base64;
  std::string manifest_signature_base64;

  bool operator==(const ExportSignature&) const = default;
};

// A document that breaks a reading rule: what is wrong and where reading stopped (line
// and column count from 1; the column counts bytes).
struct ReaderError {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // description + " at line L column C"
  std::string message() const;
};

// Both readers take the document's bytes unchanged. `capacity` may exceed bytes.size()
// when the buffer already has json::padding() readable bytes after the data; then the
// document is read in place instead of being copied once.
std::expected<ExportManifest, ReaderError> parse_manifest(std::string_view bytes,
                                                          std::size_t capacity = 0);
std::expected<ExportSignature, ReaderError> parse_signature(std::string_view bytes,
                                                            std::size_t capacity = 0);

}  // namespace kestrove_shared::export_
