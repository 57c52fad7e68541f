// A SQLite VFS for scratch databases: the main database file is memory held by the process
// (reads and writes are copies, no system calls) up to a cap; what lies past the cap goes to
// an unnamed file of mode 0600 in the folder of the name it was opened with. Its journal and
// temporary files (statement journals, sorts) are memory too, uncapped, and are reused from
// one transaction to the next; every other call goes to the default VFS.
//
// Why not SQLite's own temporary or in-memory databases: a temporary database that never
// spilled keeps every page it ever wrote dirty, so each commit walks the whole database; and
// an in-memory database has no cap. With this VFS a commit writes its pages out (a copy) and
// leaves them clean, so its cost follows the transaction, and the page cache can stay small.
#pragma once

#include <cstddef>
#include <expected>

#include "kestrove_core/sqlite/error.hpp"

struct sqlite3;

namespace kestrove_core::sqlite::scratch_vfs {

// The name to open a database with (sqlite3_open_v2's last argument).
inline constexpr const char* NAME = "kestrove-scratch";

// Registers the VFS once per process (not as the default); later calls give the first
// call's outcome.
std::expected<void, SqliteError> ensure_registered();

// How many bytes of the main database file of `db` are kept in memory; the rest is on disk.
// Set before anything is written (SQLITE_MISUSE after); SQLITE_NOTFOUND where the database
// was not opened through this VFS.
std::expected<void, SqliteError> set_memory_cap(sqlite3* db, std::size_t bytes);

// How large the main database file of `db` is, and whether part of it is on disk.
struct Placement {
  bool on_disk = false;
  std::size_t bytes = 0;
};
std::expected<Placement, SqliteError> placement(sqlite3* db);

}  // namespace kestrove_core::sqlite::scratch_vfs
