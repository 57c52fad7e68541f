// The storage layer's front door: opens one SQLite database file, configures the
// connection, brings the schema up to date, makes the synchronised tables CRRs when a
// cr-sqlite runtime is given, and opens a small pool of read-only companion connections.
// The resulting Database is a shared handle; its last copy closes every connection.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/error.hpp"

struct sqlite3;

namespace kestrove_core::storage::database {

inline constexpr int BUSY_TIMEOUT_MS = 5000;
inline constexpr std::size_t MAX_COMPANION_CONNECTIONS = 4;

// How open() sets a database up.
struct OpenOptions {
  // A scratch database: private to this process and deleted after use. Nothing else reads
  // it and nothing needs recovering after a crash, so its file is held in memory (what lies
  // past scratch_memory_bytes goes to an unnamed file of mode 0600 in the path's folder;
  // nothing is created at the path), with no companion connections, an exclusive lock, its rollback
  // journal in memory (a failed transaction still rolls back), no syncs and no auto_vacuum
  // bookkeeping.
  bool scratch = false;
  // How much of a scratch database's file stays in memory.
  std::size_t scratch_memory_bytes = std::size_t{32} << 20;
  // A scratch database's page cache. Commits leave their pages clean in the file, so the
  // cache saves the copies of pages read back and, once it holds a transaction's dirty
  // pages, their writes before the commit (a full cache writes some out early).
  std::size_t scratch_cache_bytes = std::size_t{8} << 20;
};

class Database {
 private:
  struct State;

 public:
  // Configures an open connection (taking ownership of it) and builds the handle. On any
  // error the connection is closed and nothing is returned.
  static std::expected<Database, DatabaseError> with_connection(
      sqlite::Connection connection, std::string path,
      std::optional<std::filesystem::path> crsqlite_library, OpenOptions options = {});

  // Exclusive use of the write connection for a whole operation (for example applying one
  // changeset). Keeps the database open while it lives.
  class WriteGuard {
   public:
    sqlite3* connection() const { return connection_; }

   private:
    friend class Database;
    WriteGuard(std::shared_ptr<State> state, std::unique_lock<std::mutex> lock, sqlite3* connection)
        : state_(std::move(state)), lock_(std::move(lock)), connection_(connection) {}
    std::shared_ptr<State> state_;
    std::unique_lock<std::mutex> lock_;
    sqlite3* connection_;
  };

  // A connection to read with: a read-only companion taken from the pool (waiting for a
  // free one), or the write connection under its lock when there is no pool. A companion
  // goes back to the pool when the lease ends.
  class ReadLease {
   public:
    ReadLease(ReadLease&& other) noexcept;
    ReadLease& operator=(ReadLease&&) = delete;
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;
    ~ReadLease();
    sqlite3* connection() const { return connection_; }

   private:
    friend class Database;
    ReadLease(std::shared_ptr<State> state, std::unique_lock<std::mutex> write_lock,
              sqlite3* connection)
        : state_(std::move(state)), write_lock_(std::move(write_lock)), connection_(connection) {}
    std::shared_ptr<State> state_;
    std::unique_lock<std::mutex> write_lock_;  // held only when reading via the write connection
    sqlite3* connection_;
  };

  WriteGuard lock_write() const;
  ReadLease lease_read() const;

  // The database path as given, as text.
  const std::string& path() const;
  const std::optional<std::filesystem::path>& crsqlite_library() const;
  // Read-only companion connections in the pool (0 when the pool is absent).
  std::size_t companion_count() const;

 private:
  explicit Database(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Opens (creating if missing) the database file read-write and configures it through
// Database::with_connection.
std::expected<Database, DatabaseError> open(
    const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& crsqlite_library = std::nullopt,
    OpenOptions options = {});

}  // namespace kestrove_core::storage::database
