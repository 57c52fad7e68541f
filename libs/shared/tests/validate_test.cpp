// Manifest shape validation: one row per message, then the rules whose edges are easy to
// get wrong (blank text, the path rule, the relay tail).
#include "kestrove_shared/export/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace ex = kestrove_shared::export_;

namespace {

// Only the entity type and db_version vary between records; the other fields are fixed filler that
// the shape rules accept.
ex::SyncAadManifest aad(std::string entity_type, std::int64_t db_version) {
  return {1, std::move(entity_type), "entity", db_version, "AQID"};
}

// A schema 2 manifest that passes: a checkpoint covering 5, one changeset (6), head 6.
ex::ExportManifest valid() {
  ex::ExportManifest m;
  m.schema_version = 2;
  m.export_id = "exp-1";
  m.account_id = "acct-1";
  m.created_at = "2024-05-01T10:00:00Z";
  m.expires_at = "2024-06-01T10:00:00Z";
  m.signing_key_version = 3;
  // One record of each kind, and 100 bytes in total: changeset 10, dataset 20, wrapped key 30,
  // checkpoint 40. A test that changes a size or adds a record must keep these in step, or the
  // count and total checks answer before the rule it is after.
  m.counts = {1, 1, 1, 100};
  // The db_version 8 differs from the relay sequence 6 and the manifest still passes; the match
  // with a sequence is demanded of the checkpoint, not of this record.
  m.changesets.push_back({"cs-1", "changesets/1.bin", "aa", 10, aad("changeset", 8), "t1", 6});
  // The three empty optionals are the metadata path, digest and size, which must be given together
  // or not at all.
  m.datasets.push_back({"ds-1", "contact", "k1", "datasets/1.bin", "bb", 20, std::nullopt,
                        std::nullopt, std::nullopt, aad("dataset", 9), "t2", "t3"});
  m.wrapped_keys.push_back({"wk-1", "passphrase", 1, "keys/pass.bin", "cc", 30, "c2FsdA==", "t4"});
  m.checkpoint = ex::CheckpointExportRecord{
      "cp-1", "checkpoint.bin", "dd", 40, aad("changeset_checkpoint", 5), 5, "t5", "t6"};
  // Coverage 5 plus the single changeset 6 ends exactly at this head, so moving any one of the
  // three breaks the tail.
  m.relay_head_sequence = 6;
  return m;
}

// A schema 1 manifest that passes: no checkpoint, no relay metadata.
ex::ExportManifest valid_v1() {
  auto m = valid();
  m.schema_version = 1;
  m.checkpoint.reset();
  m.relay_head_sequence.reset();
  m.changesets[0].relay_sequence.reset();
  // The checkpoint's 40 bytes leave the total with it: 10 + 20 + 30.
  m.counts.ciphertext_bytes = 60;
  return m;
}

// Folds the result into one string, so passing and failing rows compare alike: "ok" for a valid
// shape, otherwise the exact error message.
std::string outcome(const ex::ExportManifest& m) {
  auto r = m.validate_shape();
  return r ? "ok" : r.error();
}

// One edit to a passing manifest and the full message it must produce, or "ok" when the edit is
// allowed. The name only labels a failure.
struct Case {
  const char* name;
  std::function<void(ex::ExportManifest&)> change;
  std::string message;
};

// Each case edits a manifest freshly built by `base`, so no change leaks into the next row, and a
// mismatch is reported without stopping the rows after it.
void run(const std::vector<Case>& cases, ex::ExportManifest (*base)() = valid) {
  for (const Case& c : cases) {
    auto m = base();
    c.change(m);
    EXPECT_EQ(outcome(m), c.message) << c.name;
  }
}

}  // namespace

TEST(ValidateShape, TheBaseManifestsPass) {
  EXPECT_EQ(outcome(valid()), "ok");
  EXPECT_EQ(outcome(valid_v1()), "ok");
}

// The validator reports a single message, so a row must pass the checks that run ahead of the one
// it targets; several edits therefore also adjust counts or sizes. Different faults can share a
// message: a negative coverage reads as exceeding the head, a wrapped-key version of 0 or -5 as a
// blank kind, and a blank changeset digest as a bad record id.
TEST(ValidateShape, OneRowPerMessage) {
  // The wrapped-key overflow row sets that blob to max - 60. With the other 70 bytes (10 + 20 +
  // 40) the sum is max + 10, which would wrap to 9; the expected message is the overflow, not a
  // mismatch with the declared 100.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  run({
      {"schema 0", [](auto& m) { m.schema_version = 0; }, "unsupported export schema version"},
      {"schema 3 before the counts",
       [](auto& m) {
         m.schema_version = 3;
         // A wrong count as well, to pin the order: the schema version is judged before the
         // counts.
         m.counts.changesets = 9;
       },
       "unsupported export schema version"},
      {"count differs even when all else is wrong too",
       [](auto& m) {
         // Three faults at once; the count message must win over the blank export id and the zero
         // key version.
         m.counts.changesets = 2;
         m.export_id = "";
         m.signing_key_version = 0;
       },
       "manifest counts do not match record arrays"},
      {"wrapped key count", [](auto& m) { m.counts.wrapped_keys = 0; },
       "manifest counts do not match record arrays"},
      {"blank expiry", [](auto& m) { m.expires_at = ""; },
       "manifest identity/timestamps must not be blank"},
      {"signing key version 0", [](auto& m) { m.signing_key_version = 0; },
       "signing key version must be positive"},
      {"total overflows, not merely differs",
       [max](auto& m) { m.wrapped_keys[0].blob_bytes = max - 60; },
       "manifest byte total overflows u64"},
      {"metadata size overflows",
       [max](auto& m) {
         auto& d = m.datasets[0];
         d.metadata_path = "meta/1.json";
         d.metadata_sha256 = "ee";
         // Any other blob pushes the sum past the limit once the metadata size is already at the
         // maximum.
         d.metadata_bytes = max;
       },
       "manifest byte total overflows u64"},
      {"total differs", [](auto& m) { m.counts.ciphertext_bytes = 99; },
       "manifest byte count does not match record arrays"},
      {"metadata size counts",
       [](auto& m) {
         auto& d = m.datasets[0];
         d.metadata_path = "meta/1.json";
         d.metadata_sha256 = "ee";
         // The records now add up to 107 while the manifest still declares 100, which shows that
         // metadata sizes belong to the total.
         d.metadata_bytes = 7;
       },
       "manifest byte count does not match record arrays"},
      {"blank changeset id", [](auto& m) { m.changesets[0].id = " "; },
       "record ids must be non-empty and unique"},
      {"blank changeset digest", [](auto& m) { m.changesets[0].ciphertext_sha256 = ""; },
       "record ids must be non-empty and unique"},
      {"blank wrapped-key created_at", [](auto& m) { m.wrapped_keys[0].created_at = ""; },
       "record ids must be non-empty and unique"},
      {"dataset and wrapped key share an id", [](auto& m) { m.wrapped_keys[0].id = "ds-1"; },
       "record ids must be non-empty and unique"},
      {"unsafe changeset path", [](auto& m) { m.changesets[0].blob_path = "/a"; },
       "blob paths must be safe and unique"},
      {"changeset and wrapped key share a path",
       [](auto& m) { m.wrapped_keys[0].blob_path = "changesets/1.bin"; },
       "blob paths must be safe and unique"},
      {"later blob path repeats a metadata path",
       [](auto& m) {
         // Copied before the metadata is set, so the second dataset carries none and only its blob
         // path can collide.
         auto d = m.datasets[0];
         m.datasets[0].metadata_path = "datasets/2.bin";
         m.datasets[0].metadata_sha256 = "ee";
         // Zero bytes here and in the copy keep the total at 100, while the size still counts as
         // present.
         m.datasets[0].metadata_bytes = 0;
         // A new id and a count of 2 get the manifest past the id and count checks. The first
         // dataset's metadata path is then already taken when the second dataset's blob path is
         // examined, so the blob message is expected, not the metadata one.
         d.id = "ds-2";
         d.blob_path = "datasets/2.bin";
         d.ciphertext_bytes = 0;
         m.datasets.push_back(d);
         m.counts.datasets = 2;
       },
       "blob paths must be safe and unique"},
      {"schema 2 without head", [](auto& m) { m.relay_head_sequence.reset(); },
       "schema v2 requires a relay head"},
      {"negative head", [](auto& m) { m.relay_head_sequence = -1; },
       "relay head must not be negative"},
      {"coverage above head", [](auto& m) { m.checkpoint->coverage_relay_sequence = 7; },
       "checkpoint coverage exceeds relay head"},
      {"negative coverage", [](auto& m) { m.checkpoint->coverage_relay_sequence = -1; },
       "checkpoint coverage exceeds relay head"},
      {"gap in the tail", [](auto& m) { m.changesets[0].relay_sequence = 7; },
       "schema v2 changeset tail is not exact and contiguous"},
      {"changeset without sequence", [](auto& m) { m.changesets[0].relay_sequence.reset(); },
       "schema v2 changeset tail is not exact and contiguous"},
      {"tail short of head", [](auto& m) { m.relay_head_sequence = 7; },
       "schema v2 changeset tail does not reach relay head"},
      {"blank verified_at", [](auto& m) { m.checkpoint->verified_at = "\t"; },
       "checkpoint identity and verification must be present"},
      {"checkpoint id repeats a changeset's", [](auto& m) { m.checkpoint->id = "cs-1"; },
       "checkpoint identity and verification must be present"},
      {"checkpoint entity type with a trailing space",
       [](auto& m) { m.checkpoint->aad.entity_type = "changeset_checkpoint "; },
       "checkpoint AAD does not match its coverage"},
      {"checkpoint db_version other than coverage",
       [](auto& m) { m.checkpoint->aad.db_version = 4; },
       "checkpoint AAD does not match its coverage"},
      {"checkpoint path repeats a changeset's",
       [](auto& m) { m.checkpoint->blob_path = "changesets/1.bin"; },
       "checkpoint path must be safe and unique"},
      {"unsafe checkpoint path", [](auto& m) { m.checkpoint->blob_path = "signature.json"; },
       "checkpoint path must be safe and unique"},
      {"blank dataset id", [](auto& m) { m.datasets[0].id = ""; },
       "record ids must be non-empty and unique"},
      {"blank dataset key", [](auto& m) { m.datasets[0].key = " "; },
       "dataset type/key must not be blank"},
      {"blank dataset updated_at", [](auto& m) { m.datasets[0].updated_at = ""; },
       "dataset type/key must not be blank"},
      {"unsafe dataset path", [](auto& m) { m.datasets[0].blob_path = "a/../b"; },
       "blob paths must be safe and unique"},
      {"metadata bytes missing",
       [](auto& m) {
         // Path and digest without a size: a partly filled trio is refused whichever paths it
         // names.
         m.datasets[0].metadata_path = "meta/1.json";
         m.datasets[0].metadata_sha256 = "ee";
       },
       "dataset metadata path/digest/bytes must be all present or all absent"},
      {"metadata path repeats an earlier blob path",
       [](auto& m) {
         m.datasets[0].metadata_path = "changesets/1.bin";
         m.datasets[0].metadata_sha256 = "ee";
         // Zero is a present size, so the trio is complete, the total is unchanged and the path
         // clash is what gets reported.
         m.datasets[0].metadata_bytes = 0;
       },
       "metadata paths must be safe and unique"},
      {"metadata path repeats its own blob path",
       [](auto& m) {
         // A dataset's blob path is taken before its metadata path is examined, so the clash
         // within one record is blamed on the metadata.
         m.datasets[0].metadata_path = "datasets/1.bin";
         m.datasets[0].metadata_sha256 = "ee";
         m.datasets[0].metadata_bytes = 0;
       },
       "metadata paths must be safe and unique"},
      {"blank metadata digest",
       [](auto& m) {
         m.datasets[0].metadata_path = "meta/1.json";
         // Blank but present, so the all-or-none rule is met and the digest's own rule answers.
         m.datasets[0].metadata_sha256 = "  ";
         m.datasets[0].metadata_bytes = 0;
       },
       "metadata digest must not be blank"},
      {"blank wrapped-key kind", [](auto& m) { m.wrapped_keys[0].kind = ""; },
       "wrapped-key kind must not be blank"},
      {"wrapped-key version 0", [](auto& m) { m.wrapped_keys[0].version = 0; },
       "wrapped-key kind must not be blank"},
      {"wrapped-key version -5", [](auto& m) { m.wrapped_keys[0].version = -5; },
       "wrapped-key kind must not be blank"},
      {"wrapped-key version 2 passes", [](auto& m) { m.wrapped_keys[0].version = 2; }, "ok"},
      {"unsafe wrapped-key path", [](auto& m) { m.wrapped_keys[0].blob_path = "keys\\p"; },
       "blob paths must be safe and unique"},
  });
}

// For schema 1 the presence of a relay field is the fault, whatever its value: a head of 0 is
// refused just like a real sequence.
TEST(ValidateShape, SchemaOneCarriesNoRelayMetadata) {
  run(
      {
          {"checkpoint",
           [](auto& m) {
             auto v2 = valid();
             m.checkpoint = v2.checkpoint;
             // Raises the declared total from 60 to 100 to match the added checkpoint; otherwise
             // the byte count message would come first.
             m.counts.ciphertext_bytes += 40;
           },
           "schema v1 cannot contain checkpoint relay metadata"},
          {"relay head 0", [](auto& m) { m.relay_head_sequence = 0; },
           "schema v1 cannot contain checkpoint relay metadata"},
          {"relay sequence", [](auto& m) { m.changesets[0].relay_sequence = 1; },
           "schema v1 cannot contain checkpoint relay metadata"},
          // Null in the document is absence in memory.
          {"relay head absent", [](auto&) {}, "ok"},
      },
      valid_v1);
}

// Each text becomes the export id of an otherwise valid manifest, so the outcome depends on
// blankness alone. Zero-width space and U+FEFF look empty when printed but are not white space, so
// they pass.
TEST(ValidateShape, BlankMeansUnicodeWhiteSpaceOnly) {
  struct Row {
    const char* text;
    bool blank;
  };
  for (const Row& r : std::vector<Row>{{"", true},
                                       {"  ", true},
                                       {"\t\n\r\v\f", true},
                                       {"\xC2\xA0", true},       // U+00A0 no-break space
                                       {"\xE3\x80\x80", true},   // U+3000 ideographic space
                                       {"\xE2\x80\xA8", true},   // U+2028 line separator
                                       {"\xC2\x85", true},       // U+0085 next line
                                       {"\xE2\x80\x8B", false},  // U+200B zero-width space
                                       {"\xEF\xBB\xBF", false},  // U+FEFF
                                       {" x ", false}}) {
    auto m = valid();
    m.export_id = r.text;
    EXPECT_EQ(outcome(m), r.blank ? "manifest identity/timestamps must not be blank" : "ok")
        << r.text;
  }
}

TEST(ValidateShape, SafeBlobPaths) {
  // Dots are refused only as whole segments, so "..." and "..a" are ordinary names. The manifest's
  // file name is reserved at the top level only, which is why "sub/manifest.json" passes.
  for (const char* path : {"a", "a/b", "blobs/changes/0001.bin", "x y/\xC3\xBC",
                           "sub/manifest.json", "a:b", "\x01", "...", "a/.b", "..a"}) {
    EXPECT_TRUE(ex::is_safe_blob_path(path)) << path;
  }
  // Empty segments cover the leading, trailing and doubled slash; a backslash is refused anywhere,
  // and the two reserved names stand alone.
  for (const char* path : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "..", ".", "a\\b",
                           "manifest.json", "signature.json", "/"}) {
    EXPECT_FALSE(ex::is_safe_blob_path(path)) << path;
  }
}

TEST(ValidateShape, RelayTail) {
  struct Row {
    const char* name;
    // Without a value the checkpoint is dropped and the tail must start at 1; with one, it must
    // start at coverage + 1.
    std::optional<std::int64_t> coverage;
    std::int64_t head;
    std::vector<std::int64_t> sequences;
    std::string message;
  };
  // At this coverage there is no next sequence to compute, so an empty tail passes and any
  // changeset at all is a gap, even one that repeats the maximum.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::string gap = "schema v2 changeset tail is not exact and contiguous";
  // Also the answer when the tail runs past the head: 1 2 with head 1 is contiguous but ends at 2,
  // so the end differs from the head.
  const std::string short_of = "schema v2 changeset tail does not reach relay head";
  for (const Row& r : std::vector<Row>{
           {"empty, head 0", std::nullopt, 0, {}, "ok"},
           {"1 2 3 to head 3", std::nullopt, 3, {1, 2, 3}, "ok"},
           {"1 3", std::nullopt, 3, {1, 3}, gap},
           {"1 2 short of 3", std::nullopt, 3, {1, 2}, short_of},
           {"must start at 1", std::nullopt, 4, {2, 3, 4}, gap},
           {"past the head", std::nullopt, 1, {1, 2}, short_of},
           {"empty, head 2", std::nullopt, 2, {}, short_of},
           {"checkpoint at head", 5, 5, {}, "ok"},
           {"checkpoint 5, head 7, 6 7", 5, 7, {6, 7}, "ok"},
           {"checkpoint 5, head 7, 7 only", 5, 7, {7}, gap},
           {"checkpoint 5, head 7, none", 5, 7, {}, short_of},
           {"checkpoint at the largest i64", max, max, {}, "ok"},
           {"nothing follows the largest i64", max, max, {max}, gap},
       }) {
    auto m = valid();
    m.changesets.clear();
    for (std::int64_t s : r.sequences) {
      // Ids and paths are built from the sequence to stay unique, and the size of 0 keeps the byte
      // total independent of the tail's length.
      m.changesets.push_back({"cs-" + std::to_string(s), "changesets/" + std::to_string(s), "aa", 0,
                              aad("changeset", s), "t", s});
    }
    m.counts.changesets = m.changesets.size();
    // Dataset 20, wrapped key 30 and checkpoint 40; without the checkpoint the total drops to 50
    // below.
    m.counts.ciphertext_bytes = 90;
    if (r.coverage) {
      m.checkpoint->coverage_relay_sequence = *r.coverage;
      // Has to move with the coverage, because a checkpoint whose AAD version differs from it is
      // rejected under another message.
      m.checkpoint->aad.db_version = *r.coverage;
    } else {
      m.checkpoint.reset();
      m.counts.ciphertext_bytes = 50;
    }
    m.relay_head_sequence = r.head;
    EXPECT_EQ(outcome(m), r.message) << r.name;
  }
}

// The sum is taken from the records alone: the declared total stays at 100 while the result is
// 107. The metadata size is counted although no metadata path is set.
TEST(SignedByteTotal, SumsEveryBlobAndMetadataSize) {
  auto m = valid();
  m.datasets[0].metadata_bytes = 7;
  EXPECT_EQ(ex::signed_byte_total(m), 107u);
  m.checkpoint->ciphertext_bytes = std::numeric_limits<std::uint64_t>::max();
  auto overflow = ex::signed_byte_total(m);
  // Stops the test here if a total came back, since error() may only be read when there is no
  // value.
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), "manifest byte total overflows u64");
}
