/*
 * Hands the manifest's records to a JSON writer in order, from a ring of SLOTS buffers in which
 * record i occupies slot i % SLOTS. The callback given to ahead_ reads a record into its slot and
 * decrypts it at once if the key is there; otherwise open_next decrypts it when its turn comes.
 * For each record, write_next must get the Plaintext part first, since only that part moves next_
 * on.
 */
#include "kestrove_core/export/change_log_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "kestrove_shared/util/progress.hpp"

namespace kestrove_core::export_ {

namespace progress = kestrove_shared::progress;

ChangeLogStream::ChangeLogStream(ExportArchive& archive,
                                 const kestrove_shared::export_::ExportManifest& manifest)
    : ChangeLogStream(archive, manifest, plan_records(manifest)) {}

ChangeLogStream::ChangeLogStream(ExportArchive& archive,
                                 const kestrove_shared::export_::ExportManifest& manifest,
                                 RecordPlan plan)
    : archive_(archive),
      limits_(manifest),
      wrapped_keys_(std::move(plan.wrapped_keys)),
      records_(std::move(plan.records)),
      ahead_(records_.size(), SLOTS,
             [this](std::size_t i) { open_into(records_[i], slots_[i % SLOTS]); }) {
  // One buffer for every record: room for the largest that may be read.
  std::uint64_t largest = 0;
  for (const StreamRecord& r : records_) {
    largest = std::max(largest, limits_.stop_after(r.blob.digest.entry_name));
    if (r.metadata) largest = std::max(largest, limits_.stop_after(r.metadata->digest.entry_name));
  }
  // A signed size of 1000 counts as 1001 here. An entry without a signed size has no limit of its
  // own, which puts largest above the cap, and then nothing is reserved.
  if (largest <= MAX_BLOB_BYTES) {
    largest_ = static_cast<std::size_t>(largest);
    for (Slot& slot : slots_) slot.blob.reserve(largest_);
  }
}

ChangeLogStream::~ChangeLogStream() {
  // The callback fills slots_, so it is stopped before they are wiped.
  ahead_.stop();
  for (Slot& slot : slots_) slot.wipe();
}

void ChangeLogStream::write_next(kestrove_shared::json::Writer& w, PayloadPart part) {
  if (part == PayloadPart::Plaintext) {
    // The previous record is held until now because its metadata is written after its plaintext.
    if (next_ > 0) release(next_ - 1);
    const std::size_t index = next_++;
    Slot& opened = open_next(index);
    if (opened.plaintext_ok) {
      write_payload(w, opened.blob, opened.parsed);
    } else {
      w.null();
    }
    progress::advance();
  } else {
    // next_ is already one past the current record: after the third Plaintext call it is 3, and
    // the record is 2.
    const Slot& current = slots_[(next_ - 1) % SLOTS];
    if (current.metadata_ok) {
      write_metadata(w, current.metadata);
    } else {
      w.null();
    }
  }
}

void ChangeLogStream::check_rest() {
  ahead_.allow(records_.size());
  // Opens the remaining records without writing them, so that their faults are still recorded.
  for (; next_ < records_.size(); ++next_) {
    if (next_ > 0) release(next_ - 1);
    open_next(next_);
    progress::advance();
  }
}

void ChangeLogStream::expect_texts_up_to(std::size_t bytes) {
  ahead_.paused([&] {
    for (Slot& slot : slots_) slot.parsed.reserve(bytes);
  });
}

void ChangeLogStream::Slot::wipe() {
  parsed.clear();
  blob.wipe();
  metadata.wipe();
  sealed = plaintext_ok = metadata_ok = false;
}

ChangeLogStream::Slot& ChangeLogStream::open_next(std::size_t index) {
  Slot& slot = slots_[index % SLOTS];
  ahead_.take(index);
  if (slot.sealed && ahead_.key() != nullptr) unseal(records_[index], slot);
  ahead_.taken(index);
  return slot;
}

void ChangeLogStream::release(std::size_t index) {
  // Wiped before the release, because record index + SLOTS uses the same slot.
  slots_[index % SLOTS].wipe();
  ahead_.release(index);
}

void ChangeLogStream::open_into(const StreamRecord& r, Slot& slot) {
  slot.sealed = read_checked(r.blob, slot.blob);
  if (slot.sealed && ahead_.key() != nullptr) unseal(r, slot);
  slot.metadata_ok = r.metadata && read_checked(*r.metadata, slot.metadata) && !faults_.any();
}

void ChangeLogStream::unseal(const StreamRecord& r, Slot& slot) {
  // Cleared before any return, so open_next doesn't try the same blob again.
  slot.sealed = false;
  if (!faults_.decrypt_matters(r.decrypt_rank)) return;
  auto plain =
      decrypt_record(ahead_.key()->bytes(), std::move(slot.blob), *r.aad, std::string(r.id));
  if (!plain) {
    // The buffer went with the failed try, wiped.
    slot.blob = EntryBytes();
    faults_.decrypt(r.decrypt_rank, std::move(plain.error()));
    return;
  }
  slot.blob = std::move(*plain);
  slot.plaintext_ok = !faults_.any();
  if (slot.plaintext_ok) slot.parsed.parse(slot.blob.text(), slot.blob.capacity());
}

}  // namespace kestrove_core::export_
