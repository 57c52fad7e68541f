// The walk of an archive's records once its manifest is trusted, shared by both output modes:
// every entry the walk reads, with its ranks in the orders in which faults are reported, and
// the first fault of each stage. A fault does not end the walk at once: every entry is still
// read and checked, so the run reports the fault the whole-archive order reports (a read
// fault by the entry's name order, then a digest fault in check order, the unlock, a
// decryption fault in decryption order, the output last), and nothing is put in place.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrove_core/export/archive.hpp"
#include "kestrove_core/export/error.hpp"
#include "kestrove_core/export/records.hpp"
#include "kestrove_shared/export/manifest.hpp"

namespace kestrove_core::export_ {

// One entry as the walk reads it: its signed digest and where it stands in the orders in
// which read and digest faults are reported.
struct StreamEntry {
  DigestReference digest;
  bool checked = false;  // whether the manifest gives it a digest to check
  std::size_t read_rank = 0;
  std::size_t digest_rank = 0;
};

// One record in document order.
struct StreamRecord {
  StreamEntry blob;
  std::optional<StreamEntry> metadata;  // a dataset's entry stored in the clear
  const kestrove_shared::export_::SyncAadManifest* aad = nullptr;
  std::string_view id;
  std::size_t decrypt_rank = 0;
};

// The first fault of each stage, by rank; the stage order decides between them. Both
// threads of the stream note faults, so every call takes the lock.
class StreamFaults {
 public:
  void read(std::size_t rank, ExportError e) { keep(read_, rank, std::move(e)); }
  void digest(std::size_t rank, ExportError e) { keep(digest_, rank, std::move(e)); }
  void unlock(ExportError e) {
    const std::lock_guard lock(mutex_);
    unlock_ = std::move(e);
  }
  void decrypt(std::size_t rank, ExportError e) { keep(decrypt_, rank, std::move(e)); }

  bool any() const {
    const std::lock_guard lock(mutex_);
    return read_ || digest_ || unlock_ || decrypt_;
  }
  // Whether decrypting the record of `rank` could still decide the outcome.
  bool decrypt_matters(std::size_t rank) const {
    const std::lock_guard lock(mutex_);
    return !read_ && !digest_ && !unlock_ && (!decrypt_ || rank < decrypt_->rank);
  }
  std::optional<ExportError> first() const {
    const std::lock_guard lock(mutex_);
    if (read_) return read_->error;
    if (digest_) return digest_->error;
    if (unlock_) return unlock_;
    if (decrypt_) return decrypt_->error;
    return std::nullopt;
  }

 private:
  struct Ranked {
    std::size_t rank;
    ExportError error;
  };
  void keep(std::optional<Ranked>& slot, std::size_t rank, ExportError e) {
    const std::lock_guard lock(mutex_);
    if (!slot || rank < slot->rank) slot = Ranked{rank, std::move(e)};
  }
  mutable std::mutex mutex_;
  std::optional<Ranked> read_;
  std::optional<Ranked> digest_;
  std::optional<ExportError> unlock_;
  std::optional<Ranked> decrypt_;
};

// Every entry a record walk reads, with its ranks in the orders in which read, digest and
// decryption faults are reported: the wrapped keys, and the records in document order (the
// checkpoint, the changesets, then the datasets family by family), which is also the order
// in which the replay takes the checkpoint and the changesets.
struct RecordPlan {
  std::vector<StreamEntry> wrapped_keys;
  std::vector<StreamRecord> records;
};

RecordPlan plan_records(const kestrove_shared::export_::ExportManifest& manifest);

// Reads one entry into `into` and checks its digest; false, with the fault noted.
bool read_checked(ExportArchive& archive, const SignedReadLimits& limits, StreamFaults& faults,
                  const StreamEntry& e, EntryBytes& into);

// The wrapped-key blobs, read and checked first: the unlock needs them.
BlobMap read_wrapped_keys(ExportArchive& archive, const SignedReadLimits& limits,
                          StreamFaults& faults, const std::vector<StreamEntry>& wrapped_keys);

// The walk without a key: every entry it would read (the wrapped keys, each record's blob
// and metadata) read in turn into one reused buffer and checked against its signed digest,
// nothing decrypted. The fault a run would report first among those, or none.
std::optional<ExportError> check_record_entries(
    ExportArchive& archive, const kestrove_shared::export_::ExportManifest& manifest);

}  // namespace kestrove_core::export_
