// Every archive, document and changeset of the fuzz corpus has the outcome it must have,
// not merely no crash: a hostile container is refused with the exact error for the
// property that makes it hostile, at the step where that property is met first, a
// well-formed archive decrypts, each document reads or fails with its exact reader
// message, and each changeset applies or is rolled back with its exact error. Each table is
// its folder's contract: a file without a row, or a row without a file, fails, so a new
// seed or reproducer states what it is expected to produce. Changesets are applied each
// to a fresh database, so no row's outcome depends on the files before it.
//
// Two outcomes per archive:
// - intake: open the archive, then read every entry (in byte order of the names, each
//   under the cap of its kind) as if a manifest named them all; the first refusal, or
//   the entries read. This reaches entry properties the whole run cannot get to when an
//   archive lacks the two documents.
// - run: the whole decryption, as a user would start it, with the recovery code the
//   well-formed archives were made for and the public key their signature document names
//   (a self-consistency key: trust is not what these files test). The check without a
//   secret must fail the same way, or find the archive intact where it decrypts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_core/export/archive.hpp"
#include "kestrove_core/export/pipeline.hpp"
#include "kestrove_core/export/verify.hpp"
#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_core/storage/database.hpp"
#include "kestrove_shared/export/manifest.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace ex = kestrove_core::export_;

namespace {

const fs::path ARCHIVES_DIR = fs::path(KESTROVE_FUZZ_CORPUS) / "archive";
const fs::path DOCUMENTS_DIR = fs::path(KESTROVE_FUZZ_CORPUS) / "manifest";
const fs::path CHANGESETS_DIR = fs::path(KESTROVE_FUZZ_CORPUS) / "changeset";
// The recovery code fuzz_make_seeds wraps the well-formed archives' data key for.
constexpr std::string_view RECOVERY_CODE = "K7QD-9XWM-3HTB-E5RA-VN2C-8PJF";

struct Expected {
  const char* intake;
  const char* run;
};

// What a user reads when an archive has manifest.json but no signature.json: both
// documents are read before either is parsed.
constexpr const char* NOT_FOUND = "invalid ZIP archive: specified file not found in archive";

const std::map<std::string, Expected> ARCHIVES = {
    // Entry names no archive may carry: refused when the archive is opened, named.
    {"hostile-absolute.zip",
     {"open: archive contains an unsafe or unexpected entry: /etc/passwd",
      "archive contains an unsafe or unexpected entry: /etc/passwd"}},
    {"hostile-backslash.zip",
     {"open: archive contains an unsafe or unexpected entry: changesets\\a.bin",
      "archive contains an unsafe or unexpected entry: changesets\\a.bin"}},
    {"hostile-traversal.zip",
     {"open: archive contains an unsafe or unexpected entry: ../escape.bin",
      "archive contains an unsafe or unexpected entry: ../escape.bin"}},
    {"hostile-dot-first.zip",
     {"open: archive contains an unsafe or unexpected entry: ./a.bin",
      "archive contains an unsafe or unexpected entry: ./a.bin"}},
    {"hostile-dotdot-inside.zip",
     {"open: archive contains an unsafe or unexpected entry: a/../b.bin",
      "archive contains an unsafe or unexpected entry: a/../b.bin"}},
    // Terminal controls in a name (window title, clear screen) show escaped.
    {"hostile-terminal-controls.zip",
     {"open: archive contains an unsafe or unexpected entry: "
      "/\\u{1b}]0;owned\\u{7}\\u{1b}[2J.bin",
      "archive contains an unsafe or unexpected entry: "
      "/\\u{1b}]0;owned\\u{7}\\u{1b}[2J.bin"}},
    {"hostile-empty-name.zip",  // nothing after the colon and space
     {"open: archive contains an unsafe or unexpected entry: ",
      "archive contains an unsafe or unexpected entry: "}},
    // Containers the reader must not accept: refused at open, whatever the manifest names.
    {"hostile-bad-local-header.zip",
     {"open: invalid ZIP archive: invalid Zip archive: Invalid local file header",
      "invalid ZIP archive: invalid Zip archive: Invalid local file header"}},
    {"hostile-bzip2-method.zip",
     {"open: invalid ZIP archive: unsupported Zip archive: Compression method not supported",
      "invalid ZIP archive: unsupported Zip archive: Compression method not supported"}},
    {"hostile-encrypted-flag.zip",
     {"open: invalid ZIP archive: unsupported Zip archive: Password required to decrypt file",
      "invalid ZIP archive: unsupported Zip archive: Password required to decrypt file"}},
    {"hostile-multidisk.zip",
     {"open: invalid ZIP archive: unsupported Zip archive: Multi-disk ZIP files are not supported",
      "invalid ZIP archive: unsupported Zip archive: Multi-disk ZIP files are not supported"}},
    {"hostile-empty.zip",  // zero bytes: not a ZIP at all (an empty ZIP has its end record)
     {"open: invalid ZIP archive: invalid Zip archive: Could not find EOCD",
      "invalid ZIP archive: invalid Zip archive: Could not find EOCD"}},
    {"hostile-not-zip.zip",
     {"open: invalid ZIP archive: invalid Zip archive: Could not find EOCD",
      "invalid ZIP archive: invalid Zip archive: Could not find EOCD"}},
    // Every offset 100 bytes past its record (written for a prefix that is not there).
    {"hostile-prefixed.zip",
     {"open: invalid ZIP archive: invalid Zip archive: Invalid central directory",
      "invalid ZIP archive: invalid Zip archive: Invalid central directory"}},
    // The document caps apply before anything is parsed: the oversized signature document
    // is refused although the manifest beside it ("{}") would fail validation.
    {"hostile-signature-oversized.zip",
     {"read signature.json: archive exceeds safety limits", "archive exceeds safety limits"}},
    // No entries is a valid container; the run then misses manifest.json.
    {"empty-archive.zip", {"read no entries", NOT_FOUND}},
    // Opened, then refused when the entry is read. The whole run stops earlier: these
    // archives carry no signature.json.
    {"hostile-bad-crc.zip", {"read a.bin: archive I/O failed: Invalid checksum", NOT_FOUND}},
    {"hostile-stored-short.zip",  // stored data shorter than its recorded size
     {"read a.bin: archive I/O failed: Invalid checksum", NOT_FOUND}},
    {"hostile-directory.zip",
     {"read dir/: archive contains an unsafe or unexpected entry: dir/", NOT_FOUND}},
    {"hostile-symlink.zip",
     {"read link.bin: archive contains an unsafe or unexpected entry: link.bin", NOT_FOUND}},
    {"hostile-ratio.zip",  // 65536 zero bytes deflated: a ratio far above 20
     {"read bomb.bin: archive exceeds safety limits", NOT_FOUND}},
    {"hostile-size-lie-huge.zip",  // declares 1 GiB, above the blob cap
     {"read a.bin: archive exceeds safety limits", NOT_FOUND}},
    // Declares 16 bytes and inflates to 4096: only the cap bounds the data that arrives,
    // so under the blob cap this is read whole (the harness's 16-byte cap refuses it).
    {"hostile-size-lie-short.zip", {"read a.bin = 4096 bytes, manifest.json = \"{}\"", NOT_FOUND}},
    // Two records named a.bin: the name counts once and means the later record.
    {"hostile-repeated-name.zip", {"read a.bin = \"two\", manifest.json = \"{}\"", NOT_FOUND}},
    // ZIP64 end records are part of the format the reader must support.
    {"hostile-zip64.zip", {"read a.bin = \"data\", manifest.json = \"{}\"", NOT_FOUND}},
    // Signed archives spoiled after signing: each passes the container checks and is
    // refused by the later step that owns the fault.
    {"signed-directory-entry.zip",  // after the signature check, by the entry set
     {"read blobs/: archive contains an unsafe or unexpected entry: blobs/",
      "archive contains an unsafe or unexpected entry: entry set does not match signed manifest"}},
    {"signed-extra-entry.zip",  // never a digest or decryption error
     {"read changesets/changeset-0.bin = 1489 bytes, changesets/changeset-1.bin = 1054 bytes, "
      "datasets/ds-label-1.bin = 46 bytes, keys/wrap-1.bin = 60 bytes, "
      "manifest.json = 1831 bytes, readme.txt = \"extra\", signature.json = 251 bytes",
      "archive contains an unsafe or unexpected entry: entry set does not match signed manifest"}},
    {"signed-manifest-one-space-added.zip",  // the signature covers the exact bytes
     {"read changesets/changeset-0.bin = 1489 bytes, changesets/changeset-1.bin = 1054 bytes, "
      "datasets/ds-label-1.bin = 46 bytes, keys/wrap-1.bin = 60 bytes, "
      "manifest.json = 1832 bytes, signature.json = 251 bytes",
      "archive signature is invalid or untrusted"}},
    {"signed-manifest-symlink.zip",  // a document must be a regular file too
     {"read manifest.json: archive contains an unsafe or unexpected entry: manifest.json",
      "archive contains an unsafe or unexpected entry: manifest.json"}},
    {"signed-blob-one-bit-flipped.zip",
     {"read changesets/changeset-0.bin = 1489 bytes, changesets/changeset-1.bin = 1054 bytes, "
      "datasets/ds-label-1.bin = 46 bytes, keys/wrap-1.bin = 60 bytes, "
      "manifest.json = 1831 bytes, signature.json = 251 bytes",
      "ciphertext digest mismatch for changesets/changeset-1.bin"}},
    // Archives as the application writes them.
    {"valid-checkpoint-metadata.zip",
     {"read changesets/changeset-1.bin = 1054 bytes, changesets/changeset-2.bin = 312 bytes, "
      "checkpoint/checkpoint-1.bin = 1489 bytes, datasets/ds-label-1.bin = 46 bytes, "
      "datasets/ds-label-1.meta = 18 bytes, keys/wrap-1.bin = 60 bytes, "
      "manifest.json = 2420 bytes, signature.json = 251 bytes",
      "decrypts"}},
    {"valid-plain.zip",
     {"read changesets/changeset-0.bin = 1489 bytes, changesets/changeset-1.bin = 1054 bytes, "
      "datasets/ds-label-1.bin = 46 bytes, keys/wrap-1.bin = 60 bytes, "
      "manifest.json = 1831 bytes, signature.json = 251 bytes",
      "decrypts"}},
};

// The manifest corpus's documents, each given to both readers: the manifest reader followed
// by the shape rules, and the signature reader.
struct DocumentOutcome {
  const char* manifest;
  const char* signature;
};

const std::map<std::string, DocumentOutcome> DOCUMENTS = {
    // A number beyond the unsigned 64-bit range is read as a float, so it fails as an
    // invalid type (the existing reader tests pin this too); -1 in an unsigned field is an
    // invalid value.
    {"big-numbers.json",
     {"invalid type: floating point `18446744073709551616.0`, expected u32 at line 2 column 21",
      "invalid value: integer `-1`, expected u32 at line 7 column 26"}},
    // 3000 unclosed brackets: the whole-document check finds the missing end before the
    // depth limit of 128 is met. A reader going left to right would stop at the 129th
    // bracket with "recursion limit exceeded"; both are Manifest errors.
    {"deep-nesting",
     {"EOF while parsing a list or object at line 2 column 1",
      "EOF while parsing a list or object at line 2 column 1"}},
    // A field given twice is an error where the second one starts; for the signature
    // reader the repeated key is unknown and skipped.
    {"duplicate-key.json",
     {"duplicate field `schema_version` at line 2 column 3",
      "missing field `algorithm` at line 21 column 1"}},
    {"empty-array",
     {"invalid length 0, expected struct ExportManifest with 12 elements at line 1 column 2",
      "invalid length 0, expected struct ExportSignature with 4 elements at line 1 column 2"}},
    // The first missing field in declaration order is the one reported.
    {"empty-object",
     {"missing field `schema_version` at line 1 column 2",
      "missing field `algorithm` at line 1 column 2"}},
    // Array form: every element is positional, so a dataset record that leaves out its
    // three metadata values (9 of 12) puts its aad where metadata_path belongs.
    {"positional-form.json",
     {"invalid type: sequence, expected a string at line 1 column 663",
      "invalid type: integer `2`, expected a string at line 1 column 2"}},
    {"signature-positional.json",
     {"invalid type: string \"ed25519\", expected u32 at line 1 column 2", "parsed"}},
    {"truncated",
     {"EOF while parsing a string at line 11 column 13",
      "EOF while parsing a string at line 11 column 13"}},
    // The documents of the well-formed archives, each also given to the other reader.
    {"valid-checkpoint-metadata-manifest.json",
     {"valid", "missing field `algorithm` at line 21 column 1"}},
    {"valid-checkpoint-metadata-signature.json",
     {"missing field `schema_version` at line 6 column 1", "parsed"}},
    {"valid-plain-manifest.json", {"valid", "missing field `algorithm` at line 21 column 1"}},
    {"valid-plain-signature.json", {"missing field `schema_version` at line 6 column 1", "parsed"}},
};

std::string manifest_outcome(std::string_view text) {
  auto manifest = kestrove_shared::export_::parse_manifest(text);
  if (!manifest) return manifest.error().message();
  if (auto shape = manifest->validate_shape(); !shape) return shape.error();
  return "valid";
}

std::string signature_outcome(std::string_view text) {
  auto signature = kestrove_shared::export_::parse_signature(text);
  return signature ? std::string("parsed") : signature.error().message();
}

// The changeset corpus, each applied alone to a fresh database with the full schema and
// the runtime: the tables a changeset touched, or the exact error that rolled it back.
const std::map<std::string, std::string> CHANGESETS = {
    // A packed key that claims more than it holds: the runtime refuses the row, and the
    // whole changeset is rolled back with the runtime's own error.
    {"bad-pk", "malformed packed primary key: truncated value for table contact"},
    {"unknown-table", "crsql - could not find the schema information for table nope"},
    // Members a change row does not define are ignored, whatever their value.
    {"blob-extra-member", "applied to activity"},
    // The change-row Base64 is lenient about padding: without it the row still applies.
    {"unpadded-base64", "applied to contact"},
    // Not a JSON array: the reader's message, before any row is looked at (1e400 is out
    // of range for the reader, so the row's own faults are never reached).
    {"empty", "Empty: no JSON found"},
    {"odd-integers", "Problem while parsing a number"},
    // Text after the array: the same reader's message the reconstruction gives for it.
    {"trailing",
     "The JSON document has an improper structure: missing or superfluous commas, braces, "
     "missing keys, etc."},
    // An empty array applies nothing and opens no transaction.
    {"empty-array", "nothing applied"},
    // Changesets taken from the golden histories, each complete on its own.
    {"golden-basic-8.json", "applied to synced_pref"},
    {"golden-basic-9.json", "applied to activity_history, activity_item"},
    {"golden-checkpoint-22.json", "applied to activity_item"},
    {"golden-checkpoint-6.json", "applied to focus_session"},
    {"golden-concurrent-19.json", "applied to focus_session"},
    {"golden-concurrent-41.json", "applied to activity_item"},
    {"golden-concurrent-45.json", "applied to contact_note"},
    {"golden-resurrect-18.json", "applied to work_log"},
    {"golden-resurrect-20.json", "applied to work_log"},
    {"golden-resurrect-30.json", "applied to activity_item"},
    {"golden-synced_pref-57.json", "applied to synced_pref"},
    {"golden-synced_pref-58.json", "applied to synced_pref"},
    {"golden-synced_pref-86.json", "applied to synced_pref"},
    {"golden-types-12.json", "applied to focus_session"},
    {"golden-types-21.json", "applied to focus_session"},
    {"golden-types-35.json", "applied to activity_group"},
};

std::string changeset_outcome(const fs::path& file) {
  kestrove_test::TempDir dir("kestrove-corpus-db");
  auto db = kestrove_core::storage::database::open(dir / "replay.sqlite", KESTROVE_CRSQLITE_PATH);
  if (!db) return "database: " + db.error().display();
  const std::string text = kestrove_test::read_file(file);
  auto guard = db->lock_write();
  auto outcome = kestrove_core::storage::crsqlite::apply_changeset(
      guard.connection(),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!outcome) return outcome.error().display();
  if (!outcome->applied) return "nothing applied";
  std::string tables;
  for (const auto& t : outcome->tables) tables += (tables.empty() ? "" : ", ") + t;
  return "applied to " + tables;
}

std::uint64_t cap_for(std::string_view name) {
  if (name == ex::MANIFEST_ENTRY) return ex::MAX_MANIFEST_BYTES;
  if (name == ex::SIGNATURE_ENTRY) return ex::MAX_SIGNATURE_BYTES;
  return ex::MAX_BLOB_BYTES;
}

// Short printable contents verbatim (they carry what a test pins, such as which of two
// records was read); anything else by size.
std::string describe(const ex::EntryBytes& bytes) {
  const bool printable =
      std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t c) { return std::isprint(c) != 0; });
  if (printable && bytes.size() <= 16) return "\"" + std::string(bytes.begin(), bytes.end()) + "\"";
  return std::to_string(bytes.size()) + " bytes";
}

std::string intake_outcome(const fs::path& path) {
  auto archive = ex::open_export_archive(path);
  if (!archive) return "open: " + archive.error().message();
  std::string read;
  for (const auto& name : archive->entry_names()) {
    auto bytes = ex::read_entry_bounded(*archive, name, cap_for(name));
    if (!bytes) return "read " + name + ": " + bytes.error().message();
    read += (read.empty() ? "" : ", ") + name + " = " + describe(*bytes);
  }
  return "read " + (read.empty() ? std::string("no entries") : read);
}

// The key the archive's own signature document names, when it has a readable one.
std::optional<std::vector<std::uint8_t>> named_public_key(const fs::path& path) {
  auto archive = ex::open_export_archive(path);
  if (!archive) return std::nullopt;
  auto bytes = ex::read_entry_bounded(*archive, ex::SIGNATURE_ENTRY, ex::MAX_SIGNATURE_BYTES);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto signature = kestrove_shared::export_::parse_signature(text, bytes->capacity());
  if (!signature) return std::nullopt;
  auto key = kestrove_shared::base64::decode(signature->public_key_base64);
  if (!key) return std::nullopt;
  return *key;
}

std::string run_outcome(const fs::path& path) {
  kestrove_test::TempDir out("kestrove-corpus");
  ex::UnlockSecret unlock{ex::UnlockMethod::RecoveryCode, kestrove_shared::SecretBuffer()};
  unlock.secret.assign(RECOVERY_CODE);
  auto result = ex::decrypt_archive_with_mode(path, out / "out.json", unlock,
                                              named_public_key(path), ex::RawChangeLog{});
  if (!result) return result.error().message();
  return fs::is_regular_file(out / "out.json") ? "decrypts" : "succeeded without output";
}

// The check without a secret: the run's error up to the digests, and "decrypts" for an
// archive it finds intact (none of these fails after the digests).
std::string verify_outcome(const fs::path& path) {
  const auto key = named_public_key(path);
  std::optional<std::span<const std::uint8_t>> override_key;
  if (key) override_key = std::span<const std::uint8_t>(*key);
  auto result = ex::verify_archive(path, override_key);
  return result ? "decrypts" : result.error().error.message();
}

std::set<std::string> corpus_files(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) names.insert(entry.path().filename().string());
  }
  return names;
}

// A file without a row fails with what the current code produces for it, as a row to
// check against the rules before it is added.
template <typename Table, typename Describe>
void expect_one_row_per_file(const fs::path& folder, const Table& table, Describe describe_row) {
  const std::set<std::string> files = corpus_files(folder);
  ASSERT_FALSE(files.empty()) << "no inputs in " << folder;
  for (const auto& name : files) {
    EXPECT_TRUE(table.contains(name)) << "no expected outcome for " << name << "; today it gives:\n"
                                      << describe_row(folder / name);
  }
  for (const auto& [name, expected] : table) {
    EXPECT_TRUE(files.contains(name)) << "no file for the row " << name;
  }
}

TEST(ArchiveCorpus, EveryFileHasAnExpectedOutcomeAndEveryRowAFile) {
  expect_one_row_per_file(ARCHIVES_DIR, ARCHIVES, [](const fs::path& file) {
    return "{\"" + file.filename().string() + "\", {\"" + intake_outcome(file) + "\", \"" +
           run_outcome(file) + "\"}},";
  });
}

TEST(ArchiveCorpus, EachArchiveProducesItsExpectedOutcome) {
  for (const auto& [name, expected] : ARCHIVES) {
    SCOPED_TRACE(name);
    EXPECT_EQ(intake_outcome(ARCHIVES_DIR / name), expected.intake);
    EXPECT_EQ(run_outcome(ARCHIVES_DIR / name), expected.run);
    EXPECT_EQ(verify_outcome(ARCHIVES_DIR / name), expected.run);
  }
}

TEST(ManifestCorpus, EveryFileHasAnExpectedOutcomeAndEveryRowAFile) {
  expect_one_row_per_file(DOCUMENTS_DIR, DOCUMENTS, [](const fs::path& file) {
    const std::string text = kestrove_test::read_file(file);
    return "{\"" + file.filename().string() + "\", {\"" + manifest_outcome(text) + "\", \"" +
           signature_outcome(text) + "\"}},";
  });
}

TEST(ManifestCorpus, EachDocumentProducesItsExpectedOutcome) {
  for (const auto& [name, expected] : DOCUMENTS) {
    SCOPED_TRACE(name);
    const std::string text = kestrove_test::read_file(DOCUMENTS_DIR / name);
    EXPECT_EQ(manifest_outcome(text), expected.manifest);
    EXPECT_EQ(signature_outcome(text), expected.signature);
  }
}

TEST(ChangesetCorpus, EveryFileHasAnExpectedOutcomeAndEveryRowAFile) {
  expect_one_row_per_file(CHANGESETS_DIR, CHANGESETS, [](const fs::path& file) {
    return "{\"" + file.filename().string() + "\", \"" + changeset_outcome(file) + "\"},";
  });
}

TEST(ChangesetCorpus, EachChangesetProducesItsExpectedOutcome) {
  for (const auto& [name, expected] : CHANGESETS) {
    SCOPED_TRACE(name);
    EXPECT_EQ(changeset_outcome(CHANGESETS_DIR / name), expected);
  }
}

}  // namespace
