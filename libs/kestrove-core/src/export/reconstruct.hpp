// Rebuilds the current state of the synchronised entities: replays the decrypted
// checkpoint and changesets into a fresh database with the full schema and the cr-sqlite
// runtime, then reads every synchronised table back as JSON row objects.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "export/document.hpp"
#include "export/error.hpp"

namespace kestrove_core::export_ {

// One changeset document to replay; `id` names it in messages.
struct ReplayItem {
  std::string id;
  const Plaintext* plaintext = nullptr;
};

std::expected<EntityFamilies, ExportError> reconstruct_entity_state(
    const std::optional<ReplayItem>& checkpoint, const std::vector<ReplayItem>& changesets,
    const std::filesystem::path& crsqlite);

}  // namespace kestrove_core::export_
