// Manifest shape validation: one pass over the records that establishes what every later
// stage relies on (counts match the arrays, the byte total is exact, ids are unique, paths
// are safe and unique, the relay tail is contiguous). The first broken rule wins.
#include "export/validate.hpp"

#include <limits>
#include <memory_resource>
#include <set>

#include "util/text.hpp"

namespace kestrove_shared::export_ {

namespace {

// The texts are returned unchanged as the error. Changesets, datasets and wrapped keys share the
// messages for record ids and blob paths, so those do not tell which array was at fault.
constexpr std::string_view kUnsupportedSchema = "unsupported export schema version";
constexpr std::string_view kCountsMismatch = "manifest counts do not match record arrays";
constexpr std::string_view kBlankIdentity = "manifest identity/timestamps must not be blank";
constexpr std::string_view kSigningKeyVersion = "signing key version must be positive";
constexpr std::string_view kByteTotalOverflow = "manifest byte total overflows u64";
constexpr std::string_view kByteCountMismatch = "manifest byte count does not match record arrays";
constexpr std::string_view kRecordIds = "record ids must be non-empty and unique";
constexpr std::string_view kBlobPaths = "blob paths must be safe and unique";
constexpr std::string_view kSchemaV1Relay = "schema v1 cannot contain checkpoint relay metadata";
constexpr std::string_view kRelayHeadRequired = "schema v2 requires a relay head";
constexpr std::string_view kRelayHeadNegative = "relay head must not be negative";
constexpr std::string_view kCoverageExceedsHead = "checkpoint coverage exceeds relay head";
constexpr std::string_view kTailNotContiguous =
    "schema v2 changeset tail is not exact and contiguous";
constexpr std::string_view kTailShort = "schema v2 changeset tail does not reach relay head";
constexpr std::string_view kCheckpointIdentity =
    "checkpoint identity and verification must be present";
constexpr std::string_view kCheckpointAad = "checkpoint AAD does not match its coverage";
constexpr std::string_view kCheckpointPath = "checkpoint path must be safe and unique";
constexpr std::string_view kDatasetBlank = "dataset type/key must not be blank";
constexpr std::string_view kMetadataAllOrNone =
    "dataset metadata path/digest/bytes must be all present or all absent";
constexpr std::string_view kMetadataPaths = "metadata paths must be safe and unique";
constexpr std::string_view kMetadataDigest = "metadata digest must not be blank";
constexpr std::string_view kWrappedKeyKind = "wrapped-key kind must not be blank";

// The checkpoint's AAD must carry exactly this entity type, compared in step 8.
constexpr std::string_view kCheckpointEntityType = "changeset_checkpoint";

// Copies the text into an owned string. The result converts to both return types used below, with
// a byte total or with void.
std::unexpected<std::string> reject(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool blank(const std::string& s) {
  return text::is_blank(s);
}

// Compares the value with the room left, because unsigned addition would wrap silently. With the
// total 5 below the maximum, a value of 5 fits, while 6 returns false and leaves the total
// unchanged.
bool add(std::uint64_t& total, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += value;
  return true;
}

// Ids and paths seen so far, as views into the manifest. The nodes come from one arena
// that lives for the call, which keeps hundreds of thousands of insertions cheap.
class SeenSet {
 public:
  explicit SeenSet(std::pmr::memory_resource* arena) : set_(arena) {}
  // False when the text was already there.
  bool insert(std::string_view text) { return set_.insert(text).second; }

 private:
  // Only views are stored, so the manifest's strings must stay alive and unchanged while the set
  // is in use.
  std::pmr::set<std::string_view> set_;
};

}  // namespace

// Accepts relative paths with forward slashes, checked one segment at a time. For example,
// "a/b.bin" passes, "a//b" fails on its empty segment and "a/../b" fails on the dots.
bool is_safe_blob_path(std::string_view path) {
  if (path.empty()) return false;
  // These names belong to the export's own documents, so a blob may not take them. The match is on
  // the whole path, so "x/manifest.json" is still allowed.
  if (path == "manifest.json" || path == "signature.json") return false;
  if (path.front() == '/' || path.back() == '/') return false;
  // Some platforms treat a backslash as a separator. The loop below splits only on forward slashes
  // and would see "..\x" as one ordinary segment.
  if (path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Adds up the sizes the manifest states for its blobs. Every addition is checked, since sizes of
// 2^64 - 1 and 2 would otherwise wrap to 1 and could match a small declared total.
std::expected<std::uint64_t, std::string> signed_byte_total(const ExportManifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& c : manifest.changesets) {
    if (!add(total, c.ciphertext_bytes)) return reject(kByteTotalOverflow);
  }
  for (const auto& d : manifest.datasets) {
    if (!add(total, d.ciphertext_bytes)) return reject(kByteTotalOverflow);
    // Absent metadata adds nothing. Whether the three metadata fields occur together is not
    // checked until step 9.
    if (d.metadata_bytes && !add(total, *d.metadata_bytes)) return reject(kByteTotalOverflow);
  }
  for (const auto& w : manifest.wrapped_keys) {
    if (!add(total, w.blob_bytes)) return reject(kByteTotalOverflow);
  }
  if (manifest.checkpoint && !add(total, manifest.checkpoint->ciphertext_bytes)) {
    return reject(kByteTotalOverflow);
  }
  return total;
}

// Each check returns at once, so the order of the steps decides which message a manifest with
// several faults gets. The manifest itself is not modified.
std::expected<void, std::string> ExportManifest::validate_shape() const {
  // Step 1-4: the manifest's own fields.
  if (schema_version != 1 && schema_version != 2) return reject(kUnsupportedSchema);
  if (counts.changesets != changesets.size() || counts.datasets != datasets.size() ||
      counts.wrapped_keys != wrapped_keys.size()) {
    return reject(kCountsMismatch);
  }
  if (blank(export_id) || blank(account_id) || blank(created_at) || blank(expires_at)) {
    return reject(kBlankIdentity);
  }
  if (signing_key_version == 0) return reject(kSigningKeyVersion);

  // Step 5: the signed byte total.
  auto total = signed_byte_total(*this);
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total != counts.ciphertext_bytes) return reject(kByteCountMismatch);

  // Declared before both sets so that it is destroyed after them, as their nodes live in its
  // memory.
  std::pmr::monotonic_buffer_resource arena;
  // One id set and one path set serve all record kinds, so a dataset cannot reuse a changeset's
  // id. The record visited later is the one that gets rejected.
  SeenSet ids(&arena);
  SeenSet paths(&arena);

  // Step 6: changesets.
  for (const auto& c : changesets) {
    if (blank(c.id) || blank(c.created_at) || blank(c.ciphertext_sha256) || !ids.insert(c.id)) {
      return reject(kRecordIds);
    }
    if (!is_safe_blob_path(c.blob_path) || !paths.insert(c.blob_path)) return reject(kBlobPaths);
  }

  // Step 7: the relay tail.
  if (schema_version == 1) {
    // This tests presence, not value, so even a relay head of 0 is refused under schema 1.
    if (checkpoint || relay_head_sequence) return reject(kSchemaV1Relay);
    for (const auto& c : changesets) {
      if (c.relay_sequence) return reject(kSchemaV1Relay);
    }
  } else {
    if (!relay_head_sequence) return reject(kRelayHeadRequired);
    const std::int64_t head = *relay_head_sequence;
    if (head < 0) return reject(kRelayHeadNegative);
    // Holds the last sequence accounted for. Without a checkpoint the first changeset must
    // therefore be number 1.
    std::int64_t last = 0;
    if (checkpoint) {
      last = checkpoint->coverage_relay_sequence;
      // Coverage may equal the head, in which case no changesets may follow.
      if (last < 0 || last > head) return reject(kCoverageExceedsHead);
    }
    // Array order matters. With coverage 5 and head 8, the changesets must carry 6, 7 and 8 in
    // that order; a gap, a repeat or a swap fails.
    for (const auto& c : changesets) {
      // `last` never exceeds the head here until the final comparison, but it may be the
      // largest i64, which has no successor.
      if (!c.relay_sequence || last == std::numeric_limits<std::int64_t>::max() ||
          *c.relay_sequence != last + 1) {
        return reject(kTailNotContiguous);
      }
      last = *c.relay_sequence;
    }
    // Catches a tail that stops early and one that runs past the head. With head 8, ending at 7 or
    // at 9 is refused, and an empty tail passes only if the starting value is already 8.
    if (last != head) return reject(kTailShort);
  }

  // Step 8: the checkpoint.
  if (checkpoint) {
    const auto& k = *checkpoint;
    if (blank(k.id) || blank(k.ciphertext_sha256) || blank(k.verified_at) || blank(k.created_at) ||
        !ids.insert(k.id)) {
      return reject(kCheckpointIdentity);
    }
    // The AAD must repeat the covered sequence, so coverage 5 with a db_version of 4 is refused.
    if (k.aad.entity_type != kCheckpointEntityType ||
        k.aad.db_version != k.coverage_relay_sequence) {
      return reject(kCheckpointAad);
    }
    if (!is_safe_blob_path(k.blob_path) || !paths.insert(k.blob_path)) {
      return reject(kCheckpointPath);
    }
  }

  // Step 9: datasets.
  for (const auto& d : datasets) {
    if (blank(d.id) || !ids.insert(d.id)) return reject(kRecordIds);
    if (blank(d.data_type) || blank(d.key) || blank(d.created_at) || blank(d.updated_at) ||
        blank(d.ciphertext_sha256)) {
      return reject(kDatasetBlank);
    }
    if (!is_safe_blob_path(d.blob_path) || !paths.insert(d.blob_path)) return reject(kBlobPaths);
    const bool has_path = d.metadata_path.has_value();
    // Comparing the other two fields with the path covers every mix: a path and digest without a
    // byte count fails, and so does a byte count alone.
    if (has_path != d.metadata_sha256.has_value() || has_path != d.metadata_bytes.has_value()) {
      return reject(kMetadataAllOrNone);
    }
    if (has_path) {
      // The dataset's own blob path was inserted just above, so its metadata cannot point at the
      // same entry.
      if (!is_safe_blob_path(*d.metadata_path) || !paths.insert(*d.metadata_path)) {
        return reject(kMetadataPaths);
      }
      if (blank(*d.metadata_sha256)) return reject(kMetadataDigest);
    }
  }

  // Step 10: wrapped keys.
  for (const auto& w : wrapped_keys) {
    if (blank(w.id) || blank(w.created_at) || blank(w.blob_sha256) || !ids.insert(w.id)) {
      return reject(kRecordIds);
    }
    // A version below 1 is reported with the message about the kind.
    if (blank(w.kind) || w.version < 1) return reject(kWrappedKeyKind);
    if (!is_safe_blob_path(w.blob_path) || !paths.insert(w.blob_path)) return reject(kBlobPaths);
  }
  return {};
}

}  // namespace kestrove_shared::export_
