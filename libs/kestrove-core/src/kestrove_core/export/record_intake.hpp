// The reconstruction's records, replayed while they arrive. The replay takes the checkpoint
// and then the changesets one at a time, and the document needs the datasets only at its
// end, so the replay starts as soon as the key and the first item are there: a second thread
// reads, checks and decrypts the records in document order, each into a buffer of its own,
// while the replay works through the ones before. As in the change log's walk, every entry
// is read and checked whatever turns up, and the fault of the whole-archive order is
// reported; the replay's own fault counts only when the records have none, and a fault of
// theirs stops the replay at its next item.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "kestrove_core/export/archive.hpp"
#include "kestrove_core/export/document.hpp"
#include "kestrove_core/export/reconstruct.hpp"
#include "kestrove_core/export/record_walk.hpp"
#include "kestrove_core/export/records_ahead.hpp"
#include "kestrove_shared/export/manifest.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::export_ {

class RecordIntake final : public ReplaySource {
 public:
  RecordIntake(ExportArchive& archive, const kestrove_shared::export_::ExportManifest& manifest);
  RecordIntake(const RecordIntake&) = delete;
  RecordIntake& operator=(const RecordIntake&) = delete;

  StreamFaults& faults() { return faults_; }

  BlobMap read_wrapped_keys() {
    return export_::read_wrapped_keys(archive_, limits_, faults_, wrapped_keys_);
  }

  // Starts reading and checking the first record, for while the key is still being derived.
  void read_first_ahead() { ahead_.allow(1); }

  // Decrypts with `key`, and opens every record from now on. The key is wiped as soon as no
  // record is left to decrypt.
  void use_key(kestrove_shared::SecretBuffer key) { ahead_.use_key(std::move(key)); }

  // Waits for the first record to be opened, so that the decryption shows as begun before
  // the replay takes over the display; the other records are opened while it runs.
  void open_first();

  std::size_t size() const override { return replayed_; }
  std::size_t text_bytes() const override { return text_bytes_; }
  std::expected<ReplayItem, ExportError> next() override;

  // Opens every record the replay has not taken; the first fault of the records and the
  // unlock, if any.
  std::optional<ExportError> finish();

  // The datasets' plaintexts and metadata, once finish() found no fault.
  DatasetFamilies take_datasets();

 private:
  // A record as opened: its blob, decrypted where it lies once the key is there, and its
  // metadata.
  struct Opened {
    EntryBytes blob;
    EntryBytes metadata;
    bool sealed = false;  // the blob is read and checked, but was not decrypted: no key yet
  };

  RecordIntake(ExportArchive& archive, const kestrove_shared::export_::ExportManifest& manifest,
               RecordPlan plan);
  // Record `index` opened: by the second thread, or here once that thread is gone; decrypted
  // now if it was read before the key was there.
  Opened& open(std::size_t index);
  // Reads and checks a record's blob, into room the arenas keep for it, decrypts it when the
  // key is there, then reads and checks its metadata.
  void open_into(const StreamRecord& r, Opened& record);
  bool read_checked(const StreamEntry& e, EntryBytes& into);
  // Decrypts a checked blob where it lies, while that can still decide the outcome.
  void unseal(const StreamRecord& r, Opened& record);

  ExportArchive& archive_;
  const kestrove_shared::export_::ExportManifest& manifest_;
  SignedReadLimits limits_;
  BlobArenas arenas_;
  std::vector<StreamEntry> wrapped_keys_;
  std::vector<StreamRecord> records_;
  std::vector<Opened> opened_;  // record i's, in document order
  std::size_t replayed_ = 0;    // the checkpoint and the changesets: the records first
  std::size_t text_bytes_ = 0;
  std::size_t next_ = 0;   // the next record the replay or finish() takes
  std::size_t ready_ = 0;  // records [0, ready_) are opened, as far as this thread goes
  StreamFaults faults_;
  // Last: its thread ends before anything it writes goes away. Before the key, it reads only
  // the first record; the archive is that thread's alone while it lives.
  RecordsAhead ahead_;
};

}  // namespace kestrove_core::export_
