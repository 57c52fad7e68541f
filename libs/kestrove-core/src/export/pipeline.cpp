/*
 * Turns an export archive into a single output document, running every check before any
 * decryption. The manifest is parsed, its signature verified and each blob's digest checked; only
 * then is the data key unlocked and a purpose key derived from it to decrypt the records. Blobs
 * are dropped from the shared map as records consume them, which limits how much ciphertext and
 * plaintext are held together. The plaintexts then go out as a raw change log or are replayed into
 * a database whose rows are written out. Any failure returns at once, and the output path is
 * touched only by the last call.
 */
#include "export/pipeline.hpp"

#include <string>

#include "crypto/kdf.hpp"
#include "export/archive.hpp"
#include "export/document.hpp"
#include "export/manifest.hpp"
#include "export/output.hpp"
#include "export/reconstruct.hpp"
#include "export/records.hpp"
#include "export/signature.hpp"
#include "export/unlock.hpp"
#include "util/progress.hpp"

namespace kestrove_core::export_ {

namespace shared = kestrove_shared::export_;
namespace progress = kestrove_shared::progress;

namespace {

// Stage 8: every blob is bound to the signed manifest before anything is unlocked.
std::expected<void, ExportError> check_digests(const shared::ExportManifest& m,
                                               const BlobMap& blobs) {
  // Each check hands over the path, hash and byte count that the manifest states for a blob, and
  // the first mismatch ends the whole run.
  for (const auto& c : m.changesets) {
    if (auto r = check_digest(blobs, {c.blob_path, c.ciphertext_sha256, c.ciphertext_bytes}); !r)
      return r;
  }
  for (const auto& d : m.datasets) {
    if (auto r = check_digest(blobs, {d.blob_path, d.ciphertext_sha256, d.ciphertext_bytes}); !r)
      return r;
    if (d.metadata_path && d.metadata_sha256 && d.metadata_bytes) {
      if (auto r = check_digest(blobs, {*d.metadata_path, *d.metadata_sha256, *d.metadata_bytes});
          !r)
        return r;
    }
  }
  // Wrapped keys are covered too, so unlock_data_key works on blobs whose digests have already
  // matched.
  for (const auto& w : m.wrapped_keys) {
    if (auto r = check_digest(blobs, {w.blob_path, w.blob_sha256, w.blob_bytes}); !r) return r;
  }
  if (m.checkpoint) {
    const auto& c = *m.checkpoint;
    if (auto r = check_digest(blobs, {c.blob_path, c.ciphertext_sha256, c.ciphertext_bytes}); !r)
      return r;
  }
  return {};
}

// Decrypts one record's blob and releases the ciphertext, which is not needed again.
std::expected<Plaintext, ExportError> decrypt_and_release(BlobMap& blobs,
                                                          const std::string& blob_path,
                                                          const kestrove_shared::SecretBuffer& key,
                                                          const shared::SyncAadManifest& aad,
                                                          const std::string& id) {
  // A blob can be consumed once. Since a successful decryption erases its entry, a second record
  // naming the same path would end here with an error.
  auto it = blobs.find(blob_path);
  if (it == blobs.end()) return std::unexpected(ExportError::unsafe_entry(blob_path));
  // The span points into the map's own buffer, so the entry may be erased only after decryption
  // has finished. On failure the entry stays in the map.
  auto plain = decrypt_record(
      key.bytes(), std::span<const std::uint8_t>(it->second.data(), it->second.size()), aad, id);
  if (!plain) return std::unexpected(plain.error());
  blobs.erase(it);
  return Plaintext(std::move(*plain));
}

}  // namespace

std::expected<void, ExportError> decrypt_archive_with_mode(
    const std::filesystem::path& archive_path, const std::filesystem::path& output,
    const UnlockSecret& unlock, const std::optional<std::vector<std::uint8_t>>& trusted_public_key,
    const ExportMode& mode) {
  // Stages 1-2: the container and the two documents, read before either is parsed.
  progress::begin(progress::Stage::Verifying);
  auto archive = open_export_archive(archive_path);
  if (!archive) return std::unexpected(archive.error());
  // Both documents are read under a size limit because nothing in the archive has been verified
  // yet.
  auto manifest_bytes = read_entry_bounded(*archive, MANIFEST_ENTRY, MAX_MANIFEST_BYTES);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto signature_bytes = read_entry_bounded(*archive, SIGNATURE_ENTRY, MAX_SIGNATURE_BYTES);
  if (!signature_bytes) return std::unexpected(signature_bytes.error());

  // Stage 3: parse and validate the manifest.
  std::string_view manifest_text(reinterpret_cast<const char*>(manifest_bytes->data()),
                                 manifest_bytes->size());
  // Parsing has to come before the signature check, since the manifest names the key version to
  // verify with. Until that check passes, the manifest is used only for its shape, its byte limit
  // and that version.
  auto manifest = shared::parse_manifest(manifest_text, manifest_bytes->capacity());
  if (!manifest) return std::unexpected(ExportError::manifest(manifest.error().message()));
  if (auto shape = manifest->validate_shape(); !shape) {
    return std::unexpected(ExportError::manifest(shape.error()));
  }
  // Stage 4: the signed byte total.
  if (auto r = check_signed_byte_limit(*manifest); !r) return std::unexpected(r.error());

  // Stage 5: the signature over the exact manifest bytes.
  std::string_view signature_text(reinterpret_cast<const char*>(signature_bytes->data()),
                                  signature_bytes->size());
  auto signature = shared::parse_signature(signature_text, signature_bytes->capacity());
  if (!signature) return std::unexpected(ExportError::manifest(signature.error().message()));
  SignatureFields fields{signature->algorithm, signature->signing_key_version,
                         signature->public_key_base64, signature->manifest_signature_base64};
  std::optional<std::span<const std::uint8_t>> override_key;
  // This is a view of the caller's vector, not a copy. Without a caller's key the option stays
  // empty and the compiled key ring supplies the trusted key.
  if (trusted_public_key) override_key = std::span<const std::uint8_t>(*trusted_public_key);
  // The check covers the bytes as read from the archive, not a re-serialised manifest, so
  // manifest_bytes must stay unchanged up to this point.
  if (auto r = verify_manifest_signature(*manifest_bytes, manifest->signing_key_version, fields,
                                         override_key);
      !r) {
    return std::unexpected(r.error());
  }
  // The raw manifest was needed only for the signature; free it before the blobs arrive.
  *manifest_bytes = EntryBytes();
  *signature_bytes = EntryBytes();

  // Stages 6-7: exactly the named entries, then their bytes.
  if (auto r = check_entry_set(*archive, *manifest); !r) return std::unexpected(r.error());
  progress::begin(progress::Stage::Reading, manifest->counts.ciphertext_bytes);
  auto blobs = read_blob_map(*archive, *manifest);
  if (!blobs) return std::unexpected(blobs.error());

  // Stage 8: digests.
  progress::begin(progress::Stage::Verifying);
  if (auto r = check_digests(*manifest, *blobs); !r) return std::unexpected(r.error());

  // Stages 9-10: the data key and the sync purpose key (both wipe themselves).
  progress::begin(
      progress::Stage::Decrypting,
      manifest->changesets.size() + manifest->datasets.size() + (manifest->checkpoint ? 1 : 0));
  auto data_key = unlock_data_key(std::span(manifest->wrapped_keys), *blobs, unlock);
  if (!data_key) return std::unexpected(data_key.error());
  // Records are decrypted with the derived key only, so the data key is replaced by an empty
  // buffer as soon as the derivation has succeeded.
  auto purpose_key = crypto::derive_purpose_key(data_key->bytes(), crypto::SYNC_PURPOSE);
  if (!purpose_key) return std::unexpected(ExportError::manifest(purpose_key.error().message()));
  *data_key = kestrove_shared::SecretBuffer();

  // Stages 11-13: every record, changesets first, then the checkpoint, then datasets.
  std::vector<ChangeLogEntry> changesets;
  changesets.reserve(manifest->changesets.size());
  for (const auto& c : manifest->changesets) {
    auto plain = decrypt_and_release(*blobs, c.blob_path, *purpose_key, c.aad, c.id);
    if (!plain) return std::unexpected(plain.error());
    // Entries keep manifest order, and the replay below receives them in that same order.
    changesets.push_back({c.id, c.created_at, std::move(*plain)});
    // One step per record matches the total announced above: 3 changesets, 1 checkpoint and 2
    // datasets make 6. Metadata blobs do not count as steps.
    progress::advance();
  }
  std::optional<ChangeLogEntry> checkpoint;
  if (manifest->checkpoint) {
    const auto& c = *manifest->checkpoint;
    auto plain = decrypt_and_release(*blobs, c.blob_path, *purpose_key, c.aad, c.id);
    if (!plain) return std::unexpected(plain.error());
    checkpoint = ChangeLogEntry{c.id, c.created_at, std::move(*plain)};
    progress::advance();
  }
  // Stage 14 is folded in: entries go to their family in manifest order.
  DatasetFamilies families;
  for (const auto& d : manifest->datasets) {
    auto plain = decrypt_and_release(*blobs, d.blob_path, *purpose_key, d.aad, d.id);
    if (!plain) return std::unexpected(plain.error());
    std::optional<Plaintext> metadata;
    if (d.metadata_path) {
      auto it = blobs->find(*d.metadata_path);
      if (it == blobs->end()) return std::unexpected(ExportError::unsafe_entry(*d.metadata_path));
      // Metadata is moved out of the map as stored; unlike the record itself, it goes through no
      // decryption here.
      metadata = Plaintext(std::move(it->second));
      blobs->erase(it);
    }
    families[dataset_family_name(d.data_type)].push_back({d.id, d.data_type, d.key, d.created_at,
                                                          d.updated_at, std::move(*plain),
                                                          std::move(metadata)});
    progress::advance();
  }
  *purpose_key = kestrove_shared::SecretBuffer();
  // Records and metadata were erased one by one; this drops whatever else is still in the map.
  blobs->clear();

  // Stages 15-16: the document for the mode, written atomically.
  if (std::holds_alternative<RawChangeLog>(mode)) {
    // The document takes over the plaintexts by move, so checkpoint, changesets and families must
    // not be used after this. The lambda may hold doc by reference because the writer runs before
    // write_output_atomically returns.
    ChangeLogDocument doc{manifest->export_id, manifest->account_id, std::move(checkpoint),
                          std::move(changesets), std::move(families)};
    progress::begin(progress::Stage::Writing);
    return write_output_atomically(output,
                                   [&doc](kestrove_shared::json::Writer& w) { doc.write(w); });
  }

  std::optional<ReplayItem> checkpoint_item;
  // A ReplayItem holds a pointer to the plaintext, not a copy, so checkpoint and changesets must
  // stay alive and unmoved until the replay is over.
  if (checkpoint) checkpoint_item = ReplayItem{checkpoint->id, &checkpoint->plaintext};
  std::vector<ReplayItem> items;
  items.reserve(changesets.size());
  for (const auto& c : changesets) items.push_back({c.id, &c.plaintext});
  // std::get throws if the mode holds some other alternative, so a newly added mode needs its own
  // branch before this call.
  auto state =
      reconstruct_entity_state(checkpoint_item, items, std::get<Reconstruct>(mode).crsqlite);
  if (!state) return std::unexpected(state.error());
  // The plaintexts are freed before writing starts. The pointers in items and checkpoint_item
  // dangle from here on, and the summary below must take its changeset count from the manifest,
  // because this vector is now empty.
  changesets.clear();
  checkpoint.reset();

  // The rows go from the still open database straight into the document.
  ReconstructedDocument doc{
      manifest->export_id, manifest->account_id,
      make_reconstruction_summary(manifest->checkpoint.has_value(), manifest->schema_version,
                                  manifest->changesets.size()),
      [&state](kestrove_shared::json::Writer& w) { return state->write_entity_families(w); },
      std::move(families)};
  progress::begin(progress::Stage::Writing);
  // Both doc and state are captured by reference and outlive this call. Unlike the raw branch, the
  // lambda returns the result of doc.write, since producing the rows can still fail at this stage.
  return write_output_atomically(
      output,
      FallibleDocumentWriter([&doc](kestrove_shared::json::Writer& w) { return doc.write(w); }));
}

}  // namespace kestrove_core::export_
