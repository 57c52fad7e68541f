// Entry point of the loadable runtime: creates the per-connection state and the runtime's
// own tables (crsql_master, crsql_site_id, crsql_tracked_peers), reads the settings,
// registers the SQL surface and installs the commit and rollback hooks.
#include <cstring>
#include <new>
#include <string>

#include "runtime.hpp"

SQLITE_EXTENSION_INIT1

namespace crsql {
namespace {

constexpr std::int64_t VERSION = 160300;
constexpr std::int64_t OLDEST_SUPPORTED = 150000;

void destroy_ext(void* p) {
  // Runs when the connection closes; by then SQLite has no unfinalized statement left, so
  // only the memory is released here.
  delete static_cast<ConnectionState*>(p);
}

int on_commit(void* p) {
  ConnectionState& ext = *static_cast<ConnectionState*>(p);
  // Returning non-zero turns the commit into a rollback.
  if (!ext.grouping.may_commit()) return 1;
  ext.grouping.end();
  // A transaction that took no db_version (every change lost) leaves the committed one as it
  // was: storing the unset pending one would make the next write read it again with a scan
  // of every clock table.
  if (ext.pending_db_version >= 0) ext.db_version = ext.pending_db_version;
  ext.pending_db_version = -1;
  ext.seq = 0;
  ext.schema_checked = false;
  return 0;
}

void on_rollback(void* p) {
  ConnectionState& ext = *static_cast<ConnectionState*>(p);
  ext.pending_db_version = -1;
  ext.seq = 0;
  ext.schema_checked = false;
  ext.grouping.end();
  // Ordinals inserted by the rolled-back transaction are gone again.
  forget_uncommitted_sites(ext);
}

bool table_exists(ConnectionState& ext, const char* name, bool& exists, Failure& f) {
  Stmt s;
  int rc =
      s.prepare(ext.db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(s.get(), 1, name, -1, SQLITE_STATIC);
    rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
      exists = sqlite3_column_int64(s.get(), 0) > 0;
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK) set_db_failure(ext, rc, f);
  return rc == SQLITE_OK;
}

bool setup_master(ConnectionState& ext, Failure& f) {
  bool exists = false;
  if (!table_exists(ext, "crsql_master", exists, f)) return false;
  if (!exists) {
    return exec(ext,
                "CREATE TABLE crsql_master (key TEXT PRIMARY KEY, value ANY);"
                "INSERT INTO crsql_master (key, value) VALUES ('crsqlite_version', " +
                    std::to_string(VERSION) + ")",
                f);
  }
  Stmt s;
  int rc = s.prepare(ext.db, "SELECT value FROM crsql_master WHERE key = 'crsqlite_version'");
  std::int64_t recorded = VERSION;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) recorded = sqlite3_column_int64(s.get(), 0);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) set_db_failure(ext, rc, f);
  s.finalize();  // the read ends before crsql_master may be written below
  if (rc != SQLITE_OK) return false;
  if (recorded < OLDEST_SUPPORTED) {
    f = {SQLITE_ERROR, "Opening a db created with cr-sqlite version " + std::to_string(recorded) +
                           " is not supported. Upcoming release 0.15.0 is a breaking change."};
    return false;
  }
  if (recorded < VERSION) {
    return exec(ext,
                "INSERT OR REPLACE INTO crsql_master (key, value) VALUES ('crsqlite_version', " +
                    std::to_string(VERSION) + ")",
                f);
  }
  return true;
}

bool setup_site_id(ConnectionState& ext, Failure& f) {
  bool exists = false;
  if (!table_exists(ext, "crsql_site_id", exists, f)) return false;
  if (!exists &&
      !exec(ext,
            "CREATE TABLE crsql_site_id (site_id BLOB NOT NULL, ordinal INTEGER PRIMARY KEY);"
            "CREATE UNIQUE INDEX crsql_site_id_site_id ON crsql_site_id (site_id);",
            f)) {
    return false;
  }
  Stmt s;
  int rc = s.prepare(ext.db, "SELECT site_id FROM crsql_site_id WHERE ordinal = 0");
  bool found = false;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW && sqlite3_column_bytes(s.get(), 0) == 16) {
      std::memcpy(ext.site_id.data(), sqlite3_column_blob(s.get(), 0), 16);
      found = true;
    }
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) set_db_failure(ext, rc, f);
  if (rc != SQLITE_OK) return false;
  if (found) return true;

  // A fresh random identity in UUIDv4 form.
  sqlite3_randomness(16, ext.site_id.data());
  ext.site_id[6] = static_cast<unsigned char>((ext.site_id[6] & 0x0F) + 0x40);
  ext.site_id[8] = static_cast<unsigned char>((ext.site_id[8] & 0x3F) + 0x80);
  rc = s.prepare(ext.db, "INSERT OR REPLACE INTO crsql_site_id (site_id, ordinal) VALUES (?1, 0)");
  if (rc == SQLITE_OK) {
    sqlite3_bind_blob(s.get(), 1, ext.site_id.data(), 16, SQLITE_STATIC);
    rc = sqlite3_step(s.get()) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(ext.db);
  }
  if (rc != SQLITE_OK) set_db_failure(ext, rc, f);
  return rc == SQLITE_OK;
}

bool read_settings(ConnectionState& ext, Failure& f) {
  Stmt s;
  int rc =
      s.prepare(ext.db, "SELECT substr(key, 8), value FROM crsql_master WHERE key LIKE 'config.%'");
  if (rc != SQLITE_OK) {
    set_db_failure(ext, rc, f);
    return false;
  }
  bool ok = true;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    const std::string name(p != nullptr ? p : "");
    std::int64_t* value = setting(ext, name);
    if (value == nullptr) continue;
    if (sqlite3_column_type(s.get(), 1) != SQLITE_INTEGER) {
      f = {SQLITE_ERROR, "crsql_master holds a non-integer " + name + " setting"};
      ok = false;
      break;
    }
    *value = sqlite3_column_int64(s.get(), 1);
  }
  if (ok && rc != SQLITE_DONE) {
    set_db_failure(ext, rc, f);
    ok = false;
  }
  return ok;
}

int init(sqlite3* db, char** err_out) {
  auto* ext = new (std::nothrow) ConnectionState();
  if (ext == nullptr) return SQLITE_NOMEM;
  ext->db = db;
  Failure f;
  const bool ok =
      exec(*ext,
           "CREATE TABLE IF NOT EXISTS crsql_tracked_peers (site_id BLOB NOT NULL, version "
           "INTEGER NOT NULL, seq INTEGER DEFAULT 0, tag INTEGER, event INTEGER, PRIMARY KEY "
           "(site_id, tag, event)) STRICT",
           f) &&
      setup_master(*ext, f) && setup_site_id(*ext, f) && read_settings(*ext, f);
  if (!ok) {
    if (err_out != nullptr) *err_out = sqlite3_mprintf("%s", f.message.c_str());
    delete ext;
    return f.code == SQLITE_OK ? SQLITE_ERROR : f.code;
  }
  // From here the connection owns the state (destroy_ext runs even if registration fails).
  int rc = register_functions(*ext, destroy_ext);
  if (rc == SQLITE_OK) rc = register_crr_functions(*ext);
  if (rc == SQLITE_OK) rc = register_fract_functions(*ext);
  if (rc == SQLITE_OK) rc = register_vtabs(*ext);
  if (rc != SQLITE_OK) {
    if (err_out != nullptr) *err_out = sqlite3_mprintf("%s", sqlite3_errmsg(db));
    return rc;
  }
  sqlite3_commit_hook(db, on_commit, ext);
  sqlite3_rollback_hook(db, on_rollback, ext);
  return SQLITE_OK;
}

}  // namespace
}  // namespace crsql

extern "C" __attribute__((visibility("default"))) int sqlite3_crsqlite_init(
    sqlite3* db, char** err_out, const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  try {
    return crsql::init(db, err_out);
  } catch (...) {
    return SQLITE_NOMEM;
  }
}
