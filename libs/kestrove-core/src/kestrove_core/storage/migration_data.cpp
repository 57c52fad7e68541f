// The one-shot data migrations (each guarded by its key by the caller) and the repairs
// that run on every open. "Now" is (julianday('now') - 2440587.5) * 86400.0 in SQL; a
// message is old when its timestamp is positive and more than 730 days in the past.
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrove_core/automation/automation.hpp"
#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/migration.hpp"
#include "kestrove_core/storage/migration_sql.hpp"
#include "kestrove_shared/util/diagnostics.hpp"
#include "kestrove_shared/util/json.hpp"
#include "kestrove_shared/util/text.hpp"

namespace kestrove_core::storage::migration::data {

namespace {

using sqlite::Statement;

constexpr std::string_view MCP_CLIENT_TARGET = "kestrove_core::storage::migration::mcp_client";

// Turns a wrapper error into this module's error type, for the functions here that drive a
// Statement themselves; the batches run through sql::exec arrive already converted.
DatabaseError wrap(const SqliteError& e) {
  return DatabaseError::sqlite(e);
}

}  // namespace

// A repeat finds no 'unread' row left to change unless something has written that status again
// since.
std::expected<void, DatabaseError> message_status_unread_to_pending_v1(sqlite3* db) {
  return sql::exec(db, "UPDATE message SET status = 'pending' WHERE status = 'unread';");
}

// The same rows the insert triggers of message and activity would have written.
std::expected<void, DatabaseError> contact_cross_link_identity_backfill_v1(sqlite3* db) {
  // The address functions used here are registered by run_all on this connection, so the batch
  // cannot run on a plain SQLite handle. An attendee may be a bare string or an object with an
  // `email` field, and the CASE reads either form. json_each raises an error on malformed JSON, so
  // invalid or NULL attendees are replaced by '[]' and yield no rows. OR IGNORE skips links that a
  // uniqueness constraint already holds, including those written by the triggers.
  return sql::exec(db, R"sql(
INSERT OR IGNORE INTO contact_cross_link
  (entity_type, entity_id, canonical_email, channel_id, occurred_at)
  SELECT 'message', m.id, participants.value, m.channel_id, m.timestamp
  FROM message AS m, json_each(kestrove_message_contact_emails(m.sender, m.metadata))
    AS participants;
INSERT OR IGNORE INTO contact_cross_link
  (entity_type, entity_id, canonical_email, channel_id, occurred_at)
  SELECT 'activity', id, email, channel_id, start_time
  FROM (SELECT id, channel_id, start_time, kestrove_contact_email(organizer) AS email
        FROM activity)
  WHERE email IS NOT NULL;
INSERT OR IGNORE INTO contact_cross_link
  (entity_type, entity_id, canonical_email, channel_id, occurred_at)
  SELECT 'activity', id, email, channel_id, start_time
  FROM (SELECT a.id AS id, a.channel_id AS channel_id, a.start_time AS start_time,
               kestrove_contact_email(
                 CASE WHEN attendee.type = 'object' THEN json_extract(attendee.value, '$.email')
                      ELSE attendee.value END) AS email
        FROM activity AS a,
             json_each(CASE WHEN json_valid(a.attendees) THEN a.attendees ELSE '[]' END)
               AS attendee)
  WHERE email IS NOT NULL;
)sql");
}

std::expected<void, DatabaseError> message_label_backfill_v1(sqlite3* db) {
  // Invalid or NULL metadata becomes '{}', where the path '$.label_ids' matches nothing, so the
  // message adds no rows instead of failing the batch. The cast stores a numeric label 7 as the
  // text '7', the form used for string labels.
  return sql::exec(db, R"sql(
INSERT OR IGNORE INTO message_label (message_id, label_external_id, channel_id)
  SELECT m.id, CAST(labels.value AS TEXT), m.channel_id
  FROM message AS m,
       json_each(CASE WHEN json_valid(m.metadata) THEN m.metadata ELSE '{}' END, '$.label_ids')
         AS labels;
)sql");
}

std::expected<void, DatabaseError> delete_legacy_failed_sync_channel_rows_v1(sqlite3* db) {
  // Queued and processing rows are left for coalesce_active_sync_channel_rows_v1, which merges
  // them per channel.
  return sql::exec(
      db, "DELETE FROM action_queue WHERE action_type = 'sync_channel' AND status = 'failed';");
}

// A processing row found while opening has no live owner, so it is queued again; then
// only the oldest queued sync per channel is kept.
std::expected<void, DatabaseError> coalesce_active_sync_channel_rows_v1(sqlite3* db) {
  // The UPDATE has to come first so that interrupted rows take part in the MIN(rowid) choice. For
  // one channel with rowid 3 processing and rowids 5 and 8 queued, row 3 is requeued and kept
  // while 5 and 8 are deleted. Rows without a channel_id are requeued too, but are left out of the
  // DELETE because they share no channel to merge on.
  return sql::exec(db, R"sql(
UPDATE action_queue SET status = 'queued', scheduled_for = NULL, rerun_requested = 0
  WHERE action_type = 'sync_channel' AND status = 'processing';
DELETE FROM action_queue
  WHERE action_type = 'sync_channel' AND status = 'queued' AND channel_id IS NOT NULL
    AND rowid NOT IN (SELECT MIN(rowid) FROM action_queue
                      WHERE action_type = 'sync_channel' AND status = 'queued'
                        AND channel_id IS NOT NULL
                      GROUP BY channel_id);
)sql");
}

namespace {

// Holds its own copies of the text, so the rules stay valid after the SELECT has moved on and been
// finalized.
struct SenderRule {
  std::string id;
  std::string sender_email;
  double created_at;
};

// Oldest first, so the earliest rule for an address keeps its id when later ones collide.
std::expected<std::vector<SenderRule>, DatabaseError> read_sender_rules(sqlite3* db) {
  // The id breaks ties between equal created_at values, which makes the winner of a collision the
  // same on each run.
  auto select = Statement::prepare(
      db, "SELECT id, sender_email, created_at FROM sender_rule ORDER BY created_at, id");
  if (!select) return std::unexpected(wrap(select.error()));
  std::vector<SenderRule> rules;
  while (true) {
    auto row = select->step();
    if (!row) return std::unexpected(wrap(row.error()));
    // A false step means the rows are exhausted, so an empty table gives an empty vector and not
    // an error.
    if (!*row) return rules;
    rules.push_back({std::string(select->column_text(0)), std::string(select->column_text(1)),
                     select->column_double(2)});
  }
}

// The rule's address trimmed and ASCII-lower-cased; empty when there is none to match.
std::string normalized_sender(const SenderRule& rule) {
  std::string email(
      kestrove_shared::text::trim(kestrove_shared::text::to_utf8_lossy(rule.sender_email)));
  for (char& c : email) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return email;
}

std::string sender_conditions(std::string_view email) {
  std::string conditions = R"({"all":[{"field":"sender_email","op":"equals","value":)";
  kestrove_shared::json::append_quoted(conditions, email);
  conditions += R"(}],"v":1})";
  return conditions;
}

}  // namespace

// Reads the whole rule list before the first insert, then writes one archive rule per usable
// address. Rules whose address is empty after normalizing are skipped, and sender_rule itself is
// not modified.
std::expected<void, DatabaseError> migrate_sender_rules_to_automation_v1(sqlite3* db) {
  auto rules = read_sender_rules(db);
  if (!rules) return std::unexpected(std::move(rules).error());

  // The conflict target needs a unique constraint or index on fingerprint, so automation_rule must
  // exist in that form before this is prepared. DO NOTHING covers a clash on fingerprint, whether
  // with an earlier rule of this loop or one already in the table. ?5 is used twice, so updated_at
  // starts equal to the old rule's created_at.
  auto insert = Statement::prepare(db, R"sql(
INSERT INTO automation_rule (id, name, entity_type, conditions, action, action_params, enabled,
                             source, fingerprint, hit_count, last_run_at, created_at, updated_at)
  VALUES (?1, ?2, 'message', ?3, 'archive', '{}', 1, 'migrated', ?4, 0, NULL, ?5, ?5)
  ON CONFLICT(fingerprint) DO NOTHING
)sql");
  if (!insert) return std::unexpected(wrap(insert.error()));

  for (const SenderRule& rule : *rules) {
    const std::string email = normalized_sender(rule);
    if (email.empty()) continue;
    const std::string conditions = sender_conditions(email);
    const std::string fingerprint = automation::rule_fingerprint(conditions, "archive", "{}");
    const std::string name = "Archive messages from " + email;

    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    insert->reset();
    // The braced list makes all five bind calls, in order, before the loop looks at a result; the
    // first failure in the list is the one returned. The bound strings are locals of this
    // iteration or belong to `rules`, so they outlive the step below.
    for (auto bound : {insert->bind_text(1, rule.id), insert->bind_text(2, name),
                       insert->bind_text(3, conditions), insert->bind_text(4, fingerprint),
                       insert->bind_double(5, rule.created_at)}) {
      if (!bound) return std::unexpected(wrap(bound.error()));
    }
    if (auto done = insert->step(); !done) return std::unexpected(wrap(done.error()));
  }
  return {};
}

// Keeps the newest index row of every entity and rebuilds the lookup from scratch.
std::expected<void, DatabaseError> search_index_lookup_backfill_v1(sqlite3* db) {
  // "Newest" means the largest rowid: with index rows 4 and 9 for one entity, the lookup gets 9
  // and row 4 is deleted. The last DELETE depends on the rebuilt lookup, since running it while
  // the lookup is empty would remove the whole index. Index rows with a NULL type or id never
  // enter the lookup and so are deleted as well.
  return sql::exec(db, R"sql(
DELETE FROM search_index_lookup;
INSERT INTO search_index_lookup (entity_type, entity_id, fts_rowid)
  SELECT entity_type, entity_id, MAX(rowid) FROM search_index
  WHERE entity_type IS NOT NULL AND entity_id IS NOT NULL
  GROUP BY entity_type, entity_id;
DELETE FROM search_index WHERE rowid NOT IN (SELECT fts_rowid FROM search_index_lookup);
)sql");
}

std::expected<void, DatabaseError> model_fidelity_updated_at_source_id_v1(sqlite3* db) {
  // A zero updated_at or blank source_id marks a value not yet filled, so values already set are
  // kept. MAX with several arguments returns NULL if one of them is NULL, hence the COALESCE to 0:
  // times 100 and 200 with a snooze at 500 give 500. A message whose channel or connection is gone
  // keeps the blank source_id.
  return sql::exec(db, R"sql(
UPDATE activity
  SET updated_at = MAX(start_time, end_time, COALESCE(original_start_time, 0),
                       COALESCE(snoozed_until, 0))
  WHERE updated_at = 0;
UPDATE message SET updated_at = MAX(created_at, timestamp, COALESCE(snoozed_until, 0))
  WHERE updated_at = 0;
UPDATE message_group SET updated_at = created_at WHERE updated_at = 0;
UPDATE message
  SET source_id = COALESCE((SELECT connection.source_id
                            FROM channel JOIN connection ON connection.id = channel.connection_id
                            WHERE channel.id = message.channel_id), '')
  WHERE source_id = '';
)sql");
}

std::expected<void, DatabaseError> model_fidelity_entity_source_id_v2(sqlite3* db) {
  // Channels are filled before threads because a thread copies its source from the channel row; in
  // the reverse order it would copy a blank.
  return sql::exec(db, R"sql(
UPDATE channel
  SET source_id = COALESCE((SELECT connection.source_id FROM connection
                            WHERE connection.id = channel.connection_id), '')
  WHERE source_id = '';
UPDATE thread
  SET source_id = COALESCE((SELECT channel.source_id FROM channel
                            WHERE channel.id = thread.channel_id), '')
  WHERE source_id = '';
)sql");
}

// An entity whose first chunk is already embedded counts as indexed.
std::expected<void, DatabaseError> seed_indexing_table_v1(sqlite3* db) {
  // The CASE order matters: an embedded message is 'indexed' however old it is, and only then does
  // age choose between 'deferred' and 'pending'. The limit is 730 * 86400 = 63072000 seconds, and
  // a timestamp of 0 or less counts as pending. Activities and contacts have no age rule. Without
  // an embedding the LEFT JOIN leaves model_id and indexed_at NULL.
  return sql::exec(db, R"sql(
INSERT OR IGNORE INTO indexing (entity_type, entity_id, status, model_id, indexed_at)
  SELECT 'message', m.id,
         CASE WHEN e.id IS NOT NULL THEN 'indexed'
              WHEN m.timestamp > 0
               AND m.timestamp < (julianday('now') - 2440587.5) * 86400.0 - 63072000
              THEN 'deferred'
              ELSE 'pending' END,
         e.model_id, e.created_at
  FROM message AS m
  LEFT JOIN embedding AS e
    ON e.entity_type = 'message' AND e.entity_id = m.id AND e.chunk_index = 0
  WHERE m.status <> 'deleted';
INSERT OR IGNORE INTO indexing (entity_type, entity_id, status, model_id, indexed_at)
  SELECT 'activity', a.id, CASE WHEN e.id IS NOT NULL THEN 'indexed' ELSE 'pending' END,
         e.model_id, e.created_at
  FROM activity AS a
  LEFT JOIN embedding AS e
    ON e.entity_type = 'activity' AND e.entity_id = a.id AND e.chunk_index = 0
  WHERE a.status NOT IN ('deleted', 'cancelled');
INSERT OR IGNORE INTO indexing (entity_type, entity_id, status, model_id, indexed_at)
  SELECT 'contact', c.id, CASE WHEN e.id IS NOT NULL THEN 'indexed' ELSE 'pending' END,
         e.model_id, e.created_at
  FROM contact AS c
  LEFT JOIN embedding AS e
    ON e.entity_type = 'contact' AND e.entity_id = c.id AND e.chunk_index = 0
  WHERE c.status <> 'deleted';
)sql");
}

std::expected<void, DatabaseError> reindex_message_bodies_v1(sqlite3* db) {
  // Selects the messages that are not old, including those already indexed, and restarts them at
  // chunk 0. Old messages keep their present status, so deferred ones stay deferred.
  return sql::exec(db, R"sql(
UPDATE indexing SET status = 'pending', model_id = NULL, indexed_at = NULL, next_chunk = 0
  WHERE entity_type = 'message'
    AND entity_id IN (SELECT id FROM message
                      WHERE timestamp <= 0
                         OR timestamp >= (julianday('now') - 2440587.5) * 86400.0 - 63072000);
)sql");
}

// Exactly one row per natural key survives: the one with the largest (updated_at, id).
std::expected<void, DatabaseError> dedup_cleanup_v1(sqlite3* db) {
  // A row goes when a larger one with the same key exists: of (10, a), (10, b) and (9, c), only
  // (10, b) stays. The largest row never qualifies for deletion, so the outcome does not depend on
  // the order in which rows are visited. Rows with a blank key are not duplicates of each other
  // and are kept.
  return sql::exec(db, R"sql(
DELETE FROM activity
  WHERE key IS NOT NULL AND key <> ''
    AND EXISTS (SELECT 1 FROM activity AS newer
                WHERE newer.key = activity.key
                  AND (newer.updated_at > activity.updated_at
                       OR (newer.updated_at = activity.updated_at AND newer.id > activity.id)));
DELETE FROM contact_channel
  WHERE channel_id <> '' AND external_id <> ''
    AND EXISTS (SELECT 1 FROM contact_channel AS newer
                WHERE newer.channel_id = contact_channel.channel_id
                  AND newer.external_id = contact_channel.external_id
                  AND (newer.updated_at > contact_channel.updated_at
                       OR (newer.updated_at = contact_channel.updated_at
                           AND newer.id > contact_channel.id)));
)sql");
}

std::expected<void, DatabaseError> repair_blank_queues(sqlite3* db) {
  // TRIM here strips spaces only, so '' and '   ' are repaired while a NULL queue does not match.
  return sql::exec(db, "UPDATE action_queue SET queue = 'provider' WHERE TRIM(queue, ' ') = '';");
}

std::expected<void, DatabaseError> delete_unfingerprinted_matches(sqlite3* db) {
  return sql::exec(db, "DELETE FROM connect_match WHERE rule_fingerprint = '';");
}

// Numbers each session's messages 1, 2, ... in rowid order.
std::expected<void, DatabaseError> renumber_chat_sequences(sqlite3* db) {
  // Counts the session's rows up to and including this one, so rowids 2, 5 and 9 become 1, 2 and
  // 3. If row 5 is later deleted, the next open renumbers 9 to 2. The count reads only session_id
  // and rowid, which the UPDATE leaves alone, so rows already renumbered do not affect the rest.
  return sql::exec(db, R"sql(
UPDATE chat_message
  SET sequence = (SELECT COUNT(*) FROM chat_message AS earlier
                  WHERE earlier.session_id = chat_message.session_id
                    AND earlier.rowid <= chat_message.rowid);
)sql");
}

// Sweeps can be undone for one day; older journal entries are dropped.
std::expected<void, DatabaseError> purge_sweep_journal(sqlite3* db) {
  // The comparison expects created_at in Unix seconds and is strict, so an entry exactly 86400
  // seconds old is still kept.
  return sql::exec(db, R"sql(
DELETE FROM sweep_journal
  WHERE created_at < (julianday('now') - 2440587.5) * 86400.0 - 86400;
)sql");
}

// The pre-identity client table cannot be migrated in place: its clients were approved
// under a different identity model, so they must be approved again.
std::expected<void, DatabaseError> replace_outdated_mcp_client_table(sqlite3* db) {
  // A missing table gives an empty list, which leaves both flags false and ends in the early
  // return below.
  auto columns = sql::column_names(db, "mcp_client");
  if (!columns) return std::unexpected(std::move(columns).error());
  bool has_token_hash = false;
  bool has_identity = false;
  for (const std::string& name : *columns) {
    has_token_hash = has_token_hash || name == "token_hash";
    has_identity = has_identity || name == "identity";
  }
  // Only a table with token_hash but no identity is dropped. The function does not create the
  // replacement, so the table's CREATE has to run after it.
  if (!has_token_hash || has_identity) return {};
  KESTROVE_TRY(sql::exec(db, "DROP TABLE mcp_client;"));
  kestrove_shared::diag::info(
      MCP_CLIENT_TARGET, "mcp: replaced the pre-1.56 client table; re-approve any MCP clients");
  return {};
}

}  // namespace kestrove_core::storage::migration::data
