// Puts the output document in place: written completely to a fresh 0600 temporary file
// beside the output, flushed to stable storage, then moved to the output path by a
// rename that never replaces anything that exists there.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "export/error.hpp"
#include "util/json.hpp"

namespace kestrove_core::export_ {

using DocumentWriter = std::function<void(kestrove_shared::json::Writer&)>;

std::expected<void, ExportError> write_output_atomically(const std::filesystem::path& output,
                                                         const DocumentWriter& document);

}  // namespace kestrove_core::export_
