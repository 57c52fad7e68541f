// The change log's records, one at a time in document order. The raw document needs nothing
// but each record's plaintext, so no record is held past its turn: each blob is read into a
// reused buffer, checked against its signed digest, decrypted where it lies and written, and
// the buffer wiped for a later one. Whatever is decrypted or written was digest-checked in
// that same read. Reading the whole archive first would write all of it into memory the
// process has never used.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "kestrove_core/export/archive.hpp"
#include "kestrove_core/export/document.hpp"
#include "kestrove_core/export/record_walk.hpp"
#include "kestrove_core/export/records_ahead.hpp"
#include "kestrove_shared/export/manifest.hpp"
#include "kestrove_shared/util/json.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::export_ {

class ChangeLogStream {
 public:
  ChangeLogStream(ExportArchive& archive, const kestrove_shared::export_::ExportManifest& manifest);
  ChangeLogStream(const ChangeLogStream&) = delete;
  ChangeLogStream& operator=(const ChangeLogStream&) = delete;
  ~ChangeLogStream();

  // The faults found so far, once the second thread has nothing more it may open.
  StreamFaults& faults() {
    ahead_.settle();
    return faults_;
  }
  // The most bytes any record's blob may hold (0 when some record has no signed size).
  std::size_t largest_blob() const { return largest_; }

  // The wrapped-key blobs, read and checked first: the unlock needs them.
  BlobMap read_wrapped_keys() {
    return export_::read_wrapped_keys(archive_, limits_, faults_, wrapped_keys_);
  }

  // Starts reading and checking the first record on the second thread, for while the key
  // is still being derived; it is decrypted once its turn comes.
  void read_first_ahead() { ahead_.allow(1); }

  // Decrypts with `key`, and opens every record ahead from now on. The key is wiped as soon
  // as no record is left to decrypt.
  void use_key(kestrove_shared::SecretBuffer key) { ahead_.use_key(std::move(key)); }

  // The next record's part in document order, into `w`; after a fault, a null stands in
  // (the document is then never put in place). While a record is written, the next ones
  // are read, checked, decrypted and parsed on a second thread into the other slots.
  void write_next(kestrove_shared::json::Writer& w, PayloadPart part);

  // The records not yet reached, read, checked and decrypted without writing them.
  void check_rest();

  // Readies each slot's parser for texts of up to `bytes` bytes; before use_key(), while the
  // second thread parses nothing.
  void expect_texts_up_to(std::size_t bytes);

 private:
  // A record as opened: its plaintext where its blob was read, parsed by the slot's own
  // parser, and its metadata, each flagged when it may be written.
  struct Slot {
    EntryBytes blob;
    kestrove_shared::json::ParsedText parsed;
    EntryBytes metadata;
    bool sealed = false;  // the blob is read and checked, but was not decrypted: no key yet
    bool plaintext_ok = false;
    bool metadata_ok = false;
    void wipe();
  };

  ChangeLogStream(ExportArchive& archive, const kestrove_shared::export_::ExportManifest& manifest,
                  RecordPlan plan);
  // Record `index` opened into its slot: by the second thread, or here once that thread is
  // gone; decrypted now if it was read before the key was there.
  Slot& open_next(std::size_t index);
  // Record `index` is written: its slot is wiped and may take a later record.
  void release(std::size_t index);
  // Opens a record into `slot`: reads and checks its blob, decrypts and parses it when the
  // key is there, then reads and checks its metadata.
  void open_into(const StreamRecord& r, Slot& slot);
  // Decrypts a checked blob where it lies and parses it, while that can still matter; the
  // plaintext may be written when no fault has been found so far.
  void unseal(const StreamRecord& r, Slot& slot);
  bool read_checked(const StreamEntry& e, EntryBytes& into) {
    return export_::read_checked(archive_, limits_, faults_, e, into);
  }

  ExportArchive& archive_;
  SignedReadLimits limits_;
  std::vector<StreamEntry> wrapped_keys_;
  std::vector<StreamRecord> records_;
  std::size_t next_ = 0;
  std::size_t largest_ = 0;
  StreamFaults faults_;
  // Record i is opened into slot i % SLOTS: while one is written, the second thread may
  // open the next ones, which evens out records that take the two threads unequal times.
  static constexpr std::size_t SLOTS = 3;
  std::array<Slot, SLOTS> slots_;
  // Last: its thread ends (in the destructor's body) before anything it writes goes away.
  // Before the key, it reads only the first record.
  RecordsAhead ahead_;
};

}  // namespace kestrove_core::export_
