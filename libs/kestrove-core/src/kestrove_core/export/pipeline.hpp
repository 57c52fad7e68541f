// The one entry point of the export module: every stage from the archive on disk to the
// output document on disk, in a fixed order, ending at the first failure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "kestrove_core/export/error.hpp"
#include "kestrove_core/export/unlock.hpp"

namespace kestrove_core::export_ {

// Rebuild current entity state with the cr-sqlite runtime at `crsqlite`.
struct Reconstruct {
  std::filesystem::path crsqlite;
};
// Emit the decrypted change log instead (diagnostic).
struct RawChangeLog {};
using ExportMode = std::variant<Reconstruct, RawChangeLog>;

std::expected<void, ExportError> decrypt_archive_with_mode(
    const std::filesystem::path& archive, const std::filesystem::path& output,
    const UnlockSecret& unlock, const std::optional<std::vector<std::uint8_t>>& trusted_public_key,
    const ExportMode& mode);

}  // namespace kestrove_core::export_
