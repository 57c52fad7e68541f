// The cr-sqlite runtime as the storage layer uses it: loading the extension into a
// connection, registering the synchronised tables as CRRs, and replaying one decrypted
// changeset (a JSON array of change rows) into the database in one transaction.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/error.hpp"
#include "kestrove_core/storage/synced_tables.hpp"
#include "kestrove_shared/util/json.hpp"
#include "kestrove_shared/util/json_slices.hpp"

struct sqlite3;
struct crsql_merge_entry;

namespace kestrove_core::storage::crsqlite {

// Enables extension loading, loads the library (entry point derived by SQLite from the
// file name), disables extension loading again. A relative path is the file relative to the
// working directory, never one the loader's search path offers; a failure names the path
// as given.
std::expected<void, CrSqliteError> load_extension(sqlite3* db,
                                                  const std::filesystem::path& library);

// Makes every table of SYNCED_TABLES a CRR, with foreign keys off meanwhile and restored after.
std::expected<void, CrSqliteError> register_all_crrs(sqlite3* db);

// For a database that is merged into and read back, never synced from: asks the runtime to
// leave the db_version index out of the clock tables it makes from now on, where it offers
// that setting. Another runtime keeps its index; nothing else differs.
void skip_clock_version_index(sqlite3* db);

struct ApplyOutcome {
  std::set<std::string> tables;
  bool applied = false;
};

// Changeset documents parsed one after another, each once, into a tree that the caller's
// checks and the apply both walk. The fast reader's tree serves every document it accepts;
// a document it refuses only for an integer beyond 64 bits is still JSON (the full reader
// takes such integers as doubles) and is held as the full reader's value instead. Buffers
// are kept for the next document unless they grew large.
class ChangesetParser {
 public:
  // The top-level value of the last document parsed: exactly one of the two is set.
  struct Root {
    std::optional<simdjson::dom::element> fast;
    const kestrove_shared::json::Value* full = nullptr;
  };

  // Parses `text`; `readable` is how many bytes from text.data() may be read (when it leaves
  // room for the reader's padding the text is parsed in place instead of copied). The tree
  // replaces the previous one. On failure, the fast reader's error.
  std::expected<Root, simdjson::error_code> parse(std::string_view text, std::size_t readable = 0);
  // Drops the tree, and gives back buffers above the size kept for reuse.
  void release();

 private:
  simdjson::dom::parser parser_;
  simdjson::dom::document document_;
  std::optional<kestrove_shared::json::Value> full_;
};

// The elements of a changeset's top-level array, in one of the two trees a ChangesetParser
// gives; they point into that tree.
using ChangeRows = std::variant<simdjson::dom::array, const kestrove_shared::json::Array*>;

// A changeset's top-level array walked a slice of whole elements at a time.
using ChangesetSlices = kestrove_shared::json::ArraySlices;

// Applies changesets to one connection, each in one transaction; nothing of a failed
// changeset remains. Its statements are prepared at the first row and kept for every later
// changeset, so it must go before the connection is closed.
class ChangesetApplier {
 public:
  explicit ChangesetApplier(sqlite3* db) : db_(db) {}

  // Validates each row in array order and merges it through crsql_changes; an empty array
  // applies nothing and opens no transaction.
  std::expected<ApplyOutcome, SqliteError> apply(const ChangeRows& rows);
  // The same over every slice of a changeset in one transaction, from where `slices` stands.
  std::expected<ApplyOutcome, SqliteError> apply(ChangesetSlices& slices);

 private:
  // `next()` gives a pointer to each batch of rows in turn, then nullptr.
  template <typename Next>
  std::expected<ApplyOutcome, SqliteError> apply_batches(Next next);
  std::expected<void, SqliteError> prepare();

  sqlite3* db_;
  std::optional<sqlite::Statement> insert_;
  // Our runtime's grouped writes; absent for a runtime that does not offer them.
  std::optional<sqlite::Statement> group_on_, group_off_;
  // Our runtime's direct merge entry (crsqlite/merge_entry.h), used while grouping; absent
  // for a runtime that does not offer it.
  std::shared_ptr<const crsql_merge_entry> entry_;
};

// Parses and applies one changeset document (a JSON array of change rows) in one
// transaction, with statements of its own. `readable` as for ChangesetParser::parse.
std::expected<ApplyOutcome, SqliteError> apply_changeset(sqlite3* db,
                                                         std::span<const std::uint8_t> changeset,
                                                         std::size_t readable = 0);
// The same with the applier's statements, kept from one changeset to the next.
std::expected<ApplyOutcome, SqliteError> apply_changeset(ChangesetApplier& applier,
                                                         std::span<const std::uint8_t> changeset,
                                                         std::size_t readable = 0);

}  // namespace kestrove_core::storage::crsqlite
