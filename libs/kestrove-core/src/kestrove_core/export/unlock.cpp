// Choosing the wrapped data key for the selected unlock method and unwrapping it.
#include "kestrove_core/export/unlock.hpp"

#include <algorithm>
#include <utility>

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

bool is_candidate(UnlockMethod method, const WrappedKeyExportRecord& record) {
  if (record.version != 1) return false;
  switch (method) {
    case UnlockMethod::RecoveryCode:
      return record.kind == RECOVERY_CODE_KIND;
    case UnlockMethod::Passphrase:
      return record.kind == PASSPHRASE_KIND && record.salt_base64.has_value();
  }
  return false;
}

std::optional<WrappingKeyPrefetch::Derived> take_prefetched(WrappingKeyPrefetch* prefetch,
                                                            std::size_t index) {
  if (prefetch == nullptr) return std::nullopt;
  return prefetch->take(index);
}

std::expected<SecretBuffer, ExportError> unlock_with_recovery_code(
    std::span<const WrappedKeyExportRecord> wrapped_keys, const BlobFinder& find,
    const SecretBuffer& code, WrappingKeyPrefetch* prefetch) {
  for (std::size_t i = 0; i < wrapped_keys.size(); ++i) {
    const WrappedKeyExportRecord& record = wrapped_keys[i];
    if (!is_candidate(UnlockMethod::RecoveryCode, record)) continue;
    auto blob = find(record.blob_path);
    if (!blob) return std::unexpected(missing_blob(record.blob_path));
    auto prefetched = take_prefetched(prefetch, i);
    auto wrapping_key =
        prefetched ? std::move(*prefetched) : crypto::derive_recovery_wrapping_key(code.view());
    if (!wrapping_key) return std::unexpected(ExportError::unlock(wrapping_key.error()));
    auto data_key = crypto::open_recovery_v1(*blob, *wrapping_key);
    if (!data_key) return std::unexpected(ExportError::unlock(data_key.error()));
    return std::move(*data_key);
  }
  return std::unexpected(ExportError::unsupported_wrap());
}

std::expected<SecretBuffer, ExportError> unlock_with_passphrase(
    std::span<const WrappedKeyExportRecord> wrapped_keys, const BlobFinder& find,
    const SecretBuffer& passphrase, WrappingKeyPrefetch* prefetch) {
  bool tried = false;
  for (std::size_t i = 0; i < wrapped_keys.size(); ++i) {
    const WrappedKeyExportRecord& record = wrapped_keys[i];
    if (!is_candidate(UnlockMethod::Passphrase, record)) continue;
    auto salt = kestrove_shared::base64::decode(*record.salt_base64);
    if (!salt) return std::unexpected(ExportError::base64(salt.error()));
    auto blob = find(record.blob_path);
    if (!blob) return std::unexpected(missing_blob(record.blob_path));
    tried = true;
    // A record's failure says nothing new whichever half of the unwrap it came from:
    // another record may have been made with this passphrase.
    if (auto prefetched = take_prefetched(prefetch, i)) {
      if (!*prefetched) continue;
      auto data_key = crypto::open_passphrase_v1(*blob, **prefetched);
      if (data_key) return std::move(*data_key);
      continue;
    }
    auto data_key = crypto::unwrap_passphrase_v1(*blob, *salt, passphrase.bytes());
    if (data_key) return std::move(*data_key);
  }
  if (!tried) return std::unexpected(ExportError::unsupported_wrap());
  return std::unexpected(ExportError::unlock(RecoveryError(RecoveryError::Kind::UnlockFailed)));
}

}  // namespace

WrappingKeyPrefetch::WrappingKeyPrefetch(std::span<const WrappedKeyExportRecord> wrapped_keys,
                                         const UnlockSecret& unlock) {
  const auto first = std::ranges::find_if(
      wrapped_keys, [&unlock](const auto& record) { return is_candidate(unlock.method, record); });
  if (first == wrapped_keys.end()) return;
  std::vector<std::uint8_t> salt;
  if (unlock.method == UnlockMethod::Passphrase) {
    auto decoded = kestrove_shared::base64::decode(*first->salt_base64);
    // The walk stops at a salt that is not Base64, and an empty one derives nothing.
    if (!decoded || decoded->empty()) return;
    salt = std::move(*decoded);
  }
  try {
    thread_ = std::jthread([this, &unlock, salt = std::move(salt)] {
      try {
        result_ = unlock.method == UnlockMethod::RecoveryCode
                      ? crypto::derive_recovery_wrapping_key(unlock.secret.view())
                      : crypto::derive_wrapping_key(unlock.secret.bytes(), salt);
      } catch (...) {
        // Out of memory: unlock_data_key tries again and fails the way it always has.
        result_.reset();
      }
    });
    index_ = static_cast<std::size_t>(first - wrapped_keys.begin());
  } catch (...) {
    // No thread to be had: unlock_data_key derives the key itself.
  }
}

WrappingKeyPrefetch::~WrappingKeyPrefetch() = default;

std::optional<WrappingKeyPrefetch::Derived> WrappingKeyPrefetch::take(std::size_t index) {
  if (index != index_) return std::nullopt;
  index_ = SIZE_MAX;
  thread_.join();
  return std::exchange(result_, std::nullopt);
}

std::expected<SecretBuffer, ExportError> unlock_data_key(
    std::span<const WrappedKeyExportRecord> wrapped_keys, const BlobFinder& find,
    const UnlockSecret& unlock, WrappingKeyPrefetch* prefetch) {
  switch (unlock.method) {
    case UnlockMethod::RecoveryCode:
      return unlock_with_recovery_code(wrapped_keys, find, unlock.secret, prefetch);
    case UnlockMethod::Passphrase:
      return unlock_with_passphrase(wrapped_keys, find, unlock.secret, prefetch);
  }
  return std::unexpected(ExportError::unsupported_wrap());
}

}  // namespace kestrove_core::export_
