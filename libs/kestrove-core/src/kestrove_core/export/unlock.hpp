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
#include <thread>
#include <vector>

#include "kestrove_core/crypto/recovery_error.hpp"
#include "kestrove_core/export/error.hpp"
#include "kestrove_core/export/records.hpp"
#include "kestrove_shared/util/secret_buffer.hpp"

namespace kestrove_core::export_ {

enum class UnlockMethod { RecoveryCode, Passphrase };

struct UnlockSecret {
  UnlockMethod method;
  // The secret text exactly as delivered by the secret input, no trimming.
  kestrove_shared::SecretBuffer secret;
};

// Finds a blob by exact entry name.
using BlobFinder = std::function<std::optional<std::span<const std::uint8_t>>(std::string_view)>;

// The derivation of the wrapping key that unlock_data_key tries first, begun on a thread of
// its own. It needs only the secret and the signed manifest's record (a recovery code's
// salt is fixed, a passphrase's is in its record), not the blobs, so the slow stretching
// runs while they are read and checked. Its outcome, an error included, is looked at only
// when unlock_data_key reaches that record, so errors keep their order. The key is wiped
// on every path: the destructor waits for the thread before the result goes. Anything that
// keeps the thread from running (or from finishing) leaves the derivation to unlock_data_key.
class WrappingKeyPrefetch {
 public:
  // Starts nothing.
  WrappingKeyPrefetch() = default;
  // Starts the derivation for the first record of the method, when there is one to derive for.
  WrappingKeyPrefetch(
      std::span<const kestrove_shared::export_::WrappedKeyExportRecord> wrapped_keys,
      const UnlockSecret& unlock);
  WrappingKeyPrefetch(const WrappingKeyPrefetch&) = delete;
  WrappingKeyPrefetch& operator=(const WrappingKeyPrefetch&) = delete;
  ~WrappingKeyPrefetch();

  using Derived = std::expected<kestrove_shared::SecretBuffer, crypto::RecoveryError>;
  // The derivation for wrapped_keys[index], once it has finished; nothing when none was made
  // for that record.
  std::optional<Derived> take(std::size_t index);

 private:
  std::size_t index_ = SIZE_MAX;
  std::optional<Derived> result_;
  // Last, so that it is joined before the result is destroyed.
  std::jthread thread_;
};

// Recovery code: only the first "recovery_code" record of version 1 is tried.
// Passphrase: every "passphrase" record of version 1 with a salt, in order, until one
// opens; a salt that is not Base64 stops the walk. UnsupportedWrap when no record fits
// the method; Unlock(UnlockFailed) once any passphrase candidate was tried and none
// opened.
// With `prefetch`, a wrapping key it derived is used instead of deriving it again.
std::expected<kestrove_shared::SecretBuffer, ExportError> unlock_data_key(
    std::span<const kestrove_shared::export_::WrappedKeyExportRecord> wrapped_keys,
    const BlobFinder& find, const UnlockSecret& unlock, WrappingKeyPrefetch* prefetch = nullptr);

}  // namespace kestrove_core::export_
