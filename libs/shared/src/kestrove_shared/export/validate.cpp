// Manifest shape validation: one pass over the records that establishes what everything
// after it relies on (counts match the arrays, the byte total is exact, ids are unique, paths
// are safe and unique, the relay tail is contiguous). The first broken rule wins.
#include "kestrove_shared/export/validate.hpp"

#include <limits>
#include <memory_resource>
#include <set>

#include "kestrove_shared/util/text.hpp"

namespace kestrove_shared::export_ {

namespace {

constexpr std::string_view UNSUPPORTED_SCHEMA = "unsupported export schema version";
constexpr std::string_view COUNTS_MISMATCH = "manifest counts do not match record arrays";
constexpr std::string_view BLANK_IDENTITY = "manifest identity/timestamps must not be blank";
constexpr std::string_view SIGNING_KEY_VERSION = "signing key version must be positive";
constexpr std::string_view BYTE_TOTAL_OVERFLOW = "manifest byte total overflows u64";
constexpr std::string_view BYTE_COUNT_MISMATCH = "manifest byte count does not match record arrays";
constexpr std::string_view RECORD_IDS = "record ids must be non-empty and unique";
constexpr std::string_view BLOB_PATHS = "blob paths must be safe and unique";
constexpr std::string_view SCHEMA_V1_RELAY = "schema v1 cannot contain checkpoint relay metadata";
constexpr std::string_view RELAY_HEAD_REQUIRED = "schema v2 requires a relay head";
constexpr std::string_view RELAY_HEAD_NEGATIVE = "relay head must not be negative";
constexpr std::string_view COVERAGE_EXCEEDS_HEAD = "checkpoint coverage exceeds relay head";
constexpr std::string_view TAIL_NOT_CONTIGUOUS =
    "schema v2 changeset tail is not exact and contiguous";
constexpr std::string_view TAIL_SHORT = "schema v2 changeset tail does not reach relay head";
constexpr std::string_view CHECKPOINT_IDENTITY =
    "checkpoint identity and verification must be present";
constexpr std::string_view CHECKPOINT_AAD = "checkpoint AAD does not match its coverage";
constexpr std::string_view CHECKPOINT_PATH = "checkpoint path must be safe and unique";
constexpr std::string_view DATASET_BLANK = "dataset type/key must not be blank";
constexpr std::string_view METADATA_ALL_OR_NONE =
    "dataset metadata path/digest/bytes must be all present or all absent";
constexpr std::string_view METADATA_PATHS = "metadata paths must be safe and unique";
constexpr std::string_view METADATA_DIGEST = "metadata digest must not be blank";
constexpr std::string_view WRAPPED_KEY_KIND = "wrapped-key kind must not be blank";

constexpr std::string_view CHECKPOINT_ENTITY_TYPE = "changeset_checkpoint";

std::unexpected<std::string> reject(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool blank(const std::string& s) {
  return text::is_blank(s);
}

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
  std::pmr::set<std::string_view> set_;
};

}  // namespace

bool is_safe_blob_path(std::string_view path) {
  if (path.empty()) return false;
  if (path == "manifest.json" || path == "signature.json") return false;
  if (path.front() == '/' || path.back() == '/') return false;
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

std::expected<std::uint64_t, std::string> signed_byte_total(const ExportManifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& c : manifest.changesets) {
    if (!add(total, c.ciphertext_bytes)) return reject(BYTE_TOTAL_OVERFLOW);
  }
  for (const auto& d : manifest.datasets) {
    if (!add(total, d.ciphertext_bytes)) return reject(BYTE_TOTAL_OVERFLOW);
    if (d.metadata_bytes && !add(total, *d.metadata_bytes)) return reject(BYTE_TOTAL_OVERFLOW);
  }
  for (const auto& w : manifest.wrapped_keys) {
    if (!add(total, w.blob_bytes)) return reject(BYTE_TOTAL_OVERFLOW);
  }
  if (manifest.checkpoint && !add(total, manifest.checkpoint->ciphertext_bytes)) {
    return reject(BYTE_TOTAL_OVERFLOW);
  }
  return total;
}

namespace {

using Check = std::expected<void, std::string>;

// The manifest's own fields, before anything is read from its arrays.
Check check_header(const ExportManifest& m) {
  if (m.schema_version != 1 && m.schema_version != 2) return reject(UNSUPPORTED_SCHEMA);
  if (m.counts.changesets != m.changesets.size() || m.counts.datasets != m.datasets.size() ||
      m.counts.wrapped_keys != m.wrapped_keys.size()) {
    return reject(COUNTS_MISMATCH);
  }
  if (blank(m.export_id) || blank(m.account_id) || blank(m.created_at) || blank(m.expires_at)) {
    return reject(BLANK_IDENTITY);
  }
  if (m.signing_key_version == 0) return reject(SIGNING_KEY_VERSION);
  // Later size checks trust the declared total, so it must match the records exactly.
  auto total = signed_byte_total(m);
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total != m.counts.ciphertext_bytes) return reject(BYTE_COUNT_MISMATCH);
  return {};
}

Check check_changesets(const ExportManifest& m, SeenSet& ids, SeenSet& paths) {
  for (const auto& c : m.changesets) {
    if (blank(c.id) || blank(c.created_at) || blank(c.ciphertext_sha256) || !ids.insert(c.id)) {
      return reject(RECORD_IDS);
    }
    if (!is_safe_blob_path(c.blob_path) || !paths.insert(c.blob_path)) return reject(BLOB_PATHS);
  }
  return {};
}

// Version 2 replays a checkpoint plus the changesets after it, so the tail must continue
// the checkpoint's coverage without a gap and end exactly at the relay head.
Check check_relay_tail(const ExportManifest& m) {
  if (m.schema_version == 1) {
    if (m.checkpoint || m.relay_head_sequence) return reject(SCHEMA_V1_RELAY);
    for (const auto& c : m.changesets) {
      if (c.relay_sequence) return reject(SCHEMA_V1_RELAY);
    }
    return {};
  }
  if (!m.relay_head_sequence) return reject(RELAY_HEAD_REQUIRED);
  const std::int64_t head = *m.relay_head_sequence;
  if (head < 0) return reject(RELAY_HEAD_NEGATIVE);
  std::int64_t last = 0;
  if (m.checkpoint) {
    last = m.checkpoint->coverage_relay_sequence;
    if (last < 0 || last > head) return reject(COVERAGE_EXCEEDS_HEAD);
  }
  for (const auto& c : m.changesets) {
    // `last` never exceeds the head here until the final comparison, but it may be the
    // largest i64, which has no successor.
    if (!c.relay_sequence || last == std::numeric_limits<std::int64_t>::max() ||
        *c.relay_sequence != last + 1) {
      return reject(TAIL_NOT_CONTIGUOUS);
    }
    last = *c.relay_sequence;
  }
  if (last != head) return reject(TAIL_SHORT);
  return {};
}

Check check_checkpoint(const ExportManifest& m, SeenSet& ids, SeenSet& paths) {
  if (!m.checkpoint) return {};
  const auto& k = *m.checkpoint;
  if (blank(k.id) || blank(k.ciphertext_sha256) || blank(k.verified_at) || blank(k.created_at) ||
      !ids.insert(k.id)) {
    return reject(CHECKPOINT_IDENTITY);
  }
  // The checkpoint's ciphertext is bound to the sequence it claims to cover.
  if (k.aad.entity_type != CHECKPOINT_ENTITY_TYPE ||
      k.aad.db_version != k.coverage_relay_sequence) {
    return reject(CHECKPOINT_AAD);
  }
  if (!is_safe_blob_path(k.blob_path) || !paths.insert(k.blob_path)) {
    return reject(CHECKPOINT_PATH);
  }
  return {};
}

Check check_datasets(const ExportManifest& m, SeenSet& ids, SeenSet& paths) {
  for (const auto& d : m.datasets) {
    if (blank(d.id) || !ids.insert(d.id)) return reject(RECORD_IDS);
    if (blank(d.data_type) || blank(d.key) || blank(d.created_at) || blank(d.updated_at) ||
        blank(d.ciphertext_sha256)) {
      return reject(DATASET_BLANK);
    }
    if (!is_safe_blob_path(d.blob_path) || !paths.insert(d.blob_path)) return reject(BLOB_PATHS);
    const bool has_path = d.metadata_path.has_value();
    if (has_path != d.metadata_sha256.has_value() || has_path != d.metadata_bytes.has_value()) {
      return reject(METADATA_ALL_OR_NONE);
    }
    if (has_path) {
      if (!is_safe_blob_path(*d.metadata_path) || !paths.insert(*d.metadata_path)) {
        return reject(METADATA_PATHS);
      }
      if (blank(*d.metadata_sha256)) return reject(METADATA_DIGEST);
    }
  }
  return {};
}

Check check_wrapped_keys(const ExportManifest& m, SeenSet& ids, SeenSet& paths) {
  for (const auto& w : m.wrapped_keys) {
    if (blank(w.id) || blank(w.created_at) || blank(w.blob_sha256) || !ids.insert(w.id)) {
      return reject(RECORD_IDS);
    }
    if (blank(w.kind) || w.version < 1) return reject(WRAPPED_KEY_KIND);
    if (!is_safe_blob_path(w.blob_path) || !paths.insert(w.blob_path)) return reject(BLOB_PATHS);
  }
  return {};
}

}  // namespace

// The order of the checks decides which message a manifest breaking several rules gets.
std::expected<void, std::string> ExportManifest::validate_shape() const {
  std::pmr::monotonic_buffer_resource arena;
  SeenSet ids(&arena);
  SeenSet paths(&arena);
  Check result = check_header(*this);
  if (result) result = check_changesets(*this, ids, paths);
  if (result) result = check_relay_tail(*this);
  if (result) result = check_checkpoint(*this, ids, paths);
  if (result) result = check_datasets(*this, ids, paths);
  if (result) result = check_wrapped_keys(*this, ids, paths);
  return result;
}

}  // namespace kestrove_shared::export_
