/* The runtime's direct merge entry: a host that opened a transaction can merge change rows
 * through a C call instead of one INSERT INTO crsql_changes statement per row. The host binds
 * a crsql_merge_entry to the argument of SELECT crsql_merge_entry(?1) with sqlite3_bind_pointer
 * and type CRSQL_MERGE_ENTRY_TYPE; the runtime fills it in and the call returns 1. A runtime
 * without this function offers only the standard INSERT surface.
 *
 * merge() merges one change exactly as that INSERT would, given the values it would bind
 * (text, blob, the value with its type, integers). It returns SQLITE_OK, or the error code
 * with *message set to the statement's error text (NULL: SQLite's text for the code), valid
 * until the next call. It must be called inside a transaction, on the connection's thread,
 * and not from inside another SQLite call.
 *
 * Both ends, and when each path is taken:
 *   - The caller is the changeset applier of the reconstruction (ChangesetApplier in
 *     libs/kestrove-core/src/kestrove_core/storage/crsqlite.cpp). When it prepares its
 *     statements it asks for grouped writes (crsql_defer_writes) and, if the runtime offers
 *     them, probes for this entry once. It merges a changeset's rows through the entry only
 *     inside the changeset's transaction and only while crsql_defer_writes(1) returned 1.
 *   - Otherwise every row goes through the standard path, INSERT INTO crsql_changes with the
 *     same nine values bound: with another runtime given through --crsqlite, with this
 *     runtime's merge-one-at-a-time setting on, or when the probe fails.
 *   - The runtime's end is merge_entry_call in libs/crsqlite/src/changes_vtab.cpp. It makes
 *     the changes table take part in the transaction (as the first INSERT would), then calls
 *     the same merge_change as the INSERT's xUpdate, so the two paths differ only in the
 *     statement around each row. */
#ifndef CRSQLITE_MERGE_ENTRY_H
#define CRSQLITE_MERGE_ENTRY_H

#define CRSQL_MERGE_ENTRY_TYPE "crsql_merge_entry_v1"

typedef struct crsql_change {
  const char* table;
  int table_bytes;
  const void* pk;
  int pk_bytes;
  const char* cid;
  int cid_bytes;
  int val_type; /* SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL */
  long long val_integer;
  double val_real;
  const void* val_bytes; /* text (UTF-8) or blob */
  int val_size;
  long long col_version;
  long long db_version;
  const void* site;
  int site_bytes;
  long long cl;
  long long seq;
} crsql_change;

typedef struct crsql_merge_entry {
  void* state;
  int (*merge)(void* state, const crsql_change* change, const char** message);
} crsql_merge_entry;

#endif
