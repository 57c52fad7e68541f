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

// Recovery code: only the first "recovery_code" record of version 1 is tried.
// Passphrase: every "passphrase" record of version 1 with a salt, in order, until one
// opens; a salt that is not Base64 stops the walk. UnsupportedWrap when no record fits
// the method; Unlock(UnlockFailed) once any passphrase candidate was tried and none
// opened.
std::expected<kestrove_shared::SecretBuffer, ExportError> unlock_data_key(
    std::span<const kestrove_shared::export_::WrappedKeyExportRecord> wrapped_keys,
    const BlobFinder& find, const UnlockSecret& unlock);

}  // namespace kestrove_core::export_
