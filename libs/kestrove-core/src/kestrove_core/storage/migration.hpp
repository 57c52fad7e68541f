// Brings any database, fresh or written by an older application version, to the current
// schema. There is no version number: every open runs the whole list, each step is safe
// to repeat, and one-shot data changes are guarded by keys in _data_migration. A backfill
// over a large table is not run while opening; its key is recorded in _data_backfill.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "kestrove_core/storage/error.hpp"

struct sqlite3;

namespace kestrove_core::storage::migration {

// A backfill whose probe table has more rows than this is deferred.
inline constexpr std::int64_t BACKFILL_PROBE_THRESHOLD = 10000;

// Registers the contact-email SQL functions and runs every migration step in order on
// the write connection. Stops at the first failing step; earlier steps stay applied.
std::expected<void, DatabaseError> run_all(sqlite3* db);

// Table, column and type are fixed names from the migration code, placed into SQL
// unquoted; `default_sql` is an SQL literal such as '' or 0. A present column (same name,
// byte for byte) is left alone.
std::expected<void, DatabaseError> add_column_if_missing(
    sqlite3* db, std::string_view table, std::string_view column, std::string_view type,
    std::optional<std::string_view> default_sql = std::nullopt);

// As add_column_if_missing for a synchronised table: when the table is already a CRR the
// ALTER runs inside crsql_begin_alter/crsql_commit_alter (rolled back if it fails). A
// missing column on a table outside the CRR list is refused.
std::expected<void, DatabaseError> add_crr_column_if_missing(
    sqlite3* db, std::string_view table, std::string_view column, std::string_view type,
    std::optional<std::string_view> default_sql = std::nullopt);

std::expected<bool, DatabaseError> is_migration_applied(sqlite3* db, std::string_view key);
std::expected<void, DatabaseError> mark_migration_applied(sqlite3* db, std::string_view key);

// The statements of one keyed migration.
using MigrationBody = std::function<std::expected<void, DatabaseError>(sqlite3*)>;

// Skips the body when `key` is applied; otherwise runs it and then marks the key. A
// failing body leaves the key unmarked so that the next open tries again.
std::expected<void, DatabaseError> run_keyed_migration(sqlite3* db, std::string_view key,
                                                       const MigrationBody& body);

// Runs the keyed migration now, unless `probe_table` has more than
// BACKFILL_PROBE_THRESHOLD rows: then only the key is recorded in _data_backfill. Once the key is
// applied, its _data_backfill row is removed. `probe_table` is a fixed table name placed into SQL
// unquoted.
std::expected<void, DatabaseError> run_or_defer_backfill(sqlite3* db, std::string_view key,
                                                         std::string_view probe_table,
                                                         const MigrationBody& body);

// The one-shot data migrations, each run through run_keyed_migration or
// run_or_defer_backfill by run_all under the key of the same name.
namespace data {
std::expected<void, DatabaseError> message_status_unread_to_pending_v1(sqlite3* db);
std::expected<void, DatabaseError> contact_cross_link_identity_backfill_v1(sqlite3* db);
std::expected<void, DatabaseError> message_label_backfill_v1(sqlite3* db);
std::expected<void, DatabaseError> delete_legacy_failed_sync_channel_rows_v1(sqlite3* db);
std::expected<void, DatabaseError> coalesce_active_sync_channel_rows_v1(sqlite3* db);
std::expected<void, DatabaseError> migrate_sender_rules_to_automation_v1(sqlite3* db);
std::expected<void, DatabaseError> search_index_lookup_backfill_v1(sqlite3* db);
std::expected<void, DatabaseError> model_fidelity_updated_at_source_id_v1(sqlite3* db);
std::expected<void, DatabaseError> model_fidelity_entity_source_id_v2(sqlite3* db);
std::expected<void, DatabaseError> seed_indexing_table_v1(sqlite3* db);
std::expected<void, DatabaseError> reindex_message_bodies_v1(sqlite3* db);
std::expected<void, DatabaseError> dedup_cleanup_v1(sqlite3* db);

// Repairs that run on every open (no key).
std::expected<void, DatabaseError> repair_blank_queues(sqlite3* db);
std::expected<void, DatabaseError> delete_unfingerprinted_matches(sqlite3* db);
std::expected<void, DatabaseError> renumber_chat_sequences(sqlite3* db);
std::expected<void, DatabaseError> purge_sweep_journal(sqlite3* db);
std::expected<void, DatabaseError> replace_outdated_mcp_client_table(sqlite3* db);
}  // namespace data

}  // namespace kestrove_core::storage::migration
