// Shape rules of a parsed manifest that need nothing but the manifest: the path rule for
// blob and metadata entries, and the signed byte total. ExportManifest::validate_shape,
// declared with the records, applies them together with the identity and relay rules.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kestrove_shared/export/manifest.hpp"

namespace kestrove_shared::export_ {

// A relative path of plain segments: not empty, not one of the two document names, no
// leading or trailing "/", no backslash, no empty, "." or ".." segment.
bool is_safe_blob_path(std::string_view path);

// The sum of every record's blob size and every dataset's metadata size, added in record
// order (changesets, datasets, wrapped keys, checkpoint); the overflow message when the
// sum does not fit 64 bits.
std::expected<std::uint64_t, std::string> signed_byte_total(const ExportManifest& manifest);

}  // namespace kestrove_shared::export_
