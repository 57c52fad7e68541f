// Rebuilds the current state of the synchronised entities: replays the decrypted
// checkpoint and changesets into a fresh database with the full schema and the cr-sqlite
// runtime, then streams every synchronised table into the document, row by row, while the
// database is still open.
#pragma once

#include <cstddef>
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

// The items of a replay as they come: the checkpoint first when there is one, then the
// changesets in order. An item may still be on its way when it is asked for.
class ReplaySource {
 public:
  // How many items there are, and about how many bytes of text they hold in all.
  virtual std::size_t size() const = 0;
  virtual std::size_t text_bytes() const = 0;
  // The next item, waiting for it if need be; or a fault that ends the replay before it,
  // which becomes the replay's outcome.
  virtual std::expected<ReplayItem, ExportError> next() = 0;

 protected:
  ~ReplaySource() = default;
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

// How items are walked. A large item is checked in a first walk over slices of its elements
// that keeps nothing, then applied slice by slice: its memory stays near its text instead of a
// tree of a few times that. Any item the sliced walk cannot take whole (one that is not a
// valid array, for one) is judged as a whole document, so its texts are those of a small one.
struct ReplayLimits {
  // Items of more bytes than this are walked in slices; below it, one tree costs little and
  // is parsed once rather than twice (the benchmark export's changesets are under 1 MiB).
  std::size_t slice_above = std::size_t{4} << 20;
  // A slice ends at the first element boundary past this many bytes.
  std::size_t slice_bytes = std::size_t{1} << 20;
};

std::expected<ReconstructedState, ExportError> reconstruct_entity_state(
    ReplaySource& items, const std::filesystem::path& crsqlite, const ReplayLimits& limits = {});

}  // namespace kestrove_core::export_
