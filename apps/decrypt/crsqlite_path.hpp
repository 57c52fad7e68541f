// Locates the cr-sqlite runtime library for the default (reconstruct) mode.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "kestrove_core/export/error.hpp"

namespace kestrove_decrypt {

// An explicit path is the only candidate; otherwise CRSQLITE_PATH, then the three library
// names beside the running executable. The first existing regular file (symlinks followed) wins,
// returned as given (the loader takes a relative one as the file in the working directory).
std::expected<std::filesystem::path, kestrove_core::export_::ExportError> resolve_crsqlite_path(
    const std::optional<std::filesystem::path>& explicit_path);

}  // namespace kestrove_decrypt
