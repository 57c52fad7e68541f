// Choosing the wrapped data key for the selected unlock method and unwrapping it.
#include "kestrove_core/export/unlock.hpp"

#include "kestrove_core/crypto/recovery.hpp"
#include "kestrove_shared/util/base64.hpp"

namespace kestrove_core::export_ {
namespace {

using crypto::RecoveryError;
using kestrove_shared::SecretBuffer;
using kestrove_shared::export_::WrappedKeyExportRecord;

constexpr std::string_view RECOVERY_CODE_KIND = "recovery_code";
constexpr std::string_view PASSPHRASE_KIND = "passphrase";

// The digest check has already rejected any wrapped key whose blob is absent, so a miss
// here means the caller skipped it; report what that check would have said.
ExportError missing_blob(std::string_view path) {
  return ExportError::unsafe_entry(std::string(path));
}

std::expected<SecretBuffer, ExportError> unlock_with_recovery_code(
    std::span<const WrappedKeyExportRecord> wrapped_keys, const BlobFinder& find,
    const SecretBuffer& code) {
  for (const WrappedKeyExportRecord& record : wrapped_keys) {
    if (record.kind != RECOVERY_CODE_KIND || record.version != 1) continue;
    auto blob = find(record.blob_path);
    if (!blob) return std::unexpected(missing_blob(record.blob_path));
    auto data_key = crypto::unwrap_recovery_v1(*blob, code.view());
    if (!data_key) return std::unexpected(ExportError::unlock(data_key.error()));
    return std::move(*data_key);
  }
  return std::unexpected(ExportError::unsupported_wrap());
}

std::expected<SecretBuffer, ExportError> unlock_with_passphrase(
    std::span<const WrappedKeyExportRecord> wrapped_keys, const BlobFinder& find,
    const SecretBuffer& passphrase) {
  bool tried = false;
  for (const WrappedKeyExportRecord& record : wrapped_keys) {
    if (record.kind != PASSPHRASE_KIND || record.version != 1 || !record.salt_base64) continue;
    auto salt = kestrove_shared::base64::decode(*record.salt_base64);
    if (!salt) return std::unexpected(ExportError::base64(salt.error()));
    auto blob = find(record.blob_path);
    if (!blob) return std::unexpected(missing_blob(record.blob_path));
    tried = true;
    auto data_key = crypto::unwrap_passphrase_v1(*blob, *salt, passphrase.bytes());
    if (data_key) return std::move(*data_key);
    // Another record may have been made with this passphrase; its error says nothing new.
  }
  if (!tried) return std::unexpected(ExportError::unsupported_wrap());
  return std::unexpected(ExportError::unlock(RecoveryError(RecoveryError::Kind::UnlockFailed)));
}

}  // namespace

std::expected<SecretBuffer, ExportError> unlock_data_key(
    std::span<const WrappedKeyExportRecord> wrapped_keys, const BlobFinder& find,
    const UnlockSecret& unlock) {
  switch (unlock.method) {
    case UnlockMethod::RecoveryCode:
      return unlock_with_recovery_code(wrapped_keys, find, unlock.secret);
    case UnlockMethod::Passphrase:
      return unlock_with_passphrase(wrapped_keys, find, unlock.secret);
  }
  return std::unexpected(ExportError::unsupported_wrap());
}

}  // namespace kestrove_core::export_
