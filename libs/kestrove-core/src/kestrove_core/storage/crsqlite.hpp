// The cr-sqlite runtime as the storage layer uses it: loading the extension into a
// connection, registering the synchronised tables as CRRs, and replaying one decrypted
// changeset (a JSON array of change rows) into the database in one transaction.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "kestrove_core/storage/error.hpp"
#include "kestrove_core/storage/synced_tables.hpp"

struct sqlite3;

namespace kestrove_core::storage::crsqlite {

// Enables extension loading, loads the library (entry point derived by SQLite from the
// file name), disables extension loading again.
std::expected<void, CrSqliteError> load_extension(sqlite3* db,
                                                  const std::filesystem::path& library);

// Makes every table of SYNCED_TABLES a CRR, with foreign keys off meanwhile and restored after.
std::expected<void, CrSqliteError> register_all_crrs(sqlite3* db);

struct ApplyOutcome {
  std::set<std::string> tables;
  bool applied = false;
};

// Applies one changeset in one transaction; nothing of a failed changeset remains.
// `readable` is how many bytes from changeset.data() may be read: when it leaves room for
// the JSON reader's padding past the end, the bytes are parsed in place instead of copied.
std::expected<ApplyOutcome, SqliteError> apply_changeset(sqlite3* db,
                                                         std::span<const std::uint8_t> changeset,
                                                         std::size_t readable = 0);

}  // namespace kestrove_core::storage::crsqlite
