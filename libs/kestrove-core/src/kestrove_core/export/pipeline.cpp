#include "kestrove_core/export/pipeline.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrove_core/crypto/kdf.hpp"
#include "kestrove_core/export/archive.hpp"
#include "kestrove_core/export/document.hpp"
#include "kestrove_core/export/output.hpp"
#include "kestrove_core/export/reconstruct.hpp"
#include "kestrove_core/export/records.hpp"
#include "kestrove_core/export/signature.hpp"
#include "kestrove_core/export/unlock.hpp"
#include "kestrove_shared/export/manifest.hpp"
#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/progress.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::export_ {

namespace shared = kestrove_shared::export_;
namespace progress = kestrove_shared::progress;

namespace {

// The manifest once its signature is checked, and every blob it names once its digest
// matches: nothing in here has been decrypted yet.
struct VerifiedExport {
  shared::ExportManifest manifest;
  BlobMap blobs;
};

// The plaintext of every record, grouped as the documents write them.
struct DecryptedRecords {
  std::vector<ChangeLogEntry> changesets;
  std::optional<ChangeLogEntry> checkpoint;
  DatasetFamilies families;
};

std::string_view as_text(const EntryBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A failure of a document reader, a shape rule or key derivation is reported as a
// manifest error with the lower layer's text.
template <typename T, typename E>
std::expected<T, ExportError> as_manifest_error(std::expected<T, E>&& result) {
  if (!result) {
    if constexpr (std::is_same_v<E, std::string>) {
      return std::unexpected(ExportError::manifest(std::move(result).error()));
    } else {
      return std::unexpected(ExportError::manifest(result.error().message()));
    }
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Reads, parses and checks both documents. The raw bytes are needed only for the
// signature, so they are freed on return, before the blobs arrive.
std::expected<shared::ExportManifest, ExportError> read_signed_manifest(
    ExportArchive& archive, const std::optional<std::vector<std::uint8_t>>& trusted_public_key) {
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
  std::optional<std::span<const std::uint8_t>> override_key;
  if (trusted_public_key) override_key = std::span<const std::uint8_t>(*trusted_public_key);
  RETURN_IF_ERROR(verify_manifest_signature(
      std::span<const std::uint8_t>(manifest_bytes.data(), manifest_bytes.size()),
      manifest.signing_key_version, signature, override_key));
  return manifest;
}

// Every blob is bound to the signed manifest before anything is unlocked.
std::expected<void, ExportError> check_digests(const shared::ExportManifest& m,
                                               const BlobMap& blobs) {
  for (const auto& c : m.changesets) {
    RETURN_IF_ERROR(check_digest(blobs, {c.blob_path, c.ciphertext_sha256, c.ciphertext_bytes}));
  }
  for (const auto& d : m.datasets) {
    RETURN_IF_ERROR(check_digest(blobs, {d.blob_path, d.ciphertext_sha256, d.ciphertext_bytes}));
    if (d.metadata_path && d.metadata_sha256 && d.metadata_bytes) {
      RETURN_IF_ERROR(
          check_digest(blobs, {*d.metadata_path, *d.metadata_sha256, *d.metadata_bytes}));
    }
  }
  for (const auto& w : m.wrapped_keys) {
    RETURN_IF_ERROR(check_digest(blobs, {w.blob_path, w.blob_sha256, w.blob_bytes}));
  }
  if (m.checkpoint) {
    const auto& c = *m.checkpoint;
    RETURN_IF_ERROR(check_digest(blobs, {c.blob_path, c.ciphertext_sha256, c.ciphertext_bytes}));
  }
  return {};
}

// The container holds exactly the entries the trusted manifest names, and each blob
// matches its signed digest. Once the manifest is trusted, `prefetch` starts stretching the
// secret, which needs none of the blobs, while they are read and checked.
std::expected<VerifiedExport, ExportError> open_and_verify(
    const std::filesystem::path& archive_path,
    const std::optional<std::vector<std::uint8_t>>& trusted_public_key, const UnlockSecret& unlock,
    std::optional<WrappingKeyPrefetch>& prefetch) {
  progress::begin(progress::Stage::Verifying);
  ASSIGN_OR_RETURN(ExportArchive archive, open_export_archive(archive_path));
  ASSIGN_OR_RETURN(shared::ExportManifest manifest,
                   read_signed_manifest(archive, trusted_public_key));
  RETURN_IF_ERROR(check_entry_set(archive, manifest));
  prefetch.emplace(manifest.wrapped_keys, unlock);
  progress::begin(progress::Stage::Reading, manifest.counts.ciphertext_bytes);
  ASSIGN_OR_RETURN(BlobMap blobs, read_blob_map(archive, manifest));
  progress::begin(progress::Stage::Verifying);
  RETURN_IF_ERROR(check_digests(manifest, blobs));
  return VerifiedExport{std::move(manifest), std::move(blobs)};
}

// The sync purpose key; the data key it comes from wipes itself on return, and so does
// anything the prefetch still holds.
std::expected<kestrove_shared::SecretBuffer, ExportError> unlock_purpose_key(
    const VerifiedExport& verified, const UnlockSecret& unlock,
    std::optional<WrappingKeyPrefetch>& prefetch) {
  ASSIGN_OR_RETURN(
      const kestrove_shared::SecretBuffer data_key,
      unlock_data_key(
          verified.manifest.wrapped_keys,
          [&verified](std::string_view name) { return find_blob(verified.blobs, name); }, unlock,
          prefetch ? &*prefetch : nullptr));
  prefetch.reset();
  return as_manifest_error(crypto::derive_purpose_key(data_key.bytes(), crypto::SYNC_PURPOSE));
}

// Decrypts one record's blob where it lies: its buffer leaves the map and becomes the
// plaintext.
std::expected<Plaintext, ExportError> decrypt_and_release(BlobMap& blobs,
                                                          const std::string& blob_path,
                                                          const kestrove_shared::SecretBuffer& key,
                                                          const shared::SyncAadManifest& aad,
                                                          const std::string& id) {
  auto node = blobs.extract(blob_path);
  if (node.empty()) return std::unexpected(ExportError::unsafe_entry(blob_path));
  ASSIGN_OR_RETURN(auto plain, decrypt_record(key.bytes(), std::move(node.mapped()), aad, id));
  return Plaintext(std::move(plain));
}

// Changesets first, then the checkpoint, then the datasets, each into its family in
// manifest order. Takes the blobs so that every one is gone when this returns.
std::expected<DecryptedRecords, ExportError> decrypt_records(
    const shared::ExportManifest& manifest, BlobMap blobs,
    const kestrove_shared::SecretBuffer& purpose_key) {
  DecryptedRecords records;
  records.changesets.reserve(manifest.changesets.size());
  for (const auto& c : manifest.changesets) {
    ASSIGN_OR_RETURN(Plaintext plain,
                     decrypt_and_release(blobs, c.blob_path, purpose_key, c.aad, c.id));
    records.changesets.push_back({c.id, c.created_at, std::move(plain)});
    progress::advance();
  }
  if (manifest.checkpoint) {
    const auto& c = *manifest.checkpoint;
    ASSIGN_OR_RETURN(Plaintext plain,
                     decrypt_and_release(blobs, c.blob_path, purpose_key, c.aad, c.id));
    records.checkpoint = ChangeLogEntry{c.id, c.created_at, std::move(plain)};
    progress::advance();
  }
  for (const auto& d : manifest.datasets) {
    ASSIGN_OR_RETURN(Plaintext plain,
                     decrypt_and_release(blobs, d.blob_path, purpose_key, d.aad, d.id));
    // Metadata is stored in the clear; it moves over as it is.
    std::optional<Plaintext> metadata;
    if (d.metadata_path) {
      auto it = blobs.find(*d.metadata_path);
      if (it == blobs.end()) return std::unexpected(ExportError::unsafe_entry(*d.metadata_path));
      metadata = Plaintext(std::move(it->second));
      blobs.erase(it);
    }
    records.families[dataset_family_name(d.data_type)].push_back(
        {d.id, d.data_type, d.key, d.created_at, d.updated_at, std::move(plain),
         std::move(metadata)});
    progress::advance();
  }
  return records;
}

// The document for the mode, written atomically.
std::expected<void, ExportError> write_document(const std::filesystem::path& output,
                                                const shared::ExportManifest& manifest,
                                                DecryptedRecords records, const ExportMode& mode) {
  auto& [changesets, checkpoint, families] = records;
  if (std::holds_alternative<RawChangeLog>(mode)) {
    ChangeLogDocument doc{manifest.export_id, manifest.account_id, std::move(checkpoint),
                          std::move(changesets), std::move(families)};
    progress::begin(progress::Stage::Writing);
    return write_output_atomically(output,
                                   [&doc](kestrove_shared::json::Writer& w) { doc.write(w); });
  }

  // The replay takes the plaintexts and releases each one as soon as it is parsed.
  std::optional<ReplayItem> checkpoint_item;
  if (checkpoint) checkpoint_item = ReplayItem{checkpoint->id, std::move(checkpoint->plaintext)};
  std::vector<ReplayItem> items;
  items.reserve(changesets.size());
  for (auto& c : changesets) items.push_back({c.id, std::move(c.plaintext)});
  changesets.clear();
  checkpoint.reset();
  auto state = reconstruct_entity_state(std::move(checkpoint_item), std::move(items),
                                        std::get<Reconstruct>(mode).crsqlite);
  if (!state) return std::unexpected(state.error());

  // The rows go from the still open database straight into the document.
  ReconstructedDocument doc{
      manifest.export_id, manifest.account_id,
      make_reconstruction_summary(manifest.checkpoint.has_value(), manifest.schema_version,
                                  manifest.changesets.size()),
      [&state](kestrove_shared::json::Writer& w) { return state->write_entity_families(w); },
      std::move(families)};
  progress::begin(progress::Stage::Writing);
  return write_output_atomically(
      output,
      FallibleDocumentWriter([&doc](kestrove_shared::json::Writer& w) { return doc.write(w); }));
}

}  // namespace

std::expected<void, ExportError> decrypt_archive_with_mode(
    const std::filesystem::path& archive_path, const std::filesystem::path& output,
    const UnlockSecret& unlock, const std::optional<std::vector<std::uint8_t>>& trusted_public_key,
    const ExportMode& mode) {
  // Declared first, so that on every path out its thread is joined and its key wiped.
  std::optional<WrappingKeyPrefetch> prefetch;
  ASSIGN_OR_RETURN(VerifiedExport verified,
                   open_and_verify(archive_path, trusted_public_key, unlock, prefetch));
  const shared::ExportManifest& manifest = verified.manifest;
  progress::begin(
      progress::Stage::Decrypting,
      manifest.changesets.size() + manifest.datasets.size() + (manifest.checkpoint ? 1 : 0));
  ASSIGN_OR_RETURN(kestrove_shared::SecretBuffer purpose_key,
                   unlock_purpose_key(verified, unlock, prefetch));
  auto records = decrypt_records(manifest, std::move(verified.blobs), purpose_key);
  // The key is not needed past decryption, whatever its outcome.
  purpose_key = kestrove_shared::SecretBuffer();
  if (!records) return std::unexpected(std::move(records).error());
  return write_document(output, manifest, std::move(*records), mode);
}

}  // namespace kestrove_core::export_
