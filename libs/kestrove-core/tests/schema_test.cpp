// The application schema on a fresh database: the whole catalogue (columns in order with
// types, constraints and defaults; indexes; foreign keys; triggers) against a compact
// expected listing, and the trigger effects that keep the derived tables in step.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_core/storage/migration.hpp"

namespace {

using kestrove_core::storage::migration::run_all;
namespace sqlite = kestrove_core::sqlite;

// Opens an in-memory database configured like the application's write connection and
// brings it to the current schema.
sqlite::Connection open_migrated() {
  // Each open of ":memory:" creates a private database, so two calls share nothing. The checks
  // below are EXPECT and not ASSERT because ASSERT can be used only in functions returning void.
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  sqlite::Connection db(raw);
  EXPECT_TRUE(sqlite::exec(db.get(), "PRAGMA foreign_keys = ON;").has_value());
  auto migrated = run_all(db.get());
  // The error may be read only when there is no value, hence the conditional inside the message.
  EXPECT_TRUE(migrated.has_value()) << (migrated ? "" : migrated.error().display());
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  auto done = sqlite::exec(db, sql.c_str());
  // ASSERT leaves this helper but not the test that called it. After a failing statement the
  // caller carries on, and later expectations may fail as a consequence, so the first message,
  // which quotes the SQL, is the one to read.
  ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
}

// Every row of a query as its column texts, NULL written as "NULL".
std::vector<std::vector<std::string>> cells(sqlite3* db, const std::string& sql) {
  // A query that does not compile marks the test as failed and yields no rows, so callers can go
  // on with the empty result.
  auto stmt = sqlite::Statement::prepare(db, sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message) << "\n" << sql;
  std::vector<std::vector<std::string>> out;
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message);
    // A step has three outcomes: an error, a row, or the end of the result. The first two tests of
    // this condition keep them apart: an error has already been recorded above, and false means
    // that no row is left.
    if (!row || !*row) break;
    std::vector<std::string> line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      // The type is asked for before the text, because reading a column as text can convert it and
      // the type is not dependable afterwards. Numbers arrive in SQLite's own text form, so a REAL
      // 100 reads "100.0" in the expectations. A stored text NULL would look the same as a real
      // one.
      line.push_back(stmt->column_type(c) == SQLITE_NULL ? "NULL"
                                                         : std::string(stmt->column_text(c)));
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Every row of a query, its columns joined by "|".
std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : cells(db, sql)) {
    std::string line;
    // The parentheses make the sum start from a choice between two literals and then add a
    // std::string. Empty columns keep their place: an empty text followed by 0.0 reads "|0.0",
    // which several tests below rely on.
    for (std::size_t c = 0; c < row.size(); ++c) line += (c > 0 ? "|" : "") + row[c];
    out.push_back(line);
  }
  return out;
}

std::string one(sqlite3* db, const std::string& sql) {
  auto all = rows(db, sql);
  // "<no row>" keeps an empty result apart from a row whose single column is empty. Rows after the
  // first are ignored, so a query that must match exactly one row needs a count or a key of its
  // own.
  return all.empty() ? "<no row>" : all.front();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // No parts give "", which is how the catalogue writes a table without indexes, foreign keys or
  // triggers.
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// ---------------------------------------------------------------------------------------
// Catalogue. Columns: "name TYPE" then " !" for NOT NULL, " =default" as SQLite keeps the
// default's text, " pkN" for the N-th primary-key column. Indexes (sorted by name, the
// primary key's own index left out): name, " unique", the key columns ("<expr>" for an
// expression, " DESC" when descending), then " where" and the condition of a partial one.
// Foreign keys: "from->table(to) on-delete". Triggers: the names of the triggers on the
// table, sorted.

struct ExpectedTable {
  const char* name;
  // In declaration order, since the listing is read by column id. A column added in the middle of
  // a table therefore differs from one appended at its end.
  const char* columns;
  const char* indexes;
  // Sorted by the referencing column, not by the order in the table definition.
  const char* foreign_keys;
  const char* triggers;
};

// The order of the entries does not matter, but the text inside an entry is compared character by
// character. Adjacent literals are joined by the compiler, so a line that continues a list must
// end in ", ". Names such as sqlite_autoindex_thread_2 come from SQLite, which numbers the
// automatic indexes of a table as its constraints are declared; moving a UNIQUE or PRIMARY KEY
// clause can rename them. Columns of the two full-text tables have no type and stand as bare
// names.
const ExpectedTable CATALOGUE[] = {
    {"_data_migration", "key TEXT ! pk1, applied_at REAL ! =0", "", "", ""},
    {"_data_backfill", "key TEXT ! pk1, cursor TEXT ! ='', phase INTEGER ! =0", "", "", ""},
    // Providers and accounts.
    {"source",
     "id TEXT ! pk1, name TEXT ! ='', slug TEXT ! ='', description TEXT, logo_format TEXT, "
     "logo_content TEXT, created_at REAL ! =0, updated_at REAL ! =0, oauth_config TEXT, "
     "error_patterns TEXT",
     "idx_source_slug unique(slug)", "", ""},
    {"capability",
     "id TEXT ! pk1, name TEXT ! ='', slug TEXT ! ='', description TEXT, created_at REAL ! =0",
     "idx_capability_slug unique(slug)", "", ""},
    {"category",
     "id TEXT ! pk1, name TEXT ! ='', slug TEXT ! ='', description TEXT, created_at REAL ! =0",
     "idx_category_slug unique(slug)", "", ""},
    {"source_capability",
     "id TEXT ! pk1, source_id TEXT !, capability_id TEXT !, sync_method TEXT, "
     "refresh_interval_seconds INTEGER, configuration TEXT, created_at REAL ! =0",
     "idx_source_capability_capability_id(capability_id), "
     "idx_source_capability_source_id(source_id), "
     "idx_source_capability_unique unique(source_id, capability_id)",
     "capability_id->capability(id) CASCADE, source_id->source(id) CASCADE", ""},
    {"source_category", "id TEXT ! pk1, source_id TEXT !, category_id TEXT !, created_at REAL ! =0",
     "idx_source_category_category_id(category_id), idx_source_category_source_id(source_id), "
     "idx_source_category_unique unique(source_id, category_id)",
     "category_id->category(id) CASCADE, source_id->source(id) CASCADE", ""},
    {"connection",
     "id TEXT ! pk1, user_id TEXT ! ='', source_id TEXT ! ='', name TEXT ! ='', status TEXT, "
     "last_sync_at REAL, created_at REAL ! =0, updated_at REAL ! =0, "
     "source_data TEXT ! ='{}', tokens TEXT",
     "idx_connection_source_id(source_id), idx_connection_status(status), "
     "idx_connection_user_id(user_id)",
     "", ""},
    {"connection_refresh_policy",
     "connection_id TEXT ! pk1, via_proxy INTEGER ! =0, updated_at REAL ! =0", "",
     "connection_id->connection(id) CASCADE", ""},
    {"channel",
     "id TEXT ! pk1, connection_id TEXT ! ='', source_id TEXT ! ='', capability TEXT ! ='', "
     "name TEXT ! ='', external_id TEXT ! ='', enabled INTEGER ! =1, metadata TEXT, "
     "state TEXT, last_sync_at REAL, next_sync_at REAL, created_at REAL ! =0, "
     "updated_at REAL ! =0, status TEXT ! ='active'",
     "idx_channel_capability(capability), idx_channel_connection_id(connection_id), "
     "idx_channel_source_id(source_id), idx_channel_status(status)",
     "connection_id->connection(id) CASCADE", ""},
    {"provider_destroyed_connection", "connection_id TEXT ! pk1, destroyed_at REAL !", "", "", ""},
    {"provider_destroyed_channel",
     "channel_id TEXT ! pk1, connection_id TEXT !, destroyed_at REAL !",
     "idx_provider_destroyed_channel_connection(connection_id)", "", ""},
    {"provider_connection_lifecycle_intent",
     "connection_id TEXT ! pk1, intent TEXT !, created_at REAL !", "", "", ""},
    // Activities and messages.
    {"activity",
     "id TEXT ! pk1, channel_id TEXT, key TEXT, type TEXT ! ='task', title TEXT ! ='', "
     "start_time REAL ! =0, end_time REAL ! =0, mode TEXT ! ='focus', "
     "status TEXT ! ='pending', color TEXT ! ='#007AFF', message_group_id TEXT, "
     "description TEXT, updated_at REAL ! =0, created_at REAL ! =0, "
     "is_all_day INTEGER ! =0, timezone TEXT, location TEXT, recurrence_rule TEXT, "
     "recurring_event_id TEXT, original_start_time REAL, sequence_number INTEGER ! =0, "
     "organizer TEXT, attendees TEXT, visibility TEXT, busy_status TEXT, reminders TEXT, "
     "conference_url TEXT, html_link TEXT, recurrence_status TEXT, source_type TEXT, "
     "group_id TEXT, group_sort_order INTEGER ! =0, snoozed_until REAL, "
     "universal_reference TEXT, duration INTEGER, priority TEXT ='normal'",
     "idx_activity_channel_id(channel_id), idx_activity_created_at(created_at) where created_at > "
     "0, "
     "idx_activity_group_id(group_id), idx_activity_snoozed_until(snoozed_until) where "
     "snoozed_until IS NOT NULL, "
     "idx_activity_start_time(start_time), idx_activity_status(status), "
     "idx_activity_status_start_time(status, start_time), "
     "idx_activity_universal_reference(universal_reference) where universal_reference IS NOT NULL",
     "",
     "activity_contact_cross_link_delete, activity_contact_cross_link_insert, "
     "activity_contact_cross_link_update, trg_activity_ad, trg_activity_embedding_status_au, "
     "trg_activity_indexing_ad, trg_activity_indexing_ai, trg_activity_indexing_au, "
     "trg_activity_search_ai, trg_activity_search_au"},
    {"message",
     "id TEXT ! pk1, channel_id TEXT, key TEXT, title TEXT ! ='', preview TEXT ! ='', "
     "data TEXT, metadata TEXT ! ='{}', attachments TEXT, type TEXT ! ='notification', "
     "priority TEXT ! ='normal', timestamp REAL ! =0, status TEXT ! ='pending', "
     "created_at REAL ! =0, updated_at REAL ! =0, is_read INTEGER ! =0, "
     "is_favorited INTEGER ! =0, source_id TEXT ! ='', thread_id TEXT, sender TEXT, "
     "snoozed_until REAL, universal_reference TEXT, provider_fingerprint TEXT, "
     "list_unsubscribe TEXT, list_unsubscribe_post TEXT",
     "idx_message_channel_status_timestamp(channel_id, status, timestamp DESC), "
     "idx_message_effective_thread_latest(<expr>, <expr>, timestamp DESC, id DESC, status, "
     "snoozed_until), "
     "idx_message_key(key) where key IS NOT NULL, "
     "idx_message_sender_stats(timestamp, sender, thread_id, is_read, status) where status <> "
     "'deleted', "
     "idx_message_snoozed_until(snoozed_until) where snoozed_until IS NOT NULL, "
     "idx_message_status(status), "
     "idx_message_status_timestamp(status, timestamp DESC), idx_message_thread_id(thread_id), "
     "idx_message_timestamp(timestamp DESC), "
     "idx_message_universal_reference(universal_reference) where universal_reference IS NOT NULL, "
     "idx_message_unread_timestamp(timestamp DESC) where is_read = 0, "
     "idx_message_unsubscribe(sender, timestamp) where list_unsubscribe IS NOT NULL",
     "",
     "message_contact_cross_link_delete, message_contact_cross_link_insert, "
     "message_contact_cross_link_update, trg_message_ad, trg_message_body_indexing_status_au, "
     "trg_message_body_invalidate_au, trg_message_connect_scan_ad, "
     "trg_message_connect_scan_ai, trg_message_connect_scan_content_au, "
     "trg_message_connect_scan_status_au, trg_message_embedding_status_au, "
     "trg_message_indexing_ad, trg_message_indexing_ai, trg_message_indexing_au, "
     "trg_message_label_delete, trg_message_label_insert, trg_message_label_update, "
     "trg_message_search_ai, trg_message_search_au"},
    {"thread",
     "id TEXT ! pk1, channel_id TEXT, source_id TEXT ! ='', external_id TEXT, key TEXT, "
     "subject TEXT ! ='', preview TEXT, participants TEXT, message_count INTEGER ! =1, "
     "is_all_read INTEGER ! =0, has_favorited INTEGER ! =0, latest_message_at REAL ! =0, "
     "first_message_at REAL ! =0, created_at REAL ! =0, updated_at REAL ! =0, "
     "status TEXT ! ='active', obligation_status TEXT ='none', priority TEXT ='normal'",
     "idx_thread_channel_external(channel_id, external_id), idx_thread_channel_id(channel_id), "
     "idx_thread_latest_message_at(latest_message_at DESC), "
     "idx_thread_obligation(obligation_status), idx_thread_priority(priority), "
     "idx_thread_source_id(source_id), idx_thread_status(status), "
     "sqlite_autoindex_thread_2 unique(key)",
     "", ""},
    {"label",
     "id TEXT ! pk1, channel_id TEXT, external_id TEXT !, name TEXT ! ='', "
     "label_type TEXT ! ='user', color TEXT, messages_total INTEGER, messages_unread INTEGER, "
     "threads_total INTEGER, threads_unread INTEGER, created_at REAL ! =0, "
     "updated_at REAL ! =0",
     "idx_label_channel_id(channel_id)", "", ""},
    {"message_label", "message_id TEXT ! pk1, label_external_id TEXT ! pk2, channel_id TEXT",
     "idx_message_label_channel_label(channel_id, label_external_id)", "", ""},
    {"message_group",
     "id TEXT ! pk1, source_id TEXT ! ='', title TEXT ! ='', created_at REAL ! =0, "
     "status TEXT ! ='active', updated_at REAL ! =0",
     "idx_message_group_source_id(source_id), idx_message_group_status(status)", "", ""},
    {"message_group_message",
     "message_group_id TEXT ! pk1, message_id TEXT ! pk2, position INTEGER ! =0",
     "idx_mgm_group_id(message_group_id)",
     "message_group_id->message_group(id) CASCADE, message_id->message(id) CASCADE", ""},
    {"contact_cross_link",
     "entity_type TEXT ! pk1, entity_id TEXT ! pk2, canonical_email TEXT ! pk3, "
     "channel_id TEXT, occurred_at REAL !",
     "idx_contact_cross_link_activity_email_time(canonical_email, occurred_at DESC, "
     "entity_id) where entity_type = 'activity', "
     "idx_contact_cross_link_message_email_time(canonical_email, occurred_at DESC, "
     "entity_id) where entity_type = 'message'",
     "", ""},
    // Contacts and activity details.
    {"contact",
     "id TEXT ! pk1, user_id TEXT, first_name TEXT, last_name TEXT, middle_name TEXT, "
     "nickname TEXT, title TEXT, company TEXT, department TEXT, job_title TEXT, email TEXT, "
     "email_secondary TEXT, phone TEXT, phone_mobile TEXT, phone_work TEXT, phone_home TEXT, "
     "fax TEXT, address_street TEXT, address_city TEXT, address_state TEXT, "
     "address_zip TEXT, address_country TEXT, website TEXT, linked_in TEXT, twitter TEXT, "
     "facebook TEXT, instagram TEXT, birthday REAL, anniversary REAL, relationship TEXT, "
     "tags TEXT ! ='[]', groups TEXT ! ='[]', is_favorite INTEGER ! =0, "
     "is_archived INTEGER ! =0, last_contacted_at REAL, contact_frequency TEXT, "
     "next_follow_up REAL, source TEXT, referred_by TEXT, notes TEXT, avatar_url TEXT, "
     "created_at REAL ! =0, updated_at REAL ! =0, status TEXT ! ='active'",
     "idx_contact_email(email), idx_contact_last_name(last_name), idx_contact_status(status)", "",
     "trg_contact_ad, trg_contact_embedding_status_au, trg_contact_indexing_ad, "
     "trg_contact_indexing_ai, trg_contact_indexing_au, trg_contact_search_ai, "
     "trg_contact_search_au"},
    {"contact_channel",
     "id TEXT ! pk1, contact_id TEXT ! ='', channel_id TEXT ! ='', external_id TEXT ! ='', "
     "external_etag TEXT, is_primary INTEGER ! =0, last_synced_at REAL, "
     "metadata TEXT ! ='{}', created_at REAL ! =0, updated_at REAL ! =0, "
     "status TEXT ! ='active'",
     "idx_cc_channel_external(channel_id, external_id), idx_cc_channel_id(channel_id), "
     "idx_cc_contact_id(contact_id)",
     "", ""},
    {"contact_note",
     "id TEXT ! pk1, contact_id TEXT ! ='', user_id TEXT ! ='', title TEXT, "
     "content TEXT ! ='', note_type TEXT, tags TEXT ! ='[]', attachments TEXT ! ='[]', "
     "is_pinned INTEGER ! =0, reminder_date REAL, created_at REAL ! =0, "
     "updated_at REAL ! =0, status TEXT ! ='active'",
     "idx_contact_note_contact_id(contact_id), idx_contact_note_user_id(user_id)", "", ""},
    {"activity_resource",
     "id TEXT ! pk1, activity_id TEXT ! ='', resource_type TEXT ! ='link', resource_id TEXT, "
     "title TEXT ! ='', url TEXT, metadata TEXT, created_at REAL ! =0, updated_at REAL ! =0",
     "idx_activity_resource_activity_id(activity_id), "
     "idx_activity_resource_resource(resource_type, resource_id)",
     "", ""},
    {"activity_item",
     "id TEXT ! pk1, activity_id TEXT ! ='', title TEXT ! ='', is_completed INTEGER ! =0, "
     "position INTEGER ! =0, created_at REAL ! =0, updated_at REAL ! =0",
     "idx_activity_item_activity_id(activity_id), "
     "idx_activity_item_position(activity_id, position)",
     "", ""},
    {"activity_history",
     "id TEXT ! pk1, activity_id TEXT ! ='', user_id TEXT ! ='', field_name TEXT ! ='', "
     "old_value TEXT, new_value TEXT, change_type TEXT ! ='update', created_at REAL ! =0, "
     "updated_at REAL ! =0",
     "idx_activity_history_activity_field_created(activity_id, field_name, created_at DESC, "
     "id), "
     "idx_activity_history_activity_id(activity_id), "
     "idx_activity_history_created_at(created_at DESC), "
     "idx_activity_history_user_id(user_id)",
     "", ""},
    {"activity_group",
     "id TEXT ! pk1, name TEXT ! ='', sort_order INTEGER ! =0, is_auto_grouped INTEGER ! =0, "
     "grouping_key TEXT, status TEXT ! ='pending', created_at REAL ! =0, "
     "updated_at REAL ! =0",
     "idx_activity_group_grouping_key(grouping_key), idx_activity_group_sort_order(sort_order)", "",
     ""},
    {"focus_session",
     "id TEXT ! pk1, activity_id TEXT, status TEXT ! ='running', started_at REAL ! =0, "
     "ended_at REAL, duration_seconds INTEGER, notes TEXT, metadata TEXT ! ='{}', "
     "created_at REAL ! =0, updated_at REAL ! =0",
     "idx_focus_session_activity_id(activity_id), "
     "idx_focus_session_started_at(started_at DESC), idx_focus_session_status(status)",
     "", ""},
    {"synced_pref",
     "namespace TEXT ! pk1, key TEXT ! pk2, value TEXT ! ='null', updated_at REAL ! =0, "
     "status TEXT ! ='active'",
     "idx_synced_pref_namespace_status(namespace, status)", "", ""},
    {"work_log",
     "id TEXT ! pk1, activity_id TEXT ! ='', focus_session_id TEXT, description TEXT, "
     "duration_seconds INTEGER, started_at REAL, ended_at REAL, metadata TEXT ! ='{}', "
     "created_at REAL ! =0, updated_at REAL ! =0",
     "idx_work_log_activity_id(activity_id), idx_work_log_created_at(created_at DESC), "
     "idx_work_log_focus_session_id(focus_session_id)",
     "", ""},
    // Queues and synchronisation state.
    {"action_queue",
     "id TEXT ! pk1, action_type TEXT ! ='', entity_type TEXT ! ='', entity_id TEXT, "
     "channel_id TEXT, connection_id TEXT, payload TEXT ! ='{}', status TEXT ! ='queued', "
     "retries INTEGER ! =0, max_retries INTEGER ! =3, scheduled_for REAL, "
     "created_at REAL ! =0, updated_at REAL ! =0, queue TEXT ! ='provider', "
     "rerun_requested INTEGER ! =0, last_error TEXT, error_class TEXT",
     "idx_action_queue_active_sync_channel unique(channel_id) where action_type = 'sync_channel' "
     "AND status IN ('queued', 'processing') AND channel_id IS NOT NULL, "
     "idx_action_queue_queue(queue, status, scheduled_for), "
     "idx_action_queue_scheduled(status, scheduled_for), idx_action_queue_status(status)",
     "", ""},
    {"background_action_lease", "action_id TEXT ! pk1, owner TEXT !, claimed_at REAL !",
     "idx_background_action_lease_claimed_at(claimed_at)", "action_id->action_queue(id) CASCADE",
     ""},
    {"sync_state",
     "id INTEGER ! pk1, last_changeset_version INTEGER ! =0, "
     "last_sync_timestamp INTEGER ! =0, last_extracted_db_version INTEGER ! =0, "
     "last_relay_sequence INTEGER ! =0",
     "", "", ""},
    // Assistant and application state.
    {"ai_model",
     "slug TEXT ! pk1, name TEXT !, description TEXT, size TEXT !, filename TEXT !, "
     "download_url TEXT !, sha256_checksum TEXT !, min_memory_gb INTEGER !, "
     "requires_neural_engine INTEGER !, min_chip_generation TEXT, quality_score INTEGER !, "
     "is_recommended INTEGER ! =0, updated_at REAL !",
     "", "", ""},
    {"ai_prompt",
     "slug TEXT ! pk1, name TEXT ! ='', description TEXT, system_template TEXT ! ='', "
     "max_tokens INTEGER ! =300, temperature REAL ! =0.3, updated_at REAL ! =0",
     "", "", ""},
    {"assist_suggestion",
     "id TEXT ! pk1, kind TEXT ! ='commitment', source_key TEXT !, title TEXT ! ='', "
     "detail TEXT ! ='', created_at REAL ! =0, status TEXT ! ='open', resolved_at REAL",
     "idx_assist_suggestion_status(status), "
     "idx_assist_suggestion_status_resolved_at(status, resolved_at), "
     "sqlite_autoindex_assist_suggestion_2 unique(source_key)",
     "", ""},
    {"review_snapshot",
     "week_key TEXT ! pk1, reply_debt INTEGER ! =0, lede TEXT, lede_requested_at REAL, "
     "created_at REAL !, updated_at REAL !",
     "idx_review_snapshot_updated(updated_at DESC)", "", ""},
    {"chat_session",
     "id TEXT ! pk1, title TEXT ! ='', created_at REAL !, updated_at REAL !, "
     "status TEXT ! ='active'",
     "idx_chat_session_updated(updated_at DESC)", "", ""},
    {"chat_message",
     "id TEXT ! pk1, session_id TEXT !, role TEXT !, content TEXT ! ='', created_at REAL !, "
     "sequence INTEGER ! =0, model_slug TEXT, citations_json TEXT ! ='[]', "
     "actions_json TEXT ! ='[]'",
     "idx_chat_message_session_sequence unique(session_id, sequence)",
     "session_id->chat_session(id) CASCADE", ""},
    {"saved_view",
     "id TEXT ! pk1, name TEXT !, filter_json TEXT !, search_text TEXT ! ='', "
     "source_channel_ids_json TEXT ! ='[]', obligation TEXT, sort_order REAL ! =0, "
     "pinned INTEGER ! =0, icon TEXT, created_at REAL !, updated_at REAL !",
     "idx_saved_view_order(pinned DESC, sort_order)", "", ""},
    {"connect_match",
     "dedup_key TEXT ! pk1, source_slug TEXT !, rule_index INTEGER !, confidence REAL !, "
     "occurred_at REAL !, posted INTEGER ! =0, rule_fingerprint TEXT =''",
     "idx_connect_match_rule_fingerprint(source_slug, rule_fingerprint), "
     "idx_connect_match_unposted(posted, occurred_at) where posted = 0",
     "", ""},
    {"connect_scan_state", "message_id TEXT ! pk1, ruleset_fingerprint TEXT !, scanned_at REAL !",
     "idx_connect_scan_ruleset(ruleset_fingerprint, message_id)", "", ""},
    {"connect_suggestion",
     "source_slug TEXT ! pk1, source_name TEXT !, score REAL !, match_count INTEGER !, "
     "last_seen_at REAL !, status TEXT ! ='open', snooze_until REAL, cached_at REAL !",
     "idx_connect_suggestion_open(status, score DESC)", "", ""},
    {"connect_runtime_state", "key TEXT ! pk1, value REAL !", "", "", ""},
    {"triage_event",
     "id TEXT ! pk1, verb TEXT !, message_id TEXT !, conversation_key TEXT !, "
     "channel_id TEXT !, sender_email TEXT !, sender_domain TEXT !, "
     "was_unread INTEGER ! =0, origin TEXT !, snooze_until REAL, occurred_at REAL !",
     "idx_triage_event_origin_time(origin, occurred_at), "
     "idx_triage_event_sender_verb_time(sender_email, verb, occurred_at), "
     "idx_triage_event_verb_time_conversation(verb, occurred_at, channel_id, "
     "conversation_key)",
     "", ""},
    // Automation and tool clients.
    {"sender_rule",
     "id TEXT ! pk1, sender_email TEXT !, action TEXT ! ='archive', created_at REAL ! =0, "
     "unsubscribed_at REAL",
     "sqlite_autoindex_sender_rule_2 unique(sender_email)", "", ""},
    {"automation_rule",
     "id TEXT ! pk1, name TEXT ! ='', entity_type TEXT ! ='message', "
     "conditions TEXT ! ='{}', action TEXT ! ='archive', action_params TEXT ! ='{}', "
     "enabled INTEGER ! =1, source TEXT ! ='manual', fingerprint TEXT !, "
     "hit_count INTEGER ! =0, last_run_at REAL, created_at REAL ! =0, updated_at REAL ! =0",
     "sqlite_autoindex_automation_rule_2 unique(fingerprint)", "", ""},
    {"automation_run",
     "id TEXT ! pk1, rule_id TEXT, kind TEXT ! ='rule', action TEXT ! ='', "
     "detail TEXT ! ='', affected_count INTEGER ! =0, affected_ids TEXT ! ='[]', "
     "ran_at REAL ! =0, reversed_at REAL",
     "idx_automation_run_kind_ran_at(kind, ran_at), idx_automation_run_ran_at(ran_at)", "", ""},
    {"automation_state", "key TEXT ! pk1, value TEXT ! =''", "", "", ""},
    {"sweep_journal",
     "id TEXT ! pk1, op TEXT !, scope_json TEXT !, message_ids TEXT !, action_ids TEXT !, "
     "count INTEGER !, created_at REAL !, undone INTEGER ! =0, prior_states TEXT ='[]', "
     "threads_refreshed INTEGER =0",
     "", "", ""},
    {"mcp_client",
     "id TEXT ! pk1, display_name TEXT !, identity TEXT, "
     "identity_confidence TEXT ! ='unknown', identity_detail TEXT ! ='', "
     "transport TEXT ! ='socket', status TEXT ! ='pending', token_hash TEXT, "
     "scopes TEXT ! ='[]', created_at REAL ! =0, last_used_at REAL",
     "idx_mcp_client_identity unique(identity) where identity IS NOT NULL, "
     "idx_mcp_client_token_hash unique(token_hash) where token_hash IS NOT NULL",
     "", ""},
    {"mcp_audit",
     "id TEXT ! pk1, created_at REAL ! =0, tool_name TEXT !, client_name TEXT !, "
     "success INTEGER ! =1, error_code TEXT, arg_summary TEXT ! =''",
     "idx_mcp_audit_created_at(created_at DESC)", "", ""},
    // Search and indexing.
    {"search_index", "entity_type, entity_id, title, content, metadata", "", "", ""},
    {"search_index_lookup", "entity_type TEXT ! pk1, entity_id TEXT ! pk2, fts_rowid INTEGER !",
     "sqlite_autoindex_search_index_lookup_1 unique(fts_rowid)", "", ""},
    {"message_body_index", "content", "", "", ""},
    {"message_body_index_lookup",
     "entity_id TEXT ! pk1, fts_rowid INTEGER !, content_hash BLOB !, indexed_at REAL ! =0",
     "sqlite_autoindex_message_body_index_lookup_2 unique(fts_rowid)", "", ""},
    {"embedding",
     "id TEXT pk1, entity_type TEXT !, entity_id TEXT !, chunk_index INTEGER ! =0, "
     "content TEXT ! ='', vector BLOB !, model_id TEXT !, dimensions INTEGER !, "
     "created_at REAL ! =0, sketch BLOB, content_hash BLOB, lsh0 INTEGER, lsh1 INTEGER, "
     "lsh2 INTEGER, lsh3 INTEGER, lsh4 INTEGER, lsh5 INTEGER",
     "idx_embedding_entity(entity_type, entity_id), "
     "idx_embedding_lsh0(model_id, dimensions, lsh0) where lsh0 IS NOT NULL, "
     "idx_embedding_lsh1(model_id, dimensions, lsh1) where lsh1 IS NOT NULL, "
     "idx_embedding_lsh2(model_id, dimensions, lsh2) where lsh2 IS NOT NULL, "
     "idx_embedding_lsh3(model_id, dimensions, lsh3) where lsh3 IS NOT NULL, "
     "idx_embedding_lsh4(model_id, dimensions, lsh4) where lsh4 IS NOT NULL, "
     "idx_embedding_lsh5(model_id, dimensions, lsh5) where lsh5 IS NOT NULL, "
     "idx_embedding_missing_ann(id) where sketch IS NULL OR lsh0 IS NULL, "
     "idx_embedding_missing_sketch(id) where sketch IS NULL, "
     "idx_embedding_model(model_id, dimensions)",
     "", ""},
    {"search_maintenance", "key TEXT ! pk1, int_value INTEGER ! =0", "", "", ""},
    {"indexing",
     "entity_type TEXT ! pk1, entity_id TEXT ! pk2, status TEXT ! ='pending', "
     "model_id TEXT, indexed_at REAL, next_chunk INTEGER ! =0, queued_at REAL ! =0, "
     "body_status TEXT ! ='pending', body_hash BLOB, body_indexed_at REAL, "
     "body_generation INTEGER ! =0",
     "idx_indexing_body_pending_queue(queued_at DESC, entity_id) where entity_type = 'message' AND "
     "body_status = 'pending', "
     "idx_indexing_pending_queue(entity_type, queued_at DESC, entity_id) where status = 'pending'",
     "", ""},
};

std::string describe_columns(sqlite3* db, const std::string& table) {
  std::vector<std::string> parts;
  // "notnull" is quoted because it is a keyword in SQLite. The five columns are used by position
  // below, f[0] to f[4], so their order in the SELECT matters.
  for (const auto& f :
       cells(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                     "') ORDER BY cid")) {
    // Traced for one column: name phase, type INTEGER, notnull 1, default 0, pk 0 becomes "phase
    // INTEGER ! =0". With pk 1 and no default, key TEXT becomes "key TEXT ! pk1".
    std::string col = f[0];
    if (!f[1].empty()) col += " " + f[1];
    if (f[2] == "1") col += " !";
    // A column without a default has a NULL dflt_value, which cells() writes as "NULL". Text
    // defaults keep their quotes, so an empty string shows as ='' and stays distinct from no
    // default.
    if (f[3] != "NULL") col += " =" + f[3];
    // pk is 0 outside the primary key and otherwise the position in it, counted from 1. In a
    // composite key such as that of message_label the columns read pk1 and pk2.
    if (f[4] != "0") col += " pk" + f[4];
    parts.push_back(col);
  }
  return join(parts);
}

// The condition of a partial index as written in its definition, white space collapsed.
std::string partial_clause(sqlite3* db, const std::string& index) {
  std::string sql = one(db, "SELECT sql FROM sqlite_schema WHERE name = '" + index + "'");
  std::string collapsed;
  for (char c : sql) {
    bool space = c == ' ' || c == '\n' || c == '\t';
    // Drops a blank at the start and any blank after another, so a line break with its indentation
    // shrinks to one space. Layout changes in the migration then do not disturb the catalogue,
    // while other changes to the wording of a condition do.
    if (space && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += space ? ' ' : c;
  }
  // Looks for the upper-case keyword with a blank on either side, and from the end, as the
  // condition closes the statement. The 7 is the length of " WHERE ". From "... WHERE is_read = 0"
  // the part "is_read = 0" remains; without a match the result is empty.
  std::size_t where = collapsed.rfind(" WHERE ");
  std::string clause = where == std::string::npos ? "" : collapsed.substr(where + 7);
  while (!clause.empty() && (clause.back() == ' ' || clause.back() == ';')) clause.pop_back();
  return clause;
}

std::string describe_indexes(sqlite3* db, const std::string& table) {
  std::vector<std::string> parts;
  // origin is 'pk' for the index behind a primary key, 'u' for one behind a UNIQUE constraint and
  // 'c' for a CREATE INDEX. Only the first is left out, which is why the automatic unique indexes
  // appear in the catalogue.
  for (const auto& index : cells(db, "SELECT name, \"unique\", partial FROM pragma_index_list('" +
                                         table + "') WHERE origin <> 'pk' ORDER BY name")) {
    std::string text = index[0];
    if (index[1] == "1") text += " unique";
    // The WHERE clause as written, white space collapsed.
    std::vector<std::string> keys;
    // index_xinfo is used because index_info does not report the sort direction. It also lists the
    // columns that SQLite appends to reach the table row; key = 1 keeps those out, and seqno
    // restores the order of the key.
    for (const auto& key : cells(db, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + index[0] +
                                         "') WHERE key = 1 ORDER BY seqno")) {
      // An expression has no column name, so it comes back as NULL and is shown as "<expr>". The
      // listing thus fixes its position but not its content; the INDEXED BY query in the first
      // test covers the content.
      keys.push_back((key[0] == "NULL" ? "<expr>" : key[0]) + (key[1] == "1" ? " DESC" : ""));
    }
    text += "(" + join(keys) + ")";
    // Example: idx_message_unread_timestamp becomes "idx_message_unread_timestamp(timestamp DESC)
    // where is_read = 0".
    if (index[2] == "1") text += " where " + partial_clause(db, index[0]);
    parts.push_back(text);
  }
  return join(parts);
}

std::string describe_foreign_keys(sqlite3* db, const std::string& table) {
  std::vector<std::string> parts;
  // SQL builds the whole text, such as "connection_id->connection(id) CASCADE". from, table and to
  // are keywords and need their quotes. A foreign key without an ON DELETE clause would read "NO
  // ACTION".
  for (const std::string& row :
       rows(db,
            "SELECT \"from\" || '->' || \"table\" || '(' || \"to\" || ') ' || on_delete "
            "FROM pragma_foreign_key_list('" +
                table + "') ORDER BY \"from\"")) {
    parts.push_back(row);
  }
  return join(parts);
}

std::string describe_triggers(sqlite3* db, const std::string& table) {
  // The filter on tbl_name finds triggers by the table they fire on, not by the tables they write
  // to. One that fires on message and fills message_label is therefore listed under message.
  return join(rows(db, "SELECT name FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = '" +
                           table + "' ORDER BY name"));
}

TEST(Schema, FreshDatabaseHasExactlyTheCatalogue) {
  auto db = open_migrated();
  for (const ExpectedTable& table : CATALOGUE) {
    // The four comparisons print texts that do not name their table, so the trace adds it to each
    // failure. EXPECT lets the loop go on and shows all the differing tables in one run.
    SCOPED_TRACE(table.name);
    EXPECT_EQ(describe_columns(db.get(), table.name), table.columns);
    EXPECT_EQ(describe_indexes(db.get(), table.name), table.indexes);
    EXPECT_EQ(describe_foreign_keys(db.get(), table.name), table.foreign_keys);
    EXPECT_EQ(describe_triggers(db.get(), table.name), table.triggers);
  }

  // No table beyond the catalogue (FTS5 keeps its own shadow tables).
  std::set<std::string> expected;
  for (const ExpectedTable& table : CATALOGUE) expected.insert(table.name);
  // The set drops duplicates, so a table name entered twice in the catalogue would leave fewer
  // than 60. A new table needs this number, the one below and its own entry changed together.
  EXPECT_EQ(expected.size(), 60u);
  // The type filter leaves out 'shadow', the tables that FTS5 creates for its own storage, and the
  // name filter leaves out SQLite's internal tables.
  std::vector<std::string> actual = rows(
      db.get(),
      "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'virtual') "
      "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_EQ(std::set<std::string>(actual.begin(), actual.end()), expected);
  EXPECT_EQ(actual.size(), 60u);

  // wr is 1 for tables declared WITHOUT ROWID. The column listing does not show that property, so
  // it is checked separately. The type condition matters here as well, because FTS5 keeps some of
  // its shadow tables in this form.
  EXPECT_EQ(join(rows(db.get(),
                      "SELECT name FROM pragma_table_list WHERE schema = 'main' AND wr = 1 "
                      "AND type = 'table' ORDER BY name")),
            "_data_backfill, indexing, message_body_index_lookup, search_index_lookup, "
            "search_maintenance");
  EXPECT_EQ(join(rows(db.get(),
                      "SELECT name FROM pragma_table_list WHERE schema = 'main' AND "
                      "type = 'virtual' ORDER BY name")),
            "message_body_index, search_index");
  // The 36 are the 19 triggers on message, the 10 on activity and the 7 on contact. Together with
  // the lists compared per table, the total rules out a trigger on anything the catalogue does not
  // name.
  EXPECT_EQ(one(db.get(), "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"), "36");
  // INDEXED BY fails unless the index was built on exactly this expression: the effective
  // thread is thread_id, else what follows the key's first colon, else the message's id.
  exec(db.get(),
       "INSERT INTO message (id, key, thread_id) VALUES ('a', 'k:t1', NULL), "
       "('b', 'k:', ''), ('c', 'nocolon', NULL), ('d', 'k:t1', 'th')");
  // The four rows take the branches in turn. a has no thread and the key 'k:t1', which gives t1. b
  // has an empty thread and nothing behind the colon, so both count as missing and its id b is
  // used. c has no colon and falls back to c. d has the same key as a, but its thread th comes
  // first. The COALESCE on channel_id has to be there too, since it is the leading expression of
  // the index.
  EXPECT_EQ(join(rows(db.get(),
                      "SELECT id FROM message INDEXED BY idx_message_effective_thread_latest "
                      "WHERE COALESCE(channel_id, '') = '' AND COALESCE(NULLIF(thread_id, ''), "
                      "CASE WHEN INSTR(key, ':') > 0 THEN NULLIF(SUBSTR(key, INSTR(key, ':') + "
                      "1), '') END, id) IN ('t1', 'b', 'c', 'th') ORDER BY id")),
            "a, b, c, d");
  // The migrations themselves leave this row behind, with a position of 0, so a fresh database
  // does not start with the table empty.
  EXPECT_EQ(one(db.get(), "SELECT key, int_value FROM search_maintenance"),
            "embedding_content_scrub_rowid|0");
}

// ---------------------------------------------------------------------------------------
// Trigger effects.

class Triggers : public ::testing::Test {
 protected:
  // Every test gets a freshly migrated database, so ids such as 'm' can be used again and counts
  // over whole tables mean something.
  void SetUp() override { db_ = open_migrated(); }
  sqlite3* db() { return db_.get(); }
  // A failing statement is reported, but the test keeps running, as the ASSERT sits in exec().
  void run(const std::string& sql) { exec(db(), sql); }
  std::vector<std::string> q(const std::string& sql) { return rows(db(), sql); }
  std::string q1(const std::string& sql) { return one(db(), sql); }

  // The search row of an entity through its lookup row, as "title|content|metadata".
  std::string search_row(const std::string& type, const std::string& id) {
    auto r =
        q("SELECT s.title, s.content, s.metadata FROM search_index_lookup AS l "
          "JOIN search_index AS s ON s.rowid = l.fts_rowid "
          "WHERE l.entity_type = '" +
          type + "' AND l.entity_id = '" + id + "'");
    return r.empty() ? "<none>" : r.front();
  }

  sqlite::Connection db_;
};

TEST_F(Triggers, MessageLabelsComeFromMetadataLabelIds) {
  struct Case {
    const char* metadata;
    const char* labels;
  };
  // The first row mixes a text and a number: 7 is stored as '7' and sorts before 'A'. In the
  // second row the duplicate must not raise an error, although message_id and label together are
  // the primary key. Metadata that is not JSON, is an array or lacks label_ids gives no labels,
  // and the insert of the message still has to succeed.
  const Case cases[] = {
      {R"({"label_ids":["A",7]})", "7, A"},
      {R"({"label_ids":["A","A"]})", "A"},
      {R"({"label_ids":[null,"B"]})", "B"},  // a NULL label cannot be stored; skipped
      {R"({"other":1})", ""},
      {"not json", ""},
      {"[1,2]", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    std::string id = "m" + std::to_string(++n);
    // The values are bound, so the JSON needs no SQL quoting. The INSERT fires the label trigger
    // within the same step, and the rows can be queried right after it.
    auto stmt = sqlite::Statement::prepare(
        db(), "INSERT INTO message (id, channel_id, metadata) VALUES (?1, 'ch', ?2)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, id).has_value());
    ASSERT_TRUE(stmt->bind_text(2, c.metadata).has_value());
    // For an INSERT the step returns no row; has_value() only says that neither the statement nor
    // a trigger it fired reported an error.
    ASSERT_TRUE(stmt->step().has_value());
    EXPECT_EQ(join(q("SELECT label_external_id FROM message_label WHERE message_id = '" + id +
                     "' AND channel_id = 'ch' ORDER BY 1")),
              c.labels);
  }
  // Comparing with '7' alone would not settle how the label is stored, hence the look at its type.
  EXPECT_EQ(q1("SELECT typeof(label_external_id) FROM message_label WHERE message_id = 'm1' "
               "AND label_external_id = '7'"),
            "text");

  // Changing the labels or the channel rewrites the rows; other metadata does not matter.
  run(R"(UPDATE message SET metadata = '{"label_ids":["C"]}' WHERE id = 'm1')");
  // A and 7 are gone, so the update replaces the set of labels and does not add to it.
  EXPECT_EQ(join(q("SELECT label_external_id FROM message_label WHERE message_id = 'm1'")), "C");
  run("UPDATE message SET channel_id = 'ch2' WHERE id = 'm1'");
  // Each label row carries a copy of the message's channel, which has to move along with it.
  EXPECT_EQ(q1("SELECT channel_id FROM message_label WHERE message_id = 'm1'"), "ch2");
  // Metadata that can no longer be parsed means no labels: the old rows go, and the update itself
  // must not fail.
  run(R"(UPDATE message SET metadata = 'broken' WHERE id = 'm1')");
  EXPECT_TRUE(q("SELECT 1 FROM message_label WHERE message_id = 'm1'").empty());
}

TEST_F(Triggers, MessageCrossLinksFollowSenderAndRecipients) {
  // One message covers the accepted shapes: a sender with a display name, "to" as one string with
  // two recipients, and "cc" as an array. The comma inside the quoted name "Smith, Carol" must not
  // split the recipient. Ann appears as sender and in cc with different capitals.
  run(R"(INSERT INTO message (id, channel_id, timestamp, sender, metadata) VALUES
         ('m', 'ch', 100, 'Ann <Ann@Example.com>',
          '{"to":"Bob <bob@example.com>, \"Smith, Carol\" <carol@example.com>",
            "cc":["ann@example.com"], "bcc":"dan@example.com"}'))");
  // Addresses are stored in lower case, so Ann's two mentions fall on one primary key and give one
  // row. Dan, named only in "bcc", gets no link. occurred_at is REAL, so the timestamp 100 reads
  // "100.0".
  EXPECT_EQ(join(q("SELECT canonical_email || '/' || channel_id || '/' || occurred_at "
                   "FROM contact_cross_link WHERE entity_type = 'message' ORDER BY 1")),
            "ann@example.com/ch/100.0, bob@example.com/ch/100.0, carol@example.com/ch/100.0");

  // Ann is no longer the sender but stays linked through "cc", while Eve is added. The new
  // timestamp has to reach the links that are otherwise unchanged, too.
  run("UPDATE message SET timestamp = 200, sender = 'eve@example.com' WHERE id = 'm'");
  EXPECT_EQ(join(q("SELECT canonical_email || '/' || occurred_at FROM contact_cross_link "
                   "ORDER BY 1")),
            "ann@example.com/200.0, bob@example.com/200.0, carol@example.com/200.0, "
            "eve@example.com/200.0");

  run("DELETE FROM message WHERE id = 'm'");
  EXPECT_EQ(q1("SELECT COUNT(*) FROM contact_cross_link"), "0");
}

TEST_F(Triggers, ActivityCrossLinksSkipCandidatesWithoutAnAddress) {
  struct Case {
    const char* organizer;  // SQL literal
    const char* attendees;  // SQL literal
    const char* emails;
  };
  // The strings are SQL literals with their own quotes, so that a row can also say NULL. Attendees
  // may be objects with an email or bare strings; a null email, an empty string and an object with
  // just a name are passed over without losing the valid entries beside them. Attendees that are
  // not JSON do not stop the organizer from being linked.
  const Case cases[] = {
      {"'Org <org@example.com>'", R"('[{"email":"A@example.com"},"b@example.com"]')",
       "a@example.com, b@example.com, org@example.com"},
      {"'no address'", R"('[{"name":"only a name"}]')", ""},
      {"NULL", R"('[{"email":null}, "", "c@example.com"]')", "c@example.com"},
      {"'org@example.com'", "'not json'", "org@example.com"},
      {"NULL", "NULL", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attendees);
    std::string id = "a" + std::to_string(++n);
    // The ids run from a1 to a5 and all five activities stay in the database, so the query below
    // has to name its entity.
    run("INSERT INTO activity (id, channel_id, start_time, organizer, attendees) VALUES ('" + id +
        "', 'ch', 50, " + c.organizer + ", " + c.attendees + ")");
    // The conditions on time and channel are part of the check: a link with a wrong copy of either
    // drops out of the result and the list comes up short.
    EXPECT_EQ(join(q("SELECT canonical_email FROM contact_cross_link WHERE entity_type = "
                     "'activity' AND entity_id = '" +
                     id + "' AND occurred_at = 50 AND channel_id = 'ch' ORDER BY 1")),
              c.emails);
  }
  // Changes two sources at once. The organizer's link has to vanish, and the two attendees, whose
  // column is not touched, have to move from 50 to 60.
  run("UPDATE activity SET start_time = 60, organizer = NULL WHERE id = 'a1'");
  EXPECT_EQ(join(q("SELECT canonical_email || '/' || occurred_at FROM contact_cross_link "
                   "WHERE entity_id = 'a1' ORDER BY 1")),
            "a@example.com/60.0, b@example.com/60.0");
  // The delete must find the links by entity id; the counts are limited to a1 because other
  // activities still have theirs.
  run("DELETE FROM activity WHERE id = 'a1'");
  EXPECT_EQ(q1("SELECT COUNT(*) FROM contact_cross_link WHERE entity_id = 'a1'"), "0");
}

TEST_F(Triggers, UpdatingOnlyTheTitleToItsOwnValueTouchesNoDerivedTable) {
  // The sender and the label give the message one row in each of the tables that are marked below.
  // The insert triggers have to fill them first, as the marking statements only update rows that
  // exist.
  run(R"(INSERT INTO message (id, title, sender, metadata) VALUES
         ('m', 'Hello', 'ann@example.com', '{"label_ids":["A"]}'))");
  // Mark every derived row so that a rewrite would show.
  run("UPDATE indexing SET status = 'indexed', queued_at = 1");
  // The markers are values that the triggers would not write by themselves: a rewrite would put
  // back the empty fingerprint with 0, or the message's own channel, which is NULL here.
  run("UPDATE connect_scan_state SET ruleset_fingerprint = 'fp', scanned_at = 5");
  run("UPDATE message_label SET channel_id = 'marker'");
  run("UPDATE contact_cross_link SET channel_id = 'marker'");
  // Remembered because a search row that is written anew may get another rowid; the comparison
  // below expects the same one.
  std::string lookup = q1("SELECT fts_rowid FROM search_index_lookup");

  // An AFTER UPDATE OF trigger fires when its column is named in the SET clause, even if the value
  // stays the same. This statement therefore passes only if the triggers compare old and new
  // values themselves.
  run("UPDATE message SET title = 'Hello' WHERE id = 'm'");
  EXPECT_EQ(q1("SELECT status, queued_at FROM indexing"), "indexed|1.0");
  EXPECT_EQ(q1("SELECT ruleset_fingerprint, scanned_at FROM connect_scan_state"), "fp|5.0");
  EXPECT_EQ(q1("SELECT channel_id FROM message_label"), "marker");
  EXPECT_EQ(q1("SELECT channel_id FROM contact_cross_link"), "marker");
  EXPECT_EQ(q1("SELECT fts_rowid FROM search_index_lookup"), lookup);

  // A real title change requeues semantic indexing and rescanning, but not the body.
  run("UPDATE indexing SET body_generation = 4, body_status = 'indexed'");
  run("UPDATE message SET title = 'Changed' WHERE id = 'm'");
  // The title belongs to semantic indexing but not to the body index, so status falls back to
  // pending while body_status and the generation 4 stay as they were set.
  EXPECT_EQ(q1("SELECT status, body_status, body_generation FROM indexing"), "pending|indexed|4");
  // The scan row is kept but reset to an empty fingerprint and time 0, the state of a message that
  // has not been scanned.
  EXPECT_EQ(q1("SELECT ruleset_fingerprint, scanned_at FROM connect_scan_state"), "|0.0");
  // The three parts are title, content and metadata. The content is empty for this message and the
  // sender stands in the metadata.
  EXPECT_EQ(search_row("message", "m"), "Changed||ann@example.com");
  // The label rows depend on metadata and channel, neither of which has changed, so the marker
  // must still be there.
  EXPECT_EQ(q1("SELECT channel_id FROM message_label"), "marker");

  // A body change requeues the body index too.
  run("UPDATE message SET data = 'body' WHERE id = 'm'");
  // The generation goes from 4 to 5 together with the return to pending, so a body change can be
  // told from the generation alone.
  EXPECT_EQ(q1("SELECT body_status, body_generation FROM indexing"), "pending|5");
}

TEST_F(Triggers, ActivitySearchRefreshesEvenWhenLocationIsUnchanged) {
  run("INSERT INTO activity (id, title, description, location) VALUES ('a', 'T', NULL, 'Rome')");
  // A missing description gives an empty content and not the word NULL; the location is the
  // metadata part.
  EXPECT_EQ(search_row("activity", "a"), "T||Rome");
  // A stale index row shows whether the row was written anew.
  run("UPDATE search_index SET title = 'stale'");
  // The location is set to the value it already has. Unlike the message title above, naming the
  // column is enough here to write the search row again.
  run("UPDATE activity SET location = 'Rome' WHERE id = 'a'");
  EXPECT_EQ(search_row("activity", "a"), "T||Rome");
  // The old row must have been removed before the new one was added; otherwise two rows would
  // match the same activity.
  EXPECT_EQ(q1("SELECT COUNT(*) FROM search_index"), "1");

  // Cancelled hides it from search; reviving it brings it back.
  run("UPDATE activity SET status = 'cancelled' WHERE id = 'a'");
  EXPECT_EQ(search_row("activity", "a"), "<none>");
  EXPECT_EQ(q1("SELECT COUNT(*) FROM search_index"), "0");
  run("UPDATE activity SET status = 'pending' WHERE id = 'a'");
  // The row is built again from the activity, so the location set before the cancellation is back
  // without having been written again.
  EXPECT_EQ(search_row("activity", "a"), "T||Rome");
}

TEST_F(Triggers, ContactSearchTextsFallBackThroughNamesCompanyAndEmail) {
  struct Case {
    const char* values;  // first_name, last_name, company, job_title, email, phone, notes
    const char* search;
  };
  // The title is the first and last name, then the company, then the email, then nothing. An empty
  // company and a first name of two blanks count as missing. The content joins company, job title
  // and notes with two line breaks that stay even if all three are empty, hence "\n\n". The
  // metadata is email and phone with a space between them, and no stray space when one is missing.
  const Case cases[] = {
      {"'Ann', 'Lee', 'ACME', 'CEO', 'ann@x.com', '123', 'note'",
       "Ann Lee|ACME\nCEO\nnote|ann@x.com 123"},
      {"NULL, 'Lee', NULL, NULL, NULL, NULL, NULL", "Lee|\n\n|"},
      {"NULL, NULL, 'ACME', NULL, 'ann@x.com', NULL, NULL", "ACME|ACME\n\n|ann@x.com"},
      {"NULL, NULL, '', NULL, 'ann@x.com', '5', NULL", "ann@x.com|\n\n|ann@x.com 5"},
      {"'  ', NULL, '', NULL, NULL, NULL, NULL", "|\n\n|"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    std::string id = "c" + std::to_string(++n);
    // The values are spliced in as SQL text, so a row of the table can mix quoted strings and
    // NULL. They have to follow the order of the column list here.
    run("INSERT INTO contact (id, first_name, last_name, company, job_title, email, phone, "
        "notes) VALUES ('" +
        id + "', " + c.values + ")");
    EXPECT_EQ(search_row("contact", id), c.search);
  }
}

TEST_F(Triggers, MessageSearchAndQueuesFollowVisibilityAndAge) {
  // timestamp: three years ago, zero, and now.
  run("INSERT INTO message (id, title, status, timestamp) VALUES "
      "('old', 't', 'pending', (julianday('now') - 2440587.5) * 86400.0 - 3 * 365 * 86400), "
      "('zero', 't', 'pending', 0), "
      "('gone', 't', 'deleted', (julianday('now') - 2440587.5) * 86400.0)");
  // The inserts compute seconds since 1970 from the Julian day, whose value at that epoch is
  // 2440587.5, so "old" lies 94608000 seconds back. It is deferred for semantic indexing but still
  // pending for the body. A timestamp of 0 is not treated as old. A deleted message gets an
  // indexing row like the others, and the body generation starts at 1.
  EXPECT_EQ(join(q("SELECT entity_id || ':' || status || ':' || body_status || ':' || "
                   "body_generation FROM indexing ORDER BY entity_id")),
            "gone:pending:pending:1, old:deferred:pending:1, zero:pending:pending:1");
  // Age plays no part in search: the deferred message is found as well, and only the deleted one
  // is absent.
  EXPECT_EQ(join(q("SELECT entity_id FROM search_index_lookup ORDER BY 1")), "old, zero");
  EXPECT_EQ(join(q("SELECT message_id FROM connect_scan_state ORDER BY 1")), "old, zero");

  // Deleting hides it from search and scanning and drops its embeddings.
  run("INSERT INTO embedding (id, entity_type, entity_id, vector, model_id, dimensions) "
      "VALUES ('e', 'message', 'zero', x'00', 'mdl', 1)");
  // Goes through the update triggers, since the message row itself stays. A real DELETE is handled
  // by other triggers and has its own test.
  run("UPDATE message SET status = 'deleted' WHERE id = 'zero'");
  EXPECT_EQ(join(q("SELECT entity_id FROM search_index_lookup ORDER BY 1")), "old");
  EXPECT_EQ(join(q("SELECT message_id FROM connect_scan_state ORDER BY 1")), "old");
  // The embedding was inserted by hand, so its disappearance can come only from the status change.
  EXPECT_EQ(q1("SELECT COUNT(*) FROM embedding"), "0");
  // One row is left, that of "old"; the text of "zero" has gone from the full-text table and not
  // just from the lookup.
  EXPECT_EQ(q1("SELECT COUNT(*) FROM search_index"), "1");
}

TEST_F(Triggers, RestoringADeletedMessageRequeuesAndRescansIt) {
  // Inserted as deleted, the message has an indexing row but no search row and no scan row. The
  // restore thus has to reset the first and create the other two.
  run("INSERT INTO message (id, title, status) VALUES ('m', 'T', 'deleted')");
  // Makes the row look fully indexed, with a value in each column that the restore is expected to
  // clear, so that a forgotten column shows up.
  run("UPDATE indexing SET status = 'indexed', model_id = 'mdl', indexed_at = 9, next_chunk = 3, "
      "body_status = 'indexed', body_hash = x'01', body_indexed_at = 9");
  // The rowid 77 is chosen by hand and must be the same in the lookup row below, as that number is
  // the only link between the two tables.
  run("INSERT INTO message_body_index (rowid, content) VALUES (77, 'body text')");
  run("INSERT INTO message_body_index_lookup (entity_id, fts_rowid, content_hash) "
      "VALUES ('m', 77, x'01')");

  run("UPDATE message SET status = 'pending' WHERE id = 'm'");
  // Both halves go back to pending and their results are cleared. The generation rises from 1,
  // given at the insert, to 2. queued_at holds the current time, so it is only compared with 0,
  // and that comparison prints the final 1.
  EXPECT_EQ(q1("SELECT status, model_id, indexed_at, next_chunk, body_status, body_hash, "
               "body_indexed_at, body_generation, queued_at > 0 FROM indexing"),
            "pending|NULL|NULL|0|pending|NULL|NULL|2|1");
  EXPECT_EQ(q1("SELECT ruleset_fingerprint, scanned_at FROM connect_scan_state "
               "WHERE message_id = 'm'"),
            "|0.0");
  // A hidden message had no search row before, so this one was created by the change of status.
  EXPECT_EQ(search_row("message", "m"), "T||");
  // Leaving or entering 'deleted' invalidates the indexed body.
  EXPECT_EQ(q1("SELECT COUNT(*) FROM message_body_index_lookup"), "0");
  // The lookup row and the text must go together. A text left behind would still match searches
  // but no longer lead to a message.
  EXPECT_EQ(q1("SELECT COUNT(*) FROM message_body_index WHERE rowid = 77"), "0");
}

TEST_F(Triggers, DeletingAMessageCleansEveryDerivedTable) {
  // Two messages of the same shape. The second is the control: a cleanup that lacks its condition
  // on the id would empty the tables instead of halving them.
  run(R"(INSERT INTO message (id, title, sender, metadata, data) VALUES
         ('m', 'T', 'ann@example.com', '{"label_ids":["A"]}', 'body'),
         ('keep', 'K', 'bob@example.com', '{"label_ids":["A"]}', 'body'))");
  run("INSERT INTO embedding (id, entity_type, entity_id, vector, model_id, dimensions) VALUES "
      "('e1', 'message', 'm', x'00', 'mdl', 1), ('e2', 'message', 'keep', x'00', 'mdl', 1)");
  // The triggers remove body rows and embeddings but do not create them, so both are supplied
  // here, one for each message, to bring these tables to the same count as the rest.
  run("INSERT INTO message_body_index (rowid, content) VALUES (10, 'body'), (11, 'body')");
  run("INSERT INTO message_body_index_lookup (entity_id, fts_rowid, content_hash) VALUES "
      "('m', 10, x'01'), ('keep', 11, x'01')");

  // Each message contributes exactly one row per table: one sender, one label, one embedding, one
  // body. That makes the same numbers, 2 and then 1, hold for all of them. A new derived table
  // belongs in this list.
  const char* derived[] = {
      "SELECT COUNT(*) FROM search_index",
      "SELECT COUNT(*) FROM search_index_lookup",
      "SELECT COUNT(*) FROM embedding",
      "SELECT COUNT(*) FROM message_body_index",
      "SELECT COUNT(*) FROM message_body_index_lookup",
      "SELECT COUNT(*) FROM indexing",
      "SELECT COUNT(*) FROM connect_scan_state",
      "SELECT COUNT(*) FROM message_label",
      "SELECT COUNT(*) FROM contact_cross_link",
  };
  // Checked before the delete as well, because a table that was never filled would otherwise
  // distort the count after it.
  for (const char* sql : derived) EXPECT_EQ(q1(sql), "2") << sql;
  run("DELETE FROM message WHERE id = 'm'");
  for (const char* sql : derived) EXPECT_EQ(q1(sql), "1") << sql;
  // The counts do not say which row is left, so this looks at the survivor's search row, found
  // through its lookup.
  EXPECT_EQ(search_row("message", "keep"), "K||bob@example.com");
}

TEST_F(Triggers, ActivityAndContactQueuesHonourVisibility) {
  run("INSERT INTO activity (id, title, status, start_time) VALUES "
      "('live', 't', 'pending', 42), ('off', 't', 'cancelled', 42)");
  run("INSERT INTO contact (id, first_name, status, updated_at) VALUES "
      "('live', 'A', 'active', 7), ('off', 'B', 'deleted', 7)");
  // Hidden activities and contacts get no indexing row at all, which differs from messages. The
  // place in the queue comes from the entity: start_time 42 for the activity and updated_at 7 for
  // the contact.
  EXPECT_EQ(join(q("SELECT entity_type || ':' || entity_id || ':' || queued_at FROM indexing "
                   "ORDER BY 1")),
            "activity:live:42.0, contact:live:7.0");

  // Reviving a hidden entity queues it again (the row exists once it was indexed).
  run("INSERT INTO indexing (entity_type, entity_id, status) VALUES ('activity', 'off', "
      "'indexed'), ('contact', 'off', 'indexed')");
  // 'done' is a visible status. What matters is leaving 'cancelled', not a return to 'pending'.
  run("UPDATE activity SET status = 'done' WHERE id = 'off'");
  run("UPDATE contact SET status = 'active' WHERE id = 'off'");
  // The existing rows must be set back from 'indexed' to pending. The primary key of type and id
  // allows no second row beside them.
  EXPECT_EQ(join(q("SELECT entity_type || ':' || status FROM indexing WHERE entity_id = 'off' "
                   "ORDER BY 1")),
            "activity:pending, contact:pending");
  // The search row comes back too. With no company, title or notes the content is just its two
  // line breaks.
  EXPECT_EQ(search_row("contact", "off"), "B|\n\n|");

  // Content changes of a visible entity requeue it with the current time.
  run("UPDATE indexing SET status = 'indexed', queued_at = 1");
  run("UPDATE activity SET description = 'd' WHERE id = 'live'");
  run("UPDATE contact SET notes = 'n' WHERE id = 'live'");
  // The queue times were set to 1, and the entities' own times are 42 and 7, so a value above 1000
  // can only be the current time. As a comparison it prints 1, which makes the result independent
  // of the clock.
  EXPECT_EQ(join(q("SELECT entity_type || ':' || status || ':' || (queued_at > 1000) FROM "
                   "indexing WHERE entity_id = 'live' ORDER BY 1")),
            "activity:pending:1, contact:pending:1");

  // Deletes the hidden-and-revived rows along with the live ones, so the zero counts below cover
  // both entity types and both histories.
  run("DELETE FROM activity");
  run("DELETE FROM contact");
  EXPECT_EQ(q1("SELECT COUNT(*) FROM indexing"), "0");
  EXPECT_EQ(q1("SELECT COUNT(*) FROM search_index"), "0");
}

TEST_F(Triggers, DeletingAConnectionCascadesToItsChannelsButNotItsMessages) {
  // The parent has to come first: with foreign keys enforced, a policy or channel that names an
  // unknown connection would be refused.
  run("INSERT INTO connection (id) VALUES ('c')");
  run("INSERT INTO connection_refresh_policy (connection_id) VALUES ('c')");
  run("INSERT INTO channel (id, connection_id) VALUES ('ch', 'c')");
  // message.channel_id is a plain column without a foreign key, as the catalogue shows, so the
  // message may point at any channel and is not tied to its life.
  run("INSERT INTO message (id, channel_id) VALUES ('m', 'ch')");
  run("DELETE FROM connection WHERE id = 'c'");
  EXPECT_EQ(q1("SELECT COUNT(*) FROM channel"), "0");
  EXPECT_EQ(q1("SELECT COUNT(*) FROM connection_refresh_policy"), "0");
  // The message survives and its channel_id still names the deleted channel. Code that joins
  // messages to channels has to expect such rows.
  EXPECT_EQ(q1("SELECT COUNT(*) FROM message"), "1");
}

}  // namespace
