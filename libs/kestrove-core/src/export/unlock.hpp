// The unlock method the user chose, the secret typed for it, and the choice of the
// wrapped data key that method opens. The front end owns the secret (a self-wiping
// buffer) and lends the whole record to the pipeline for the run.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "export/error.hpp"
#include "export/records.hpp"
#include "util/secret_buffer.hpp"

namespace kestrove_core::export_ {

enum class UnlockMethod { RecoveryCode, Passphrase };

struct UnlockSecret {
  UnlockMethod method;
  // The secret text exactly as delivered by the secret input, no trimming.
  kestrove_shared::SecretBuffer secret;
};

// The fields of a wrapped-key record that the choice reads.
struct WrappedKeyRef {
  std::string_view kind;
  std::int32_t version = 0;
  std::string_view blob_path;
  std::optional<std::string_view> salt_base64;
};

// Finds a blob by exact entry name.
using BlobFinder = std::function<std::optional<std::span<const std::uint8_t>>(std::string_view)>;

// Recovery code: only the first "recovery_code" record of version 1 is tried.
// Passphrase: every "passphrase" record of version 1 with a salt, in order, until one
// opens; a salt that is not Base64 stops the walk. UnsupportedWrap when no record fits
// the method; Unlock(UnlockFailed) once any passphrase candidate was tried and none
// opened.
std::expected<kestrove_shared::SecretBuffer, ExportError> unlock_data_key_with(
    std::span<const WrappedKeyRef> wrapped_keys, const BlobFinder& find,
    const UnlockSecret& unlock);

template <typename BlobMap>
std::expected<kestrove_shared::SecretBuffer, ExportError> unlock_data_key(
    std::span<const WrappedKeyRef> wrapped_keys, const BlobMap& blobs, const UnlockSecret& unlock) {
  return unlock_data_key_with(
      wrapped_keys, [&blobs](std::string_view name) { return find_blob(blobs, name); }, unlock);
}

// The same over the manifest's records.
inline std::vector<WrappedKeyRef> wrapped_key_refs(
    std::span<const kestrove_shared::export_::WrappedKeyExportRecord> records) {
  std::vector<WrappedKeyRef> refs;
  refs.reserve(records.size());
  for (const auto& r : records) {
    refs.push_back(
        {r.kind, r.version, r.blob_path,
         r.salt_base64 ? std::optional<std::string_view>(*r.salt_base64) : std::nullopt});
  }
  return refs;
}
template <typename BlobMap>
std::expected<kestrove_shared::SecretBuffer, ExportError> unlock_data_key(
    std::span<const kestrove_shared::export_::WrappedKeyExportRecord> wrapped_keys,
    const BlobMap& blobs, const UnlockSecret& unlock) {
  const std::vector<WrappedKeyRef> refs = wrapped_key_refs(wrapped_keys);
  return unlock_data_key(std::span<const WrappedKeyRef>(refs), blobs, unlock);
}

}  // namespace kestrove_core::export_
