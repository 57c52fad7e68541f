#include "kestrove_core/export/pipeline.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove_core/crypto/kdf.hpp"
#include "kestrove_core/export/archive.hpp"
#include "kestrove_core/export/change_log_stream.hpp"
#include "kestrove_core/export/document.hpp"
#include "kestrove_core/export/output.hpp"
#include "kestrove_core/export/reconstruct.hpp"
#include "kestrove_core/export/record_intake.hpp"
#include "kestrove_core/export/record_walk.hpp"
#include "kestrove_core/export/records.hpp"
#include "kestrove_core/export/signed_archive.hpp"
#include "kestrove_core/export/unlock.hpp"
#include "kestrove_shared/export/manifest.hpp"
#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/progress.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::export_ {

namespace shared = kestrove_shared::export_;
namespace progress = kestrove_shared::progress;
namespace json = kestrove_shared::json;

namespace {

// The archive as the shared checks leave it. From here on `prefetch` stretches the secret,
// which needs none of the blobs.
std::expected<SignedArchive, ExportError> open_signed_and_prefetch(
    const std::filesystem::path& archive_path,
    const std::optional<std::vector<std::uint8_t>>& trusted_public_key, const UnlockSecret& unlock,
    std::optional<WrappingKeyPrefetch>& prefetch) {
  std::optional<std::span<const std::uint8_t>> override_key;
  if (trusted_public_key) override_key = std::span<const std::uint8_t>(*trusted_public_key);
  ASSIGN_OR_RETURN(SignedArchive opened, open_signed_archive(archive_path, override_key));
  prefetch.emplace(opened.manifest.wrapped_keys, unlock);
  return opened;
}

// The sync purpose key; the data key it comes from wipes itself on return, and so does
// anything the prefetch still holds.
std::expected<kestrove_shared::SecretBuffer, ExportError> unlock_purpose_key(
    const shared::ExportManifest& manifest, const BlobMap& blobs, const UnlockSecret& unlock,
    std::optional<WrappingKeyPrefetch>& prefetch) {
  ASSIGN_OR_RETURN(
      const kestrove_shared::SecretBuffer data_key,
      unlock_data_key(
          manifest.wrapped_keys, [&blobs](std::string_view name) { return find_blob(blobs, name); },
          unlock, prefetch ? &*prefetch : nullptr));
  prefetch.reset();
  return as_manifest_error(crypto::derive_purpose_key(data_key.bytes(), crypto::SYNC_PURPOSE));
}

// Starts the decryption stage: reads and checks the wrapped keys, then unlocks the purpose key
// while `records` reads its first record ahead. An unlock fault joins the records' faults,
// and no key comes back.
template <class Records>
std::optional<kestrove_shared::SecretBuffer> unlock_reading_ahead(
    Records& records, const shared::ExportManifest& manifest, const UnlockSecret& unlock,
    std::optional<WrappingKeyPrefetch>& prefetch) {
  std::optional<kestrove_shared::SecretBuffer> purpose_key;
  progress::begin(
      progress::Stage::Decrypting,
      manifest.changesets.size() + manifest.datasets.size() + (manifest.checkpoint ? 1 : 0));
  const BlobMap wrapped_keys = records.read_wrapped_keys();
  if (!records.faults().any()) {
    records.read_first_ahead();
    auto key = unlock_purpose_key(manifest, wrapped_keys, unlock, prefetch);
    if (key) {
      purpose_key = std::move(*key);
    } else {
      records.faults().unlock(std::move(key.error()));
    }
  }
  prefetch.reset();
  return purpose_key;
}

// ---- The change log, record by record ----

// The entries of the change-log document, their payloads left to the stream.
ChangeLogDocument change_log_outline(const shared::ExportManifest& manifest) {
  ChangeLogDocument doc;
  doc.export_id = manifest.export_id;
  doc.account_id = manifest.account_id;
  if (manifest.checkpoint) {
    doc.checkpoint_base =
        ChangeLogEntry{manifest.checkpoint->id, manifest.checkpoint->created_at, {}};
  }
  doc.crdt_change_log.reserve(manifest.changesets.size());
  for (const auto& c : manifest.changesets) doc.crdt_change_log.push_back({c.id, c.created_at, {}});
  for (const auto& d : manifest.datasets) {
    std::optional<Plaintext> metadata;
    if (d.metadata_path) metadata.emplace();
    doc.dataset_families[dataset_family_name(d.data_type)].push_back(
        {d.id, d.data_type, d.key, d.created_at, d.updated_at, {}, std::move(metadata)});
  }
  return doc;
}

std::expected<void, ExportError> stream_change_log(
    const std::filesystem::path& archive_path, const std::filesystem::path& output,
    const UnlockSecret& unlock, const std::optional<std::vector<std::uint8_t>>& trusted_public_key,
    std::optional<WrappingKeyPrefetch>& prefetch) {
  ASSIGN_OR_RETURN(auto opened,
                   open_signed_and_prefetch(archive_path, trusted_public_key, unlock, prefetch));
  auto& [archive, manifest] = opened;
  ChangeLogStream stream(archive, manifest);
  auto purpose_key = unlock_reading_ahead(stream, manifest, unlock, prefetch);
  if (!purpose_key) {
    stream.check_rest();
    return std::unexpected(*stream.faults().first());
  }
  // No plaintext is longer than its blob. Beyond a few MiB, growing as the texts come costs
  // little against parsing them, and such a parser is not kept anyway.
  stream.expect_texts_up_to(std::min(stream.largest_blob(), json::ParsedText::KEPT_CAPACITY));
  stream.use_key(*std::move(purpose_key));
  purpose_key.reset();
  ChangeLogDocument doc = change_log_outline(manifest);
  doc.payloads = [&stream](json::Writer& w, PayloadPart part) { stream.write_next(w, part); };
  bool begun = false;
  auto written = write_output_atomically(
      output, FallibleDocumentWriter([&](json::Writer& w) -> std::expected<void, ExportError> {
        begun = true;
        // The bytes written count once the records are done; until then, the records do.
        w.count_progress(false);
        doc.write(w);
        w.count_progress(true);
        if (auto fault = stream.faults().first()) return std::unexpected(std::move(*fault));
        progress::begin(progress::Stage::Writing);
        return {};
      }));
  if (!written && !begun) {
    // The output could not be begun: a fault of the records still comes first.
    stream.check_rest();
    if (auto fault = stream.faults().first()) return std::unexpected(std::move(*fault));
  }
  return written;
}

// ---- The reconstruction, replayed while the records arrive ----

std::expected<void, ExportError> reconstruct_document(
    const std::filesystem::path& archive_path, const std::filesystem::path& output,
    const UnlockSecret& unlock, const std::optional<std::vector<std::uint8_t>>& trusted_public_key,
    std::optional<WrappingKeyPrefetch>& prefetch, const std::filesystem::path& crsqlite) {
  ASSIGN_OR_RETURN(auto opened,
                   open_signed_and_prefetch(archive_path, trusted_public_key, unlock, prefetch));
  auto& [archive, manifest] = opened;
  RecordIntake intake(archive, manifest);
  auto purpose_key = unlock_reading_ahead(intake, manifest, unlock, prefetch);
  if (!purpose_key) return std::unexpected(*intake.finish());
  intake.use_key(*std::move(purpose_key));
  purpose_key.reset();
  intake.open_first();

  auto state = reconstruct_entity_state(intake, crsqlite);
  // A fault of the records comes before any of the replay's.
  if (auto fault = intake.finish()) return std::unexpected(std::move(*fault));
  if (!state) return std::unexpected(state.error());

  // The rows go from the still open database straight into the document.
  ReconstructedDocument doc{
      manifest.export_id, manifest.account_id,
      make_reconstruction_summary(manifest.checkpoint.has_value(), manifest.schema_version,
                                  manifest.changesets.size()),
      [&state](kestrove_shared::json::Writer& w) { return state->write_entity_families(w); },
      intake.take_datasets()};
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
  if (std::holds_alternative<RawChangeLog>(mode)) {
    return stream_change_log(archive_path, output, unlock, trusted_public_key, prefetch);
  }
  return reconstruct_document(archive_path, output, unlock, trusted_public_key, prefetch,
                              std::get<Reconstruct>(mode).crsqlite);
}

}  // namespace kestrove_core::export_
