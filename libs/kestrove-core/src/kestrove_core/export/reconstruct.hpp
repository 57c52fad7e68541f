// Rebuilds the current state of the synchronised entities: replays the decrypted
// checkpoint and changesets into a fresh database with the full schema and the cr-sqlite
// runtime, then streams every synchronised table into the document, row by row, while the
// database is still open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove_core/export/document.hpp"
#include "kestrove_core/export/error.hpp"

namespace kestrove_core::export_ {

// One changeset document to replay; `id` names it in messages. The replay takes the
// plaintext and releases it once the item has been parsed.
struct ReplayItem {
  std::string id;
  Plaintext plaintext;
};

// The replayed database, open in its private temporary directory until this goes.
class ReconstructedState {
 public:
  struct Impl;
  explicit ReconstructedState(std::unique_ptr<Impl> impl);
  ReconstructedState(ReconstructedState&&) noexcept;
  ReconstructedState& operator=(ReconstructedState&&) noexcept;
  ~ReconstructedState();

  // Writes the entity_families object: the eleven families in byte order of their names,
  // each row an object with its columns in byte order of their names.
  std::expected<void, ExportError> write_entity_families(kestrove_shared::json::Writer& w) const;

 private:
  std::unique_ptr<Impl> impl_;
};

std::expected<ReconstructedState, ExportError> reconstruct_entity_state(
    std::optional<ReplayItem> checkpoint, std::vector<ReplayItem> changesets,
    const std::filesystem::path& crsqlite);

}  // namespace kestrove_core::export_
