// Opening and configuring the application database (see database.hpp).
#include "kestrove_core/storage/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <string>
#include <utility>
#include <vector>

#include "kestrove_core/sqlite/scratch_vfs.hpp"
#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_core/storage/migration.hpp"
#include "kestrove_shared/util/diagnostics.hpp"
#include "kestrove_shared/util/text.hpp"

namespace kestrove_core::storage::database {

namespace {

constexpr std::string_view DIAG_TARGET = "kestrove_core::storage::database";

std::string path_text(const std::filesystem::path& path) {
  return kestrove_shared::text::to_utf8_lossy(path.string());
}

// The error of a failed open: the handle's message when SQLite gave one, else the code's.
SqliteError open_error(sqlite3* handle, int rc) {
  return handle != nullptr ? sqlite::last_error(handle) : sqlite::error_from_code(rc);
}

std::expected<sqlite::Connection, SqliteError> open_connection(const std::string& path, int flags,
                                                               const char* vfs = nullptr) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, vfs);
  // SQLite usually hands back a handle even when the open failed; it must be closed.
  sqlite::Connection connection(handle);
  if (rc != SQLITE_OK) return std::unexpected(open_error(handle, rc));
  return connection;
}

// Steps 2 to 9 of the configuration, in order. auto_vacuum only takes effect before the
// first table exists, so it is only set on a fresh database.
std::expected<void, SqliteError> apply_pragmas(sqlite3* db, bool fresh) {
  static constexpr const char* PRAGMAS[] = {
      "PRAGMA journal_mode = 'WAL'",
      "PRAGMA synchronous = 'NORMAL'",
      "PRAGMA foreign_keys = 'ON'",
      "PRAGMA busy_timeout = 5000",
      "PRAGMA cache_size = -8000",
      "PRAGMA mmap_size = 268435456",
      "PRAGMA journal_size_limit = 67108864",
  };
  if (fresh) {
    if (auto done = sqlite::exec(db, "PRAGMA auto_vacuum = 'INCREMENTAL'"); !done) return done;
  }
  for (const char* pragma : PRAGMAS) {
    if (auto done = sqlite::exec(db, pragma); !done) return done;
  }
  return {};
}

constexpr int SCRATCH_LOOKASIDE_SLOT_BYTES = 1200;
constexpr int SCRATCH_LOOKASIDE_SLOTS = 1000;

// A scratch database (see OpenOptions) in place of apply_pragmas.
std::expected<void, SqliteError> apply_scratch_pragmas(sqlite3* db, std::size_t cache_bytes) {
  // Replay prepares and runs many small statements: 1000 lookaside slots (about 1.2 MB)
  // serve most of their small allocations without malloc (4000 measured no better). Only an
  // optimisation, so a refusal (the connection already holds lookaside memory) is ignored.
  sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, SCRATCH_LOOKASIDE_SLOT_BYTES,
                    SCRATCH_LOOKASIDE_SLOTS);
  // The journals and temporary files are the scratch VFS's memory files, not SQLite's own
  // in-memory journals, which take one allocation per KiB journalled and free them at every
  // commit: PERSIST keeps the rollback journal (and its memory) from one transaction to the
  // next, and temp_store FILE gives statement journals 64 KiB buffers, then a reused file.
  static constexpr const char* PRAGMAS[] = {
      "PRAGMA locking_mode = EXCLUSIVE", "PRAGMA journal_mode = PERSIST",
      "PRAGMA synchronous = OFF",        "PRAGMA temp_store = FILE",
      "PRAGMA foreign_keys = 'ON'",      "PRAGMA busy_timeout = 5000",
  };
  for (const char* pragma : PRAGMAS) {
    if (auto done = sqlite::exec(db, pragma); !done) return done;
  }
  // A negative size is in KiB; the number is ours, not outside input.
  const std::string cache =
      "PRAGMA cache_size = -" + std::to_string(std::max<std::size_t>(cache_bytes >> 10, 1));
  return sqlite::exec(db, cache.c_str());
}

// The search index of a scratch database is written row by row and never searched: each
// row write is a statement of its own, at whose savepoint the index flushes that row's terms
// as a new segment, and merging those segments every few flushes costs more than it saves.
// Here a level is merged only once 64 segments wait on it. What the index holds is the same;
// only how it is split into segments differs. Runs after the migration created the index.
std::expected<void, SqliteError> apply_scratch_index_settings(sqlite3* db) {
  return sqlite::exec(db,
                      "INSERT INTO search_index (search_index, rank) VALUES ('automerge', 0);"
                      "INSERT INTO search_index (search_index, rank) VALUES ('crisismerge', 64)");
}

std::expected<void, SqliteError> apply_read_pragmas(sqlite3* db) {
  static constexpr const char* PRAGMAS[] = {
      "PRAGMA busy_timeout = 5000",
      "PRAGMA cache_size = -8000",
      "PRAGMA mmap_size = 268435456",
  };
  for (const char* pragma : PRAGMAS) {
    if (auto done = sqlite::exec(db, pragma); !done) return done;
  }
  return {};
}

// Companion connections are a convenience for concurrent readers: failing to open them
// only shrinks or removes the pool.
std::vector<sqlite::Connection> open_companions(const std::string& path) {
  std::vector<sqlite::Connection> companions;
  if (path == ":memory:") return companions;
  constexpr int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  for (std::size_t i = 0; i < MAX_COMPANION_CONNECTIONS; ++i) {
    auto connection = open_connection(path, flags);
    if (!connection) {
      kestrove_shared::diag::warn(DIAG_TARGET, "read-only companion connection failed to open: " +
                                                   connection.error().display());
      break;
    }
    if (auto configured = apply_read_pragmas(connection->get()); !configured) {
      kestrove_shared::diag::warn(DIAG_TARGET, "read connection pragmas failed (continuing): " +
                                                   configured.error().display());
    }
    companions.push_back(std::move(*connection));
  }
  if (companions.empty()) {
    kestrove_shared::diag::warn(
        DIAG_TARGET,
        "no read-only companion connection could open — reads will share the write connection");
  }
  return companions;
}

}  // namespace

struct Database::State {
  // Declared first so that it is closed last, after every companion.
  sqlite::Connection write_connection;
  std::mutex write_mutex;
  std::string path;
  std::optional<std::filesystem::path> crsqlite_library;

  std::vector<sqlite::Connection> companions;
  std::mutex pool_mutex;
  std::condition_variable pool_returned;
  std::vector<sqlite3*> idle_companions;  // guarded by pool_mutex
};

std::expected<Database, DatabaseError> Database::with_connection(
    sqlite::Connection connection, std::string path,
    std::optional<std::filesystem::path> crsqlite_library, OpenOptions options) {
  sqlite3* db = connection.get();

  if (options.scratch) {
    if (auto capped = sqlite::scratch_vfs::set_memory_cap(db, options.scratch_memory_bytes);
        !capped) {
      return std::unexpected(DatabaseError::sqlite(capped.error()));
    }
    if (auto configured = apply_scratch_pragmas(db, options.scratch_cache_bytes); !configured) {
      return std::unexpected(DatabaseError::sqlite(configured.error()));
    }
  } else {
    auto fresh = sqlite::query_int64(
        db, "SELECT NOT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table')");
    if (!fresh) return std::unexpected(DatabaseError::sqlite(fresh.error()));
    if (auto configured = apply_pragmas(db, *fresh != 0); !configured) {
      return std::unexpected(DatabaseError::sqlite(configured.error()));
    }
  }

  // Loading precedes the migration: its CRR column helper calls the runtime's alter
  // functions on tables that are already CRRs.
  if (crsqlite_library) {
    std::filesystem::path library(path_text(*crsqlite_library));
    if (auto loaded = crsqlite::load_extension(db, library); !loaded) {
      return std::unexpected(DatabaseError::crsqlite(loaded.error()));
    }
  }
  if (auto migrated = migration::run_all(db); !migrated) {
    return std::unexpected(DatabaseError::migration(migrated.error().display()));
  }
  if (options.scratch) {
    if (auto configured = apply_scratch_index_settings(db); !configured) {
      return std::unexpected(DatabaseError::sqlite(configured.error()));
    }
  }
  // Registration follows the migration so that the CRRs see the final table definitions.
  if (crsqlite_library) {
    // Nobody reads changes by version from a scratch database.
    if (options.scratch) crsqlite::skip_clock_version_index(db);
    if (auto registered = crsqlite::register_all_crrs(db); !registered) {
      return std::unexpected(DatabaseError::crsqlite(registered.error()));
    }
  }

  auto state = std::make_shared<State>();
  if (!options.scratch) {
    state->companions = open_companions(kestrove_shared::text::to_utf8_lossy(path));
  }
  for (const sqlite::Connection& companion : state->companions) {
    state->idle_companions.push_back(companion.get());
  }
  state->write_connection = std::move(connection);
  state->path = std::move(path);
  state->crsqlite_library = std::move(crsqlite_library);
  return Database(std::move(state));
}

Database::WriteGuard Database::lock_write() const {
  std::unique_lock lock(state_->write_mutex);
  return WriteGuard(state_, std::move(lock), state_->write_connection.get());
}

Database::ReadLease Database::lease_read() const {
  if (state_->companions.empty()) {
    std::unique_lock lock(state_->write_mutex);
    return ReadLease(state_, std::move(lock), state_->write_connection.get());
  }
  std::unique_lock pool_lock(state_->pool_mutex);
  state_->pool_returned.wait(pool_lock, [&] { return !state_->idle_companions.empty(); });
  sqlite3* companion = state_->idle_companions.back();
  state_->idle_companions.pop_back();
  return ReadLease(state_, {}, companion);
}

Database::ReadLease::ReadLease(ReadLease&& other) noexcept
    : state_(std::move(other.state_)),
      write_lock_(std::move(other.write_lock_)),
      connection_(std::exchange(other.connection_, nullptr)) {}

Database::ReadLease::~ReadLease() {
  if (state_ == nullptr || connection_ == nullptr || write_lock_.owns_lock()) return;
  {
    std::lock_guard pool_lock(state_->pool_mutex);
    state_->idle_companions.push_back(connection_);
  }
  state_->pool_returned.notify_one();
}

const std::string& Database::path() const {
  return state_->path;
}

const std::optional<std::filesystem::path>& Database::crsqlite_library() const {
  return state_->crsqlite_library;
}

std::size_t Database::companion_count() const {
  return state_->companions.size();
}

std::expected<Database, DatabaseError> open(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& crsqlite_library,
    OpenOptions options) {
  std::string native = path.string();
  // SQLite takes a C string: an embedded NUL would silently open a different file.
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(DatabaseError::open(
        path_text(path), SqliteError{SQLITE_MISUSE, "the path contains a NUL byte"}));
  }
  constexpr int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // A scratch database's file is the scratch VFS's: nothing is created at the path, which
  // only names it and the folder that takes whatever lies past its memory cap.
  const char* vfs = nullptr;
  if (options.scratch) {
    if (auto registered = sqlite::scratch_vfs::ensure_registered(); !registered) {
      return std::unexpected(DatabaseError::open(path_text(path), registered.error()));
    }
    vfs = sqlite::scratch_vfs::NAME;
  }
  auto connection = open_connection(native, flags, vfs);
  if (!connection) return std::unexpected(DatabaseError::open(path_text(path), connection.error()));
  return Database::with_connection(std::move(*connection), path_text(path), crsqlite_library,
                                   options);
}

}  // namespace kestrove_core::storage::database
