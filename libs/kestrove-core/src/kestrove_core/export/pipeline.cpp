#include "kestrove_core/export/pipeline.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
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
#include "kestrove_core/export/records_ahead.hpp"
#include "kestrove_core/export/signature.hpp"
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

// Every entry with a signed digest, in the order the digests are checked: changesets,
// datasets (each one's metadata after it), wrapped keys, checkpoint.
std::vector<DigestReference> digest_references(const shared::ExportManifest& m) {
  std::vector<DigestReference> refs;
  for (const auto& c : m.changesets) {
    refs.push_back({c.blob_path, c.ciphertext_sha256, c.ciphertext_bytes});
  }
  for (const auto& d : m.datasets) {
    refs.push_back({d.blob_path, d.ciphertext_sha256, d.ciphertext_bytes});
    if (d.metadata_path && d.metadata_sha256 && d.metadata_bytes) {
      refs.push_back({*d.metadata_path, *d.metadata_sha256, *d.metadata_bytes});
    }
  }
  for (const auto& w : m.wrapped_keys) refs.push_back({w.blob_path, w.blob_sha256, w.blob_bytes});
  if (m.checkpoint) {
    const auto& c = *m.checkpoint;
    refs.push_back({c.blob_path, c.ciphertext_sha256, c.ciphertext_bytes});
  }
  return refs;
}

// The archive whose manifest is trusted and whose entries are exactly those it names.
// From here on `prefetch` stretches the secret, which needs none of the blobs.
struct SignedArchive {
  ExportArchive archive;
  shared::ExportManifest manifest;
};

std::expected<SignedArchive, ExportError> open_signed_archive(
    const std::filesystem::path& archive_path,
    const std::optional<std::vector<std::uint8_t>>& trusted_public_key, const UnlockSecret& unlock,
    std::optional<WrappingKeyPrefetch>& prefetch) {
  progress::begin(progress::Stage::Verifying);
  ASSIGN_OR_RETURN(ExportArchive archive, open_export_archive(archive_path));
  ASSIGN_OR_RETURN(shared::ExportManifest manifest,
                   read_signed_manifest(archive, trusted_public_key));
  RETURN_IF_ERROR(check_entry_set(archive, manifest));
  prefetch.emplace(manifest.wrapped_keys, unlock);
  return SignedArchive{std::move(archive), std::move(manifest)};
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

// ---- The change log, record by record ----
//
// The raw document needs nothing but each record's plaintext, in document order, so no
// record is held past its turn: each blob is read into one reused buffer, checked against
// its signed digest, decrypted where it lies and written, and the buffer wiped for the next
// one. Whatever is decrypted or written was digest-checked in that same read. Reading the
// whole archive first would write all of it into memory the process has never used.
//
// A fault does not end the walk at once: every entry is still read and checked, so the run
// reports the fault the whole-archive order reports (a read fault by the entry's name order,
// then a digest fault in check order, the unlock, a decryption fault in decryption order,
// the output last), and nothing is put in place.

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
  const shared::SyncAadManifest* aad = nullptr;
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

RecordPlan plan_records(const shared::ExportManifest& manifest) {
  RecordPlan plan;
  std::map<std::string_view, std::size_t, std::less<>> read_ranks;
  for (std::string_view name : expected_entry_names(manifest)) {
    read_ranks.emplace(name, read_ranks.size());
  }
  // Digest ranks are the check order of the whole-archive path.
  const std::vector<DigestReference> refs = digest_references(manifest);
  std::map<std::string_view, std::size_t, std::less<>> digest_ranks;
  for (const DigestReference& ref : refs) digest_ranks.emplace(ref.entry_name, digest_ranks.size());
  const auto entry = [&](std::string_view name) {
    StreamEntry e;
    e.digest.entry_name = name;
    e.read_rank = read_ranks.at(name);
    if (auto rank = digest_ranks.find(name); rank != digest_ranks.end()) {
      e.checked = true;
      e.digest = refs[rank->second];
      e.digest_rank = rank->second;
    }
    return e;
  };
  std::vector<StreamRecord> changesets;
  for (std::size_t i = 0; i < manifest.changesets.size(); ++i) {
    const auto& c = manifest.changesets[i];
    changesets.push_back({entry(c.blob_path), std::nullopt, &c.aad, c.id, i});
  }
  std::vector<StreamRecord> datasets;
  const std::size_t dataset_base = manifest.changesets.size() + 1;
  for (std::size_t i = 0; i < manifest.datasets.size(); ++i) {
    const auto& d = manifest.datasets[i];
    StreamRecord r{entry(d.blob_path), std::nullopt, &d.aad, d.id, dataset_base + i};
    if (d.metadata_path) {
      r.metadata = entry(*d.metadata_path);
    }
    datasets.push_back(std::move(r));
  }
  for (const auto& w : manifest.wrapped_keys) {
    plan.wrapped_keys.push_back(entry(w.blob_path));
  }
  if (manifest.checkpoint) {
    const auto& c = *manifest.checkpoint;
    plan.records.push_back(
        {entry(c.blob_path), std::nullopt, &c.aad, c.id, manifest.changesets.size()});
  }
  // Document order: the checkpoint, the changesets, then the datasets family by family.
  std::ranges::move(changesets, std::back_inserter(plan.records));
  std::map<std::string, std::vector<std::size_t>> families;
  for (std::size_t i = 0; i < manifest.datasets.size(); ++i) {
    families[dataset_family_name(manifest.datasets[i].data_type)].push_back(i);
  }
  for (const auto& [family, members] : families) {
    for (std::size_t i : members) plan.records.push_back(std::move(datasets[i]));
  }
  return plan;
}

// Reads one entry into `into` and checks its digest; false, with the fault noted.
bool read_checked(ExportArchive& archive, const SignedReadLimits& limits, StreamFaults& faults,
                  const StreamEntry& e, EntryBytes& into) {
  auto read = read_entry_into(archive, e.digest.entry_name, MAX_BLOB_BYTES,
                              limits.stop_after(e.digest.entry_name), into);
  if (!read) {
    faults.read(e.read_rank, std::move(read.error()));
    return false;
  }
  if (!e.checked) return true;
  auto checked = check_digest(std::span<const std::uint8_t>(into.data(), into.size()), e.digest);
  if (!checked) {
    faults.digest(e.digest_rank, std::move(checked.error()));
    return false;
  }
  return true;
}

// The wrapped-key blobs, read and checked first: the unlock needs them.
BlobMap read_wrapped_keys(ExportArchive& archive, const SignedReadLimits& limits,
                          StreamFaults& faults, const std::vector<StreamEntry>& wrapped_keys) {
  BlobMap blobs;
  for (const StreamEntry& e : wrapped_keys) {
    EntryBytes bytes;
    if (read_checked(archive, limits, faults, e, bytes)) {
      blobs.emplace(e.digest.entry_name, std::move(bytes));
    }
  }
  return blobs;
}

constexpr std::size_t MAX_PARSER_PRESIZE = std::size_t{16} << 20;

class ChangeLogStream {
 public:
  ChangeLogStream(ExportArchive& archive, const shared::ExportManifest& manifest)
      : ChangeLogStream(archive, manifest, plan_records(manifest)) {}
  ChangeLogStream(const ChangeLogStream&) = delete;
  ChangeLogStream& operator=(const ChangeLogStream&) = delete;
  ~ChangeLogStream() {
    ahead_.stop();
    for (Slot& slot : slots_) slot.wipe();
  }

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
  void use_key(kestrove_shared::SecretBuffer key) {
    ahead_.paused([&] { key_ = std::move(key); });
    ahead_.allow(records_.size());
  }

  // The next record's part in document order, into `w`; after a fault, a null stands in
  // (the document is then never put in place). While a record is written, the next ones
  // are read, checked, decrypted and parsed on a second thread into the other slots.
  void write_next(json::Writer& w, PayloadPart part) {
    if (part == PayloadPart::Plaintext) {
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
      const Slot& current = slots_[(next_ - 1) % SLOTS];
      if (current.metadata_ok) {
        write_metadata(w, current.metadata);
      } else {
        w.null();
      }
    }
  }

  // The records not yet reached, read, checked and decrypted without writing them.
  void check_rest() {
    ahead_.allow(records_.size());
    for (; next_ < records_.size(); ++next_) {
      if (next_ > 0) release(next_ - 1);
      open_next(next_);
      progress::advance();
    }
  }

  // Readies each slot's parser for texts of up to `bytes` bytes; before use_key(), while the
  // second thread parses nothing.
  void expect_texts_up_to(std::size_t bytes) {
    ahead_.paused([&] {
      for (Slot& slot : slots_) slot.parsed.reserve(bytes);
    });
  }

 private:
  ChangeLogStream(ExportArchive& archive, const shared::ExportManifest& manifest, RecordPlan plan)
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
      if (r.metadata)
        largest = std::max(largest, limits_.stop_after(r.metadata->digest.entry_name));
    }
    if (largest <= MAX_BLOB_BYTES) {
      largest_ = static_cast<std::size_t>(largest);
      for (Slot& slot : slots_) slot.blob.reserve(largest_);
    }
  }

  // A record as opened: its plaintext where its blob was read, parsed by the slot's own
  // parser, and its metadata, each flagged when it may be written.
  struct Slot {
    EntryBytes blob;
    json::ParsedText parsed;
    EntryBytes metadata;
    bool sealed = false;  // the blob is read and checked, but was not decrypted: no key yet
    bool plaintext_ok = false;
    bool metadata_ok = false;
    void wipe() {
      parsed.clear();
      blob.wipe();
      metadata.wipe();
      sealed = plaintext_ok = metadata_ok = false;
    }
  };

  // Record `index` opened into its slot: by the second thread, or here once that thread is
  // gone; decrypted now if it was read before the key was there.
  Slot& open_next(std::size_t index) {
    Slot& slot = slots_[index % SLOTS];
    ahead_.take(index);
    if (slot.sealed && key_) unseal(records_[index], slot);
    if (ahead_.done_after(index)) key_.reset();
    return slot;
  }

  // Record `index` is written: its slot is wiped and may take a later record.
  void release(std::size_t index) {
    slots_[index % SLOTS].wipe();
    ahead_.release(index);
  }

  // Opens a record into `slot`: reads and checks its blob, decrypts and parses it when the
  // key is there, then reads and checks its metadata.
  void open_into(const StreamRecord& r, Slot& slot) {
    slot.sealed = read_checked(r.blob, slot.blob);
    if (slot.sealed && key_) unseal(r, slot);
    slot.metadata_ok = r.metadata && read_checked(*r.metadata, slot.metadata) && !faults_.any();
  }

  // Decrypts a checked blob where it lies and parses it, while that can still matter; the
  // plaintext may be written when no fault has been found so far.
  void unseal(const StreamRecord& r, Slot& slot) {
    slot.sealed = false;
    if (!faults_.decrypt_matters(r.decrypt_rank)) return;
    auto plain = decrypt_record(key_->bytes(), std::move(slot.blob), *r.aad, std::string(r.id));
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

  bool read_checked(const StreamEntry& e, EntryBytes& into) {
    return export_::read_checked(archive_, limits_, faults_, e, into);
  }

  ExportArchive& archive_;
  SignedReadLimits limits_;
  std::vector<StreamEntry> wrapped_keys_;
  std::vector<StreamRecord> records_;
  std::size_t next_ = 0;
  std::optional<kestrove_shared::SecretBuffer> key_;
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

std::expected<void, ExportError> stream_change_log(
    const std::filesystem::path& archive_path, const std::filesystem::path& output,
    const UnlockSecret& unlock, const std::optional<std::vector<std::uint8_t>>& trusted_public_key,
    std::optional<WrappingKeyPrefetch>& prefetch) {
  ASSIGN_OR_RETURN(auto opened,
                   open_signed_archive(archive_path, trusted_public_key, unlock, prefetch));
  auto& [archive, manifest] = opened;
  ChangeLogStream stream(archive, manifest);
  auto purpose_key = unlock_reading_ahead(stream, manifest, unlock, prefetch);
  if (!purpose_key) {
    stream.check_rest();
    return std::unexpected(*stream.faults().first());
  }
  // No plaintext is longer than its blob. Beyond a few MiB, growing as the texts come costs
  // little against parsing them.
  stream.expect_texts_up_to(std::min(stream.largest_blob(), MAX_PARSER_PRESIZE));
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
//
// The replay takes the checkpoint and then the changesets one at a time, and the document
// needs the datasets only at its end, so the replay starts as soon as the key and the first
// item are there: a second thread reads, checks and decrypts the records in document order,
// each into a buffer of its own, while the replay works through the ones before. As in the
// change log's walk, every entry is read and checked whatever turns up, and the fault of
// the whole-archive order is reported; the replay's own fault counts only when the records
// have none, and a fault of theirs stops the replay at its next item.
class RecordIntake final : public ReplaySource {
 public:
  RecordIntake(ExportArchive& archive, const shared::ExportManifest& manifest)
      : RecordIntake(archive, manifest, plan_records(manifest)) {}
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
  void use_key(kestrove_shared::SecretBuffer key) {
    ahead_.paused([&] { key_ = std::move(key); });
    ahead_.allow(records_.size());
  }

  // Waits for the first record to be opened, so that the decryption shows as begun before
  // the replay takes over the display; the other records are opened while it runs.
  void open_first() {
    if (records_.empty()) return;
    open(0);
    progress::advance();
  }

  std::size_t size() const override { return replayed_; }
  std::size_t text_bytes() const override { return text_bytes_; }
  std::expected<ReplayItem, ExportError> next() override {
    const std::size_t index = next_++;
    Opened& record = open(index);
    if (auto fault = faults_.first()) return std::unexpected(std::move(*fault));
    return ReplayItem{std::string(records_[index].id), Plaintext(std::move(record.blob))};
  }

  // Opens every record the replay has not taken; the first fault of the records and the
  // unlock, if any.
  std::optional<ExportError> finish() {
    ahead_.allow(records_.size());
    for (; next_ < records_.size(); ++next_) {
      Opened& record = open(next_);
      // A changeset the replay did not reach is not needed past its checks.
      if (next_ < replayed_) record.blob = EntryBytes();
    }
    return faults_.first();
  }

  // The datasets' plaintexts and metadata, once finish() found no fault.
  DatasetFamilies take_datasets() {
    DatasetFamilies families;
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

 private:
  RecordIntake(ExportArchive& archive, const shared::ExportManifest& manifest, RecordPlan plan)
      : archive_(archive),
        manifest_(manifest),
        limits_(manifest),
        arenas_(manifest, limits_),
        wrapped_keys_(std::move(plan.wrapped_keys)),
        records_(std::move(plan.records)),
        opened_(records_.size()),
        replayed_(manifest.changesets.size() + (manifest.checkpoint ? 1 : 0)),
        ahead_(records_.size(), 0, [this](std::size_t i) { open_into(records_[i], opened_[i]); }) {
    for (const auto& c : manifest.changesets) text_bytes_ += c.ciphertext_bytes;
    if (manifest.checkpoint) text_bytes_ += manifest.checkpoint->ciphertext_bytes;
  }

  // A record as opened: its blob, decrypted where it lies once the key is there, and its
  // metadata.
  struct Opened {
    EntryBytes blob;
    EntryBytes metadata;
    bool sealed = false;  // the blob is read and checked, but was not decrypted: no key yet
  };

  // Record `index` opened: by the second thread, or here once that thread is gone; decrypted
  // now if it was read before the key was there.
  Opened& open(std::size_t index) {
    Opened& record = opened_[index];
    if (index < ready_) return record;
    ahead_.take(index);
    if (record.sealed && key_) unseal(records_[index], record);
    ready_ = index + 1;
    if (ahead_.done_after(index)) key_.reset();
    return record;
  }

  // Reads and checks a record's blob, into room the arenas keep for it, decrypts it when the
  // key is there, then reads and checks its metadata.
  void open_into(const StreamRecord& r, Opened& record) {
    record.sealed = read_checked(r.blob, record.blob);
    if (record.sealed && key_) unseal(r, record);
    if (r.metadata) read_checked(*r.metadata, record.metadata);
  }

  bool read_checked(const StreamEntry& e, EntryBytes& into) {
    const std::uint64_t limit =
        std::min(MAX_BLOB_BYTES + 1, limits_.stop_after(e.digest.entry_name));
    into = arenas_.arena_for(e.digest.entry_name)->take(static_cast<std::size_t>(limit));
    return export_::read_checked(archive_, limits_, faults_, e, into);
  }

  // Decrypts a checked blob where it lies, while that can still decide the outcome.
  void unseal(const StreamRecord& r, Opened& record) {
    record.sealed = false;
    if (!faults_.decrypt_matters(r.decrypt_rank)) {
      record.blob = EntryBytes();
      return;
    }
    auto plain = decrypt_record(key_->bytes(), std::move(record.blob), *r.aad, std::string(r.id));
    if (!plain) {
      faults_.decrypt(r.decrypt_rank, std::move(plain.error()));
      return;
    }
    record.blob = std::move(*plain);
  }

  ExportArchive& archive_;
  const shared::ExportManifest& manifest_;
  SignedReadLimits limits_;
  BlobArenas arenas_;
  std::vector<StreamEntry> wrapped_keys_;
  std::vector<StreamRecord> records_;
  std::vector<Opened> opened_;  // record i's, in document order
  std::size_t replayed_ = 0;    // the checkpoint and the changesets: the records first
  std::size_t text_bytes_ = 0;
  std::size_t next_ = 0;   // the next record the replay or finish() takes
  std::size_t ready_ = 0;  // records [0, ready_) are opened, as far as this thread goes
  std::optional<kestrove_shared::SecretBuffer> key_;
  StreamFaults faults_;
  // Last: its thread ends before anything it writes goes away. Before the key, it reads only
  // the first record; the archive is that thread's alone while it lives.
  RecordsAhead ahead_;
};

std::expected<void, ExportError> reconstruct_document(
    const std::filesystem::path& archive_path, const std::filesystem::path& output,
    const UnlockSecret& unlock, const std::optional<std::vector<std::uint8_t>>& trusted_public_key,
    std::optional<WrappingKeyPrefetch>& prefetch, const std::filesystem::path& crsqlite) {
  ASSIGN_OR_RETURN(auto opened,
                   open_signed_archive(archive_path, trusted_public_key, unlock, prefetch));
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
