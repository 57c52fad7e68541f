// The migration framework (column helpers, migration keys, the backfill runner) and the
// fixed list of phases that run_all performs on every open. The SQL of the tables, indexes
// and triggers is in the schema_*.cpp files; the data migrations in migration_data.cpp.
#include "kestrove_core/storage/migration.hpp"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kestrove_core/message_recipients/message_recipients.hpp"
#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/crsqlite.hpp"
#include "kestrove_core/storage/migration_sql.hpp"
#include "kestrove_core/storage/schema.hpp"

namespace kestrove_core::storage::migration {

namespace {

using sqlite::Statement;

// The comparison is exact and case-sensitive, although SQLite itself ignores the case of column
// names, so callers must spell a column as the schema does. migrate_chat asks about a table that
// may not exist yet, which has to come out as false and not as an error.
std::expected<bool, DatabaseError> has_column(sqlite3* db, std::string_view table,
                                              std::string_view column) {
  auto columns = sql::column_names(db, table);
  if (!columns) return std::unexpected(std::move(columns).error());
  for (const std::string& name : *columns) {
    if (name == column) return true;
  }
  return false;
}

// Names, type and default are pasted in as they stand, because SQL parameters cannot replace them,
// so they must be fixed SQL text from the code. A text default brings its own quotes: channel,
// status, TEXT and 'active' give ALTER TABLE channel ADD COLUMN status TEXT DEFAULT 'active'.
std::string alter_sql(std::string_view table, std::string_view column, std::string_view type,
                      std::optional<std::string_view> default_sql) {
  std::string sql = "ALTER TABLE ";
  sql.append(table).append(" ADD COLUMN ").append(column).append(" ").append(type);
  if (default_sql) sql.append(" DEFAULT ").append(*default_sql);
  return sql;
}

// Runs a statement that must yield a row (the cr-sqlite alter functions return one).
std::expected<void, DatabaseError> select_with_table(sqlite3* db, std::string_view sql,
                                                     std::string_view table) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(DatabaseError::sqlite(stmt.error()));
  if (auto bound = stmt->bind_text(1, table); !bound) {
    return std::unexpected(DatabaseError::sqlite(bound.error()));
  }
  // Stepping is what runs the cr-sqlite function. The value in the row is not read; only its
  // arrival counts as success.
  auto row = stmt->step();
  if (!row) return std::unexpected(DatabaseError::sqlite(row.error()));
  if (!*row) {
    return std::unexpected(
        DatabaseError::sqlite(SqliteError{SQLITE_DONE, "Query returned no rows"}));
  }
  return {};
}

// The cast to seconds drops the fraction before the conversion to double, so 12.9 seconds is
// stored as 12.0.
double unix_seconds_now() {
  using namespace std::chrono;
  return static_cast<double>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

// SQLite has no ADD COLUMN IF NOT EXISTS, so the column list is checked first, which makes the
// step repeatable on every open. A column that is already there is left alone even if its type or
// default differs from the arguments, so editing those in a call changes nothing in existing
// databases.
std::expected<void, DatabaseError> add_column_if_missing(
    sqlite3* db, std::string_view table, std::string_view column, std::string_view type,
    std::optional<std::string_view> default_sql) {
  auto present = has_column(db, table, column);
  if (!present) return std::unexpected(std::move(present).error());
  if (*present) return {};
  return sql::exec(db, alter_sql(table, column, type, default_sql));
}

// The form for synchronised tables. It chooses between a plain ALTER and one bracketed by
// cr-sqlite's begin and commit calls, depending on whether this database has already made the
// table a CRR. The registration check comes after the column check, so an unregistered table is
// refused only when a column would really be added.
std::expected<void, DatabaseError> add_crr_column_if_missing(
    sqlite3* db, std::string_view table, std::string_view column, std::string_view type,
    std::optional<std::string_view> default_sql) {
  auto present = has_column(db, table, column);
  if (!present) return std::unexpected(std::move(present).error());
  if (*present) return {};
  if (!is_synced_table(table)) {
    return std::unexpected(DatabaseError::sqlite(SqliteError::invalid_parameter_name(
        std::string(table) + " is not a registered Kestrove CRR")));
  }

  // The companion clock table shows that the table is already a CRR; for activity the name looked
  // up is activity__crsql_clock. Without it a plain ALTER is enough and no cr-sqlite function is
  // called. With it the extension must be loaded on this connection, or the begin call fails as an
  // unknown function.
  auto is_crr = sql::query_bool(
      db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
      std::string(table) + "__crsql_clock");
  if (!is_crr) return std::unexpected(std::move(is_crr).error());
  const std::string alter = alter_sql(table, column, type, default_sql);
  if (!*is_crr) return sql::exec(db, alter);

  // A CRR's clock triggers must be rebuilt around the schema change.
  KESTROVE_TRY(select_with_table(db, "SELECT crsql_begin_alter(?1)", table));
  // A failed ALTER is answered with a full ROLLBACK, which also ends any transaction the caller
  // had open and discards its earlier work.
  if (auto altered = sql::exec(db, alter); !altered) {
    // Leave no alter bracket open; the ALTER's own error is the one worth reporting.
    (void)sqlite::exec(db, "ROLLBACK");
    return altered;
  }
  return select_with_table(db, "SELECT crsql_commit_alter(?1)", table);
}

// Needs the _data_migration table, so it can only be called once create_bookkeeping_tables has run
// on this database.
std::expected<bool, DatabaseError> is_migration_applied(sqlite3* db, std::string_view key) {
  auto count = sql::query_int64(db, "SELECT COUNT(*) FROM _data_migration WHERE key = ?1", key);
  if (!count) return std::unexpected(std::move(count).error());
  return *count > 0;
}

// OR IGNORE lets a key be marked again without a uniqueness error, which migrate_search depends on
// because it may mark its health key on every open.
std::expected<void, DatabaseError> mark_migration_applied(sqlite3* db, std::string_view key) {
  auto stmt = Statement::prepare(
      db, "INSERT OR IGNORE INTO _data_migration (key, applied_at) VALUES (?1, ?2)");
  if (!stmt) return std::unexpected(DatabaseError::sqlite(stmt.error()));
  // Both binds run while the list is being built, before the loop looks at either result; if both
  // fail, the error of the first is returned.
  for (auto bound : {stmt->bind_text(1, key), stmt->bind_double(2, unix_seconds_now())}) {
    if (!bound) return std::unexpected(DatabaseError::sqlite(bound.error()));
  }
  if (auto done = stmt->step(); !done) return std::unexpected(DatabaseError::sqlite(done.error()));
  return {};
}

// The key is written only after the body succeeds, so a failed body is tried again at the next
// open. No transaction is opened here: unless the caller holds one, a stop between the body and
// the mark makes the body run again, and it must tolerate that.
std::expected<void, DatabaseError> run_keyed_migration(sqlite3* db, std::string_view key,
                                                       const MigrationBody& body) {
  auto applied = is_migration_applied(db, key);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (*applied) return {};
  KESTROVE_TRY(body(db));
  return mark_migration_applied(db, key);
}

// Has four outcomes: already applied, so any leftover deferral is cleared; already deferred, so
// nothing runs; table too large, so the key is deferred now; otherwise the body runs at once as a
// keyed migration. All four can return success, so a caller that needs the backfill's result must
// ask is_migration_applied, as migrate_search does.
std::expected<void, DatabaseError> run_or_defer_backfill(sqlite3* db, std::string_view key,
                                                         std::string_view probe_table,
                                                         const MigrationBody& body) {
  auto applied = is_migration_applied(db, key);
  if (!applied) return std::unexpected(std::move(applied).error());
  // A key can be applied after an earlier open deferred it. Removing its row here keeps finished
  // work from staying listed as pending.
  if (*applied) return sql::exec_with_key(db, "DELETE FROM _data_backfill WHERE key = ?1", key);

  auto deferred =
      sql::query_bool(db, "SELECT EXISTS(SELECT 1 FROM _data_backfill WHERE key = ?1)", key);
  if (!deferred) return std::unexpected(std::move(deferred).error());
  // A deferral is kept across opens and the table is not measured again, so the body does not
  // start here later even if the table has shrunk below the threshold.
  if (*deferred) return {};

  // Skipping the threshold's number of rows and asking for one more tells whether the table is
  // larger without counting all of it. With a threshold of 3, a table of 3 rows yields nothing and
  // the body runs now, while a table of 4 yields a row and the work is deferred.
  std::string probe = "SELECT 1 FROM ";
  probe.append(probe_table)
      .append(" LIMIT 1 OFFSET ")
      .append(std::to_string(BACKFILL_PROBE_THRESHOLD));
  auto large = sql::query_has_row(db, probe);
  if (!large) return std::unexpected(std::move(large).error());
  if (*large) {
    // Too large to run while the database is being opened: the key is recorded and
    // this open goes on without it.
    return sql::exec_with_key(db, "INSERT OR IGNORE INTO _data_backfill(key) VALUES (?1)", key);
  }
  return run_keyed_migration(db, key, body);
}

namespace {

namespace s = schema;
using sql::exec;
using Phase = std::expected<void, DatabaseError> (*)(sqlite3*);

// SQL functions belong to a connection and are not stored in the database file, so they must be
// registered on every open, and before any later phase writes to a table whose triggers call them.
std::expected<void, DatabaseError> register_trigger_functions(sqlite3* db) {
  // The triggers of message and activity call these.
  if (auto registered = message_recipients::register_sql_functions(db); !registered) {
    return std::unexpected(DatabaseError::sqlite(registered.error()));
  }
  return {};
}

// Keyed migrations and deferred backfills record their keys here.
std::expected<void, DatabaseError> create_bookkeeping_tables(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::data_migration::CREATE));
  KESTROVE_TRY(exec(db, s::data_backfill::CREATE));
  return {};
}

// Shows the pattern of the later phases: create the table, add the columns that older databases
// lack, then create the indexes on those columns. SQLite's CREATE TABLE never alters an existing
// table, so a column added to the CREATE text alone would not reach databases that already have
// the table.
std::expected<void, DatabaseError> migrate_sources_and_channels(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::source::CREATE));
  KESTROVE_TRY(add_column_if_missing(db, "source", "oauth_config", "TEXT"));
  KESTROVE_TRY(add_column_if_missing(db, "source", "error_patterns", "TEXT"));

  KESTROVE_TRY(exec(db, s::capability::CREATE));
  KESTROVE_TRY(exec(db, s::category::CREATE));
  KESTROVE_TRY(exec(db, s::connection::CREATE));
  KESTROVE_TRY(exec(db, s::connection_refresh_policy::CREATE));

  KESTROVE_TRY(exec(db, s::channel::CREATE));
  // The inner quotes are the SQL empty string, so existing channels get '' and not NULL. The index
  // on source_id waits for run_source_and_indexing_backfills.
  KESTROVE_TRY(add_column_if_missing(db, "channel", "source_id", "TEXT", "''"));
  KESTROVE_TRY(add_column_if_missing(db, "channel", "status", "TEXT", "'active'"));
  KESTROVE_TRY(exec(db, s::channel::IDX_STATUS));

  KESTROVE_TRY(exec(db, s::provider_lifecycle::CREATE));
  return {};
}

// activity is synchronised, so its new columns go through the CRR alter bracket.
std::expected<void, DatabaseError> migrate_activities(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::activity::CREATE));
  KESTROVE_TRY(add_crr_column_if_missing(db, "activity", "snoozed_until", "REAL"));
  KESTROVE_TRY(add_crr_column_if_missing(db, "activity", "universal_reference", "TEXT"));
  KESTROVE_TRY(add_crr_column_if_missing(db, "activity", "duration", "INTEGER"));
  KESTROVE_TRY(add_crr_column_if_missing(db, "activity", "priority", "TEXT", "'normal'"));
  // Rows that existed before this column read 0 here, not NULL, so 0 can mean that no creation
  // time was recorded.
  KESTROVE_TRY(add_crr_column_if_missing(db, "activity", "created_at", "REAL", "0"));
  KESTROVE_TRY(exec(db, s::activity::IDX_SNOOZED_UNTIL));
  KESTROVE_TRY(exec(db, s::activity::IDX_UNIVERSAL_REFERENCE));
  KESTROVE_TRY(exec(db, s::activity::IDX_CREATED_AT));
  return {};
}

std::expected<void, DatabaseError> migrate_messages(sqlite3* db) {
  // Statuses are normalised before the columns that later steps rely on are added.
  KESTROVE_TRY(exec(db, s::message::CREATE));
  // This body runs before the ALTER steps below, so on an old database it cannot use snoozed_until
  // or the other columns they add.
  KESTROVE_TRY(run_keyed_migration(db, "message_status_unread_to_pending_v1",
                                   data::message_status_unread_to_pending_v1));
  KESTROVE_TRY(add_column_if_missing(db, "message", "snoozed_until", "REAL"));
  KESTROVE_TRY(add_column_if_missing(db, "message", "universal_reference", "TEXT"));
  KESTROVE_TRY(add_column_if_missing(db, "message", "list_unsubscribe", "TEXT"));
  KESTROVE_TRY(add_column_if_missing(db, "message", "list_unsubscribe_post", "TEXT"));
  KESTROVE_TRY(add_column_if_missing(db, "message", "attachments", "TEXT"));
  KESTROVE_TRY(add_column_if_missing(db, "message", "provider_fingerprint", "TEXT"));
  KESTROVE_TRY(exec(db, s::message::IDX_EFFECTIVE_THREAD_LATEST));
  KESTROVE_TRY(exec(db, s::message::IDX_SNOOZED_UNTIL));
  KESTROVE_TRY(exec(db, s::message::IDX_UNIVERSAL_REFERENCE));
  KESTROVE_TRY(exec(db, s::message::IDX_UNSUBSCRIBE));

  KESTROVE_TRY(exec(db, s::contact_cross_link::CREATE));
  // The size probe reads message, not contact_cross_link: the new table starts out empty and would
  // look small however many messages there are.
  KESTROVE_TRY(run_or_defer_backfill(db, "contact_cross_link_identity_backfill_v1", "message",
                                     data::contact_cross_link_identity_backfill_v1));

  KESTROVE_TRY(exec(db, s::message_label::CREATE));
  KESTROVE_TRY(run_or_defer_backfill(db, "message_label_backfill_v1", "message",
                                     data::message_label_backfill_v1));
  return {};
}

// The thread defaults fill existing rows as the columns are added, so the three indexes that
// follow are built over complete values.
std::expected<void, DatabaseError> migrate_threads_labels_and_groups(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::thread::CREATE));
  KESTROVE_TRY(add_column_if_missing(db, "thread", "source_id", "TEXT", "''"));
  KESTROVE_TRY(add_column_if_missing(db, "thread", "status", "TEXT", "'active'"));
  KESTROVE_TRY(add_column_if_missing(db, "thread", "obligation_status", "TEXT", "'none'"));
  KESTROVE_TRY(add_column_if_missing(db, "thread", "priority", "TEXT", "'normal'"));
  KESTROVE_TRY(exec(db, s::thread::IDX_STATUS));
  KESTROVE_TRY(exec(db, s::thread::IDX_OBLIGATION));
  KESTROVE_TRY(exec(db, s::thread::IDX_PRIORITY));

  KESTROVE_TRY(exec(db, s::label::CREATE));
  // The four counters have no default, so existing labels hold NULL, which can be told apart from
  // a real count of zero.
  KESTROVE_TRY(add_column_if_missing(db, "label", "messages_total", "INTEGER"));
  KESTROVE_TRY(add_column_if_missing(db, "label", "messages_unread", "INTEGER"));
  KESTROVE_TRY(add_column_if_missing(db, "label", "threads_total", "INTEGER"));
  KESTROVE_TRY(add_column_if_missing(db, "label", "threads_unread", "INTEGER"));

  KESTROVE_TRY(exec(db, s::message_group::CREATE));
  KESTROVE_TRY(add_column_if_missing(db, "message_group", "source_id", "TEXT", "''"));
  KESTROVE_TRY(exec(db, s::message_group::IDX_STATUS));
  return {};
}

// These tables have only a CREATE step. A column added to one of them later needs its own
// add-column call, and the CRR form if the table is synchronised.
std::expected<void, DatabaseError> create_contacts_and_activity_details(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::contact::CREATE));
  KESTROVE_TRY(exec(db, s::contact_channel::CREATE));
  KESTROVE_TRY(exec(db, s::contact_note::CREATE));
  KESTROVE_TRY(exec(db, s::activity_resource::CREATE));
  KESTROVE_TRY(exec(db, s::activity_item::CREATE));
  KESTROVE_TRY(exec(db, s::activity_history::CREATE));
  KESTROVE_TRY(exec(db, s::activity_group::CREATE));
  KESTROVE_TRY(exec(db, s::focus_session::CREATE));
  KESTROVE_TRY(exec(db, s::synced_pref::CREATE));
  KESTROVE_TRY(exec(db, s::work_log::CREATE));
  return {};
}

std::expected<void, DatabaseError> migrate_action_queue(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::action_queue::CREATE));
  // The constraint travels in the type argument, giving ADD COLUMN queue TEXT NOT NULL DEFAULT
  // 'provider'. SQLite refuses to add a NOT NULL column without a non-null default, so the two
  // must stay together.
  KESTROVE_TRY(add_column_if_missing(db, "action_queue", "queue", "TEXT NOT NULL", "'provider'"));
  // Has no migration key and so runs on every open; it must leave already repaired rows as they
  // are, and it needs the queue column from the step above.
  KESTROVE_TRY(data::repair_blank_queues(db));
  KESTROVE_TRY(add_column_if_missing(db, "action_queue", "last_error", "TEXT"));
  KESTROVE_TRY(add_column_if_missing(db, "action_queue", "error_class", "TEXT"));
  KESTROVE_TRY(
      add_column_if_missing(db, "action_queue", "rerun_requested", "INTEGER NOT NULL", "0"));
  KESTROVE_TRY(exec(db, s::action_queue::IDX_QUEUE));

  // The coalescing makes the unique index satisfiable.
  KESTROVE_TRY(run_keyed_migration(db, "delete_legacy_failed_sync_channel_rows_v1",
                                   data::delete_legacy_failed_sync_channel_rows_v1));
  // Separate keys let each clean-up be recorded by itself: if this one fails, the next open
  // repeats it without repeating the deletion before it. Both run once only, and from then on the
  // unique index keeps new duplicates out.
  KESTROVE_TRY(run_keyed_migration(db, "coalesce_active_sync_channel_rows_v1",
                                   data::coalesce_active_sync_channel_rows_v1));
  KESTROVE_TRY(exec(db, s::action_queue::IDX_ACTIVE_SYNC_CHANNEL));
  return {};
}

std::expected<void, DatabaseError> migrate_sync_and_assistant(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::sync_state::CREATE));
  // Existing rows start from sequence 0, the same as the column default for new ones.
  KESTROVE_TRY(
      add_column_if_missing(db, "sync_state", "last_relay_sequence", "INTEGER NOT NULL", "0"));

  KESTROVE_TRY(exec(db, s::ai_model::CREATE));
  KESTROVE_TRY(exec(db, s::ai_prompt::CREATE));

  KESTROVE_TRY(exec(db, s::assist_suggestion::CREATE));
  KESTROVE_TRY(add_column_if_missing(db, "assist_suggestion", "resolved_at", "REAL"));
  KESTROVE_TRY(exec(db, s::assist_suggestion::IDX_STATUS_RESOLVED_AT));

  KESTROVE_TRY(exec(db, s::review_snapshot::CREATE));
  return {};
}

std::expected<void, DatabaseError> migrate_chat(sqlite3* db) {
  // Sequences are numbered only when the column is new, before the unique index.
  auto had_sequence = has_column(db, "chat_message", "sequence");
  if (!had_sequence) return std::unexpected(std::move(had_sequence).error());
  KESTROVE_TRY(exec(db, s::chat::CREATE));
  KESTROVE_TRY(add_column_if_missing(db, "chat_message", "sequence", "INTEGER NOT NULL", "0"));
  // Adding the column gives every old message sequence 0, so a session with two messages would
  // hold the same number twice and the unique index below could not be built.
  if (!*had_sequence) KESTROVE_TRY(data::renumber_chat_sequences(db));
  KESTROVE_TRY(exec(db, s::chat::DROP_IDX_SESSION_CREATED));
  KESTROVE_TRY(exec(db, s::chat::IDX_SESSION_SEQUENCE));
  return {};
}

std::expected<void, DatabaseError> migrate_saved_views_and_connect(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::saved_view::CREATE));

  KESTROVE_TRY(exec(db, s::connect_match::CREATE));
  KESTROVE_TRY(add_column_if_missing(db, "connect_match", "rule_fingerprint", "TEXT", "''"));
  // Must follow the column step, which gives rows from before the fingerprint the value ''. It has
  // no key, so it is repeated on every open.
  KESTROVE_TRY(data::delete_unfingerprinted_matches(db));
  // The old index is dropped by name and its replacement has another name, because CREATE INDEX IF
  // NOT EXISTS would keep an existing index whatever its columns.
  KESTROVE_TRY(exec(db, s::connect_match::DROP_IDX_RULE));
  KESTROVE_TRY(exec(db, s::connect_match::IDX_RULE_FINGERPRINT));

  KESTROVE_TRY(exec(db, s::connect_suggestion::CREATE));
  KESTROVE_TRY(exec(db, s::connect_runtime_state::CREATE));
  return {};
}

// The automation table exists before the sender rules are moved into it.
std::expected<void, DatabaseError> migrate_sender_rules_and_automation(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::sender_rule::CREATE));
  KESTROVE_TRY(add_column_if_missing(db, "sender_rule", "unsubscribed_at", "REAL"));

  KESTROVE_TRY(exec(db, s::automation::CREATE));
  // Runs once per database, so rows written to sender_rule afterwards are not carried over by this
  // step.
  KESTROVE_TRY(run_keyed_migration(db, "migrate_sender_rules_to_automation_v1",
                                   data::migrate_sender_rules_to_automation_v1));
  return {};
}

std::expected<void, DatabaseError> migrate_sweeps_and_mcp(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::sweep_journal::CREATE));
  // The default is the text of an empty JSON array, so journal rows from before the column still
  // parse as a list.
  KESTROVE_TRY(add_column_if_missing(db, "sweep_journal", "prior_states", "TEXT", "'[]'"));
  KESTROVE_TRY(add_column_if_missing(db, "sweep_journal", "threads_refreshed", "INTEGER", "0"));
  KESTROVE_TRY(data::purge_sweep_journal(db));

  // Comes before CREATE because CREATE cannot reshape a table that exists; an outdated one has to
  // be dealt with first.
  KESTROVE_TRY(data::replace_outdated_mcp_client_table(db));
  KESTROVE_TRY(exec(db, s::mcp_client::CREATE));

  KESTROVE_TRY(exec(db, s::mcp_audit::CREATE));
  KESTROVE_TRY(exec(db, s::triage_event::CREATE));
  KESTROVE_TRY(exec(db, s::source_capability::CREATE));
  KESTROVE_TRY(exec(db, s::source_category::CREATE));
  return {};
}

// Creates the search and embedding tables, then the triggers once the columns and indexes are in
// place. The lookup backfill may be deferred, and the end of the phase takes account of that.
std::expected<void, DatabaseError> migrate_search(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::search::CREATE));
  KESTROVE_TRY(run_or_defer_backfill(db, "search_index_lookup_backfill_v1", "search_index",
                                     data::search_index_lookup_backfill_v1));

  KESTROVE_TRY(exec(db, s::embedding::CREATE));
  KESTROVE_TRY(add_column_if_missing(db, "embedding", "sketch", "BLOB"));
  KESTROVE_TRY(add_column_if_missing(db, "embedding", "content_hash", "BLOB"));
  // The length of IDX_LSH sets how many columns there are: entry 0 goes with lsh0, entry 1 with
  // lsh1, and so on. Each statement must index the column of its own position, which is added just
  // before it. Lengthening the array adds the new columns at the next open.
  for (std::size_t n = 0; n < s::embedding::IDX_LSH.size(); ++n) {
    KESTROVE_TRY(add_column_if_missing(db, "embedding", "lsh" + std::to_string(n), "INTEGER"));
    KESTROVE_TRY(exec(db, s::embedding::IDX_LSH[n]));
  }
  KESTROVE_TRY(exec(db, s::embedding::IDX_MISSING_SKETCH));
  KESTROVE_TRY(exec(db, s::embedding::IDX_MISSING_ANN));

  KESTROVE_TRY(exec(db, s::search::TRIGGERS));

  // The health cache only needs the lookup table to be complete.
  auto lookup_complete = is_migration_applied(db, "search_index_lookup_backfill_v1");
  if (!lookup_complete) return std::unexpected(std::move(lookup_complete).error());
  // Only the key is recorded, as no body has to run. If the lookup backfill was deferred, the key
  // stays unset until an open that finds the lookup finished.
  if (*lookup_complete) KESTROVE_TRY(mark_migration_applied(db, "search_index_health_cache_v1"));
  return {};
}

std::expected<void, DatabaseError> migrate_indexing(sqlite3* db) {
  KESTROVE_TRY(exec(db, s::indexing::CREATE));
  KESTROVE_TRY(add_column_if_missing(db, "indexing", "next_chunk", "INTEGER NOT NULL", "0"));
  KESTROVE_TRY(add_column_if_missing(db, "indexing", "queued_at", "REAL NOT NULL", "0"));
  // With 'pending' as the default, every row already in the table counts as having its body still
  // to be indexed.
  KESTROVE_TRY(add_column_if_missing(db, "indexing", "body_status", "TEXT NOT NULL", "'pending'"));
  KESTROVE_TRY(add_column_if_missing(db, "indexing", "body_hash", "BLOB"));
  KESTROVE_TRY(add_column_if_missing(db, "indexing", "body_indexed_at", "REAL"));
  KESTROVE_TRY(add_column_if_missing(db, "indexing", "body_generation", "INTEGER NOT NULL", "0"));
  // The old pending index goes before the two queue indexes are made, and these come after the
  // columns added above.
  KESTROVE_TRY(exec(db, s::indexing::DROP_IDX_PENDING));
  KESTROVE_TRY(exec(db, s::indexing::IDX_PENDING_QUEUE));
  KESTROVE_TRY(exec(db, s::indexing::IDX_BODY_PENDING_QUEUE));
  KESTROVE_TRY(exec(db, s::indexing::TRIGGERS));
  return {};
}

// Runs late because its bodies work across tables from several earlier phases, and the source_id
// columns and the indexing table must exist by then. Each key is decided separately, so one
// backfill can be deferred while another runs.
std::expected<void, DatabaseError> run_source_and_indexing_backfills(sqlite3* db) {
  KESTROVE_TRY(run_or_defer_backfill(db, "model_fidelity_updated_at_source_id_v1", "message",
                                     data::model_fidelity_updated_at_source_id_v1));
  // This one is measured by thread, so a database with many messages but few threads can still run
  // it during the open.
  KESTROVE_TRY(run_or_defer_backfill(db, "model_fidelity_entity_source_id_v2", "thread",
                                     data::model_fidelity_entity_source_id_v2));

  // Building these indexes after the backfills spares an index update for each source_id written
  // there. They are created even when a backfill was deferred.
  KESTROVE_TRY(exec(db, s::channel::IDX_SOURCE_ID));
  KESTROVE_TRY(exec(db, s::thread::IDX_SOURCE_ID));
  KESTROVE_TRY(exec(db, s::message_group::IDX_SOURCE_ID));

  KESTROVE_TRY(
      run_or_defer_backfill(db, "seed_indexing_table_v1", "message", data::seed_indexing_table_v1));
  KESTROVE_TRY(run_or_defer_backfill(db, "reindex_message_bodies_v1", "message",
                                     data::reindex_message_bodies_v1));
  return {};
}

// Uses the keyed form without a size probe, so on a large database the whole clean-up runs during
// the open that first reaches it.
std::expected<void, DatabaseError> remove_duplicates(sqlite3* db) {
  return run_keyed_migration(db, "dedup_cleanup_v1", data::dedup_cleanup_v1);
}

// Order matters: tables exist before the columns, indexes, triggers and data
// migrations that use them.
constexpr Phase PHASES[] = {
    register_trigger_functions,
    create_bookkeeping_tables,
    migrate_sources_and_channels,
    migrate_activities,
    migrate_messages,
    migrate_threads_labels_and_groups,
    create_contacts_and_activity_details,
    migrate_action_queue,
    migrate_sync_and_assistant,
    migrate_chat,
    migrate_saved_views_and_connect,
    migrate_sender_rules_and_automation,
    migrate_sweeps_and_mcp,
    migrate_search,
    migrate_indexing,
    run_source_and_indexing_backfills,
    remove_duplicates,
};

}  // namespace

// There is no schema version to compare: every phase runs on every open and each step decides for
// itself whether work is left. The first error stops the list and is returned. No transaction is
// opened here, so unless the caller holds one, finished steps stay in place and the next open
// passes over them.
std::expected<void, DatabaseError> run_all(sqlite3* db) {
  for (Phase phase : PHASES) KESTROVE_TRY(phase(db));
  return {};
}

#undef KESTROVE_TRY

}  // namespace kestrove_core::storage::migration
