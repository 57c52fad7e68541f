// The export archive as a ZIP container: which archives are opened at all, which entry
// names are tolerated, how much may be read from each entry, and whether the archive
// holds exactly the entries the signed manifest accounts for. The only code that touches
// the ZIP file; libzip does the format, this adds the limits and the entry policy.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_core/export/error.hpp"
#include "kestrove_shared/export/manifest.hpp"
#include "kestrove_shared/util/json.hpp"

struct zip;

namespace kestrove_core::export_ {

// Limits, all inclusive.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 268435456;
inline constexpr std::uint64_t MAX_ARCHIVE_ENTRIES = 100000;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 67108864;
inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = 16384;
inline constexpr std::uint64_t MAX_BLOB_BYTES = 268435456;
inline constexpr std::uint64_t MAX_COMPRESSION_RATIO = 20;
inline constexpr std::uint64_t MAX_SIGNED_CIPHERTEXT_BYTES = 268435456;

inline constexpr std::string_view MANIFEST_ENTRY = "manifest.json";
inline constexpr std::string_view SIGNATURE_ENTRY = "signature.json";

// An entry's complete uncompressed bytes, padded for the JSON reader, so a document can
// be parsed in place: parse_manifest(bytes.text(), bytes.capacity()).
using EntryBytes = kestrove_shared::json::PaddedBytes;

// Entry name to bytes, for every entry the manifest names except the two documents.
using BlobMap = std::map<std::string, EntryBytes, std::less<>>;

// An opened archive: the read-only file, libzip's view of the central directory, and the
// entry names. A name listed more than once counts once and means its last record.
class ExportArchive {
 public:
  ExportArchive(ExportArchive&&) noexcept;
  ExportArchive& operator=(ExportArchive&&) noexcept;
  ~ExportArchive();

  // Every entry name, in byte order.
  const std::set<std::string, std::less<>>& entry_names() const { return entry_names_; }

 private:
  struct Closer {
    void operator()(::zip* z) const;
  };
  ExportArchive() = default;

  std::unique_ptr<::zip, Closer> zip_;
  // The error of the last failed read of the file (0: none), which libzip reports under some
  // of its layers as the end of the data.
  std::shared_ptr<int> read_errno_ = std::make_shared<int>(0);
  std::set<std::string, std::less<>> entry_names_;
  // Name to the index of its last central-directory record.
  std::map<std::string, std::uint64_t, std::less<>> records_;

  friend std::expected<ExportArchive, ExportError> open_export_archive(
      const std::filesystem::path& path);
  friend std::expected<void, ExportError> read_entry_into(ExportArchive& archive,
                                                          std::string_view name, std::uint64_t cap,
                                                          std::uint64_t stop_after,
                                                          EntryBytes& into);
};

// Size limit, ZIP structure, entry count, and for every entry its local header,
// encryption, compression method and a container-safe name. Reads no entry data.
std::expected<ExportArchive, ExportError> open_export_archive(const std::filesystem::path& path);

// The uncompressed bytes of one entry, at most `cap` of them: the declared size, the
// compression ratio and the file type are checked first, and the data is read until it
// ends (CRC-32 checked) or exceeds the cap. With `stop_after`, reading also stops once
// that many bytes have arrived, and those bytes are returned (unchecked) when they are
// within the cap: for an entry whose exact length is already known, so that a longer
// one fails its length check later without being read whole. With `arena`, the bytes are
// read into a piece of it with room for that many bytes.
std::expected<EntryBytes, ExportError> read_entry_bounded(
    ExportArchive& archive, std::string_view name, std::uint64_t cap,
    std::uint64_t stop_after = std::numeric_limits<std::uint64_t>::max(),
    kestrove_shared::json::PaddedArena* arena = nullptr);

// The same read into `into`, which is emptied first and keeps its room: a buffer reused
// from entry to entry, so that reading many entries touches no fresh memory once it has
// room for the largest. Its old bytes are overwritten, not wiped.
std::expected<void, ExportError> read_entry_into(ExportArchive& archive, std::string_view name,
                                                 std::uint64_t cap, std::uint64_t stop_after,
                                                 EntryBytes& into);

// How far each entry of a trusted manifest is read: its signed byte count + 1, so that one
// that is longer fails its length check in its turn without ever being held whole; no
// bound of its own (only the reader's cap) for an entry without a signed size.
class SignedReadLimits {
 public:
  explicit SignedReadLimits(const kestrove_shared::export_::ExportManifest& manifest);
  std::uint64_t stop_after(std::string_view name) const;

 private:
  std::map<std::string_view, std::uint64_t, std::less<>> signed_bytes_;
};

// Room for every blob of a trusted manifest, sized by their signed byte counts: two
// arenas, one per lifetime. The changesets and the checkpoint can be released as a whole
// once replayed, while the datasets stay for the document. The signed total is capped, so
// the arenas are too; their pages are touched only as data arrives.
class BlobArenas {
 public:
  BlobArenas(const kestrove_shared::export_::ExportManifest& manifest,
             const SignedReadLimits& limits);
  // The arena the bytes of entry `name` are read into.
  kestrove_shared::json::PaddedArena* arena_for(std::string_view name);

 private:
  std::set<std::string_view, std::less<>> replayed_;
  kestrove_shared::json::PaddedArena replayed_arena_;
  kestrove_shared::json::PaddedArena kept_arena_;
};

// The signed byte total of a validated manifest against MAX_SIGNED_CIPHERTEXT_BYTES.
std::expected<void, ExportError> check_signed_byte_limit(
    const kestrove_shared::export_::ExportManifest& manifest);

// The two documents and every blob and metadata path of the manifest, in byte order.
// The views point into the manifest.
std::set<std::string_view> expected_entry_names(
    const kestrove_shared::export_::ExportManifest& manifest);

// The archive's entry names must be exactly the manifest's expected names.
std::expected<void, ExportError> check_entry_set(
    const ExportArchive& archive, const kestrove_shared::export_::ExportManifest& manifest);

// Every expected entry except the two documents, each capped at MAX_BLOB_BYTES, read in
// byte order of the names; the first failure ends it. The manifest is trusted by now, so
// an entry is read only up to its signed byte count + 1: one that is longer fails its
// length check in its turn without ever being held whole. Those signed sizes also size
// the arenas the blobs are read into.
std::expected<BlobMap, ExportError> read_blob_map(
    ExportArchive& archive, const kestrove_shared::export_::ExportManifest& manifest);

// Whether the container accepts an entry name at all (stricter path rules come from the
// manifest's validation).
bool is_container_safe_name(std::string_view name);

// Fault injection for tests; off in normal runs. A non-zero errno makes every read of the
// archive file that touches bytes [read_fails_from, read_fails_to) fail with it.
struct ArchiveFaults {
  int read_errno = 0;
  std::uint64_t read_fails_from = 0;
  std::uint64_t read_fails_to = 0;
};
ArchiveFaults& archive_faults();

}  // namespace kestrove_core::export_
