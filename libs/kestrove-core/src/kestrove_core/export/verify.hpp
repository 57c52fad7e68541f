// Checking an archive without its secret: the decryptor's checks up to and including every
// blob's digest, and nothing after them. What the archive holds comes back as a summary
// read from the trusted manifest; a fault comes back as the decryptor would report it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_core/export/error.hpp"
#include "kestrove_core/export/signature.hpp"

namespace kestrove_core::export_ {

// A key the check trusts: a key-ring entry (with its version), or the user's override.
struct TrustedKey {
  std::optional<std::uint32_t> ring_version;  // none: the override key
  std::string fingerprint;
};

struct ArchiveSummary {
  std::string export_id;
  std::string account_id;
  // The records' (checkpoint, changesets, datasets) created_at texts, earliest and latest
  // in byte order; none without records.
  std::optional<std::string> earliest_created_at;
  std::optional<std::string> latest_created_at;
  std::size_t changesets = 0;
  bool checkpoint = false;
  std::map<std::string, std::size_t> datasets_per_type;
  std::uint64_t signed_bytes = 0;
  std::uint32_t signing_key_version = 0;
  std::string signing_key_fingerprint;
  TrustedKey trusted_by;
};

// What signed the archive by its own account, and the keys the check trusted, for a
// signature fault: the usual causes are a tampered manifest and a missing override.
struct SignatureMismatch {
  std::uint32_t claimed_version = 0;
  // Of the key text the signature document carries; none when it is not Base64.
  std::optional<std::string> claimed_fingerprint;
  std::vector<TrustedKey> trusted;
};

struct VerifyFailure {
  ExportError error;
  std::optional<SignatureMismatch> signature;  // for a Signature fault only
};

// Verifies the archive at `archive_path` against `override_key`, or else `key_ring`.
std::expected<ArchiveSummary, VerifyFailure> verify_archive(
    const std::filesystem::path& archive_path,
    std::optional<std::span<const std::uint8_t>> override_key,
    std::string_view key_ring = COMPILED_KEY_RING);

}  // namespace kestrove_core::export_
