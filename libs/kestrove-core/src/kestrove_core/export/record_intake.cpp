/*
 * Reads the planned records of an archive, checks and decrypts them, and hands the checkpoint and
 * changesets to the replay while dataset blobs wait in their slots. open() brings a record from
 * the read-ahead into its slot; next() and finish() share one cursor, so finish() carries on where
 * the replay stopped. Faults gather in one place, and finish() has to run before take_datasets()
 * moves the datasets out.
 */
#include "kestrove_core/export/record_intake.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "kestrove_shared/util/progress.hpp"

namespace kestrove_core::export_ {

namespace progress = kestrove_shared::progress;

RecordIntake::RecordIntake(ExportArchive& archive,
                           const kestrove_shared::export_::ExportManifest& manifest)
    : RecordIntake(archive, manifest, plan_records(manifest)) {}

RecordIntake::RecordIntake(ExportArchive& archive,
                           const kestrove_shared::export_::ExportManifest& manifest,
                           RecordPlan plan)
    : archive_(archive),
      manifest_(manifest),
      limits_(manifest),
      arenas_(manifest, limits_),
      wrapped_keys_(std::move(plan.wrapped_keys)),
      records_(std::move(plan.records)),
      opened_(records_.size()),
      replayed_(manifest.changesets.size() + (manifest.checkpoint ? 1 : 0)),
      ahead_(records_.size(), 0, [this](std::size_t i) { open_into(records_[i], opened_[i]); }) {
  // Ciphertext sizes serve as the estimate, since they are known before anything is decrypted;
  // datasets are not replayed and do not count.
  for (const auto& c : manifest.changesets) text_bytes_ += c.ciphertext_bytes;
  if (manifest.checkpoint) text_bytes_ += manifest.checkpoint->ciphertext_bytes;
}

void RecordIntake::open_first() {
  if (records_.empty()) return;
  open(0);
  progress::advance();
}

std::expected<ReplayItem, ExportError> RecordIntake::next() {
  const std::size_t index = next_++;
  Opened& record = open(index);
  if (auto fault = faults_.first()) return std::unexpected(std::move(*fault));
  return ReplayItem{std::string(records_[index].id), Plaintext(std::move(record.blob))};
}

std::optional<ExportError> RecordIntake::finish() {
  ahead_.allow(records_.size());
  // Without a key the records are still read and checked but stay sealed, so a failed unlock is
  // weighed against their faults too.
  for (; next_ < records_.size(); ++next_) {
    Opened& record = open(next_);
    // A changeset the replay did not reach is not needed past its checks.
    if (next_ < replayed_) record.blob = EntryBytes();
  }
  return faults_.first();
}

DatasetFamilies RecordIntake::take_datasets() {
  DatasetFamilies families;
  // Ranks leave a place for the checkpoint even when there is none, unlike replayed_. With three
  // changesets and no checkpoint, the datasets start at record 3 but at rank 4, so rank 5 is
  // datasets[1].
  const std::size_t dataset_base = manifest_.changesets.size() + 1;
  for (std::size_t i = replayed_; i < records_.size(); ++i) {
    const auto& d = manifest_.datasets[records_[i].decrypt_rank - dataset_base];
    std::optional<Plaintext> metadata;
    if (d.metadata_path) metadata = Plaintext(std::move(opened_[i].metadata));
    // The records come family by family, each in manifest order.
    families[dataset_family_name(d.data_type)].push_back(
        {d.id, d.data_type, d.key, d.created_at, d.updated_at,
         Plaintext(std::move(opened_[i].blob)), std::move(metadata)});
  }
  return families;
}

RecordIntake::Opened& RecordIntake::open(std::size_t index) {
  Opened& record = opened_[index];
  if (index < ready_) return record;
  ahead_.take(index);
  // A record read ahead before the key arrived is still sealed here.
  if (record.sealed && ahead_.key() != nullptr) unseal(records_[index], record);
  // Marks all lower indexes as opened too, so records must be opened in ascending order without
  // gaps.
  ready_ = index + 1;
  ahead_.taken(index);
  return record;
}

void RecordIntake::open_into(const StreamRecord& r, Opened& record) {
  record.sealed = read_checked(r.blob, record.blob);
  if (record.sealed && ahead_.key() != nullptr) unseal(r, record);
  if (r.metadata) read_checked(*r.metadata, record.metadata);
}

bool RecordIntake::read_checked(const StreamEntry& e, EntryBytes& into) {
  const std::uint64_t limit = std::min(MAX_BLOB_BYTES + 1, limits_.stop_after(e.digest.entry_name));
  into = arenas_.arena_for(e.digest.entry_name)->take(static_cast<std::size_t>(limit));
  return export_::read_checked(archive_, limits_, faults_, e, into);
}

void RecordIntake::unseal(const StreamRecord& r, Opened& record) {
  // Cleared before the outcome is known, so open() does not try again on a blob that was dropped
  // or moved into a failed decryption.
  record.sealed = false;
  if (!faults_.decrypt_matters(r.decrypt_rank)) {
    record.blob = EntryBytes();
    return;
  }
  auto plain =
      decrypt_record(ahead_.key()->bytes(), std::move(record.blob), *r.aad, std::string(r.id));
  if (!plain) {
    faults_.decrypt(r.decrypt_rank, std::move(plain.error()));
    return;
  }
  record.blob = std::move(*plain);
}

}  // namespace kestrove_core::export_
