// The application schema as fixed SQL text, one namespace per table: `CREATE` holds the
// table's CREATE TABLE IF NOT EXISTS together with the indexes and triggers created in
// the same batch; the other constants are the objects the migration list creates on their
// own (indexes on added columns, triggers that are dropped and recreated on every open).
// The order in which they run is the migration list's (storage/migration.cpp).
#pragma once

#include <array>
#include <string_view>

namespace kestrove_core::storage::schema {

// Framework tables of the migration list.
namespace data_migration {
extern const std::string_view CREATE;
}
namespace data_backfill {
extern const std::string_view CREATE;
}

// Providers and accounts.
namespace source {
extern const std::string_view CREATE;
}
namespace capability {
extern const std::string_view CREATE;
}
namespace category {
extern const std::string_view CREATE;
}
namespace source_capability {
extern const std::string_view CREATE;
}
namespace source_category {
extern const std::string_view CREATE;
}
namespace connection {
extern const std::string_view CREATE;
}
namespace connection_refresh_policy {
extern const std::string_view CREATE;
}
namespace channel {
extern const std::string_view CREATE;
extern const std::string_view IDX_STATUS;
extern const std::string_view IDX_SOURCE_ID;
}  // namespace channel
// provider_destroyed_connection, provider_destroyed_channel and
// provider_connection_lifecycle_intent, created in one batch.
namespace provider_lifecycle {
extern const std::string_view CREATE;
}

// Activities and messages.
namespace activity {
extern const std::string_view CREATE;
extern const std::string_view IDX_SNOOZED_UNTIL;
extern const std::string_view IDX_UNIVERSAL_REFERENCE;
extern const std::string_view IDX_CREATED_AT;
}  // namespace activity
namespace message {
extern const std::string_view CREATE;
extern const std::string_view IDX_EFFECTIVE_THREAD_LATEST;
extern const std::string_view IDX_SNOOZED_UNTIL;
extern const std::string_view IDX_UNIVERSAL_REFERENCE;
extern const std::string_view IDX_UNSUBSCRIBE;
}  // namespace message
namespace thread {
extern const std::string_view CREATE;
extern const std::string_view IDX_STATUS;
extern const std::string_view IDX_OBLIGATION;
extern const std::string_view IDX_PRIORITY;
extern const std::string_view IDX_SOURCE_ID;
}  // namespace thread
namespace label {
extern const std::string_view CREATE;
}
namespace message_label {
// Includes its triggers on `message` (the update trigger dropped and recreated).
extern const std::string_view CREATE;
}  // namespace message_label
namespace message_group {
// Also creates message_group_message.
extern const std::string_view CREATE;
extern const std::string_view IDX_STATUS;
extern const std::string_view IDX_SOURCE_ID;
}  // namespace message_group
namespace contact_cross_link {
// Includes its triggers on `message` and `activity`.
extern const std::string_view CREATE;
}  // namespace contact_cross_link

// Contacts and activity details.
namespace contact {
extern const std::string_view CREATE;
}
namespace contact_channel {
extern const std::string_view CREATE;
}
namespace contact_note {
extern const std::string_view CREATE;
}
namespace activity_resource {
extern const std::string_view CREATE;
}
namespace activity_item {
extern const std::string_view CREATE;
}
namespace activity_history {
extern const std::string_view CREATE;
}
namespace activity_group {
extern const std::string_view CREATE;
}
namespace focus_session {
extern const std::string_view CREATE;
}
namespace synced_pref {
extern const std::string_view CREATE;
}
namespace work_log {
extern const std::string_view CREATE;
}

// Queues and synchronisation state.
namespace action_queue {
// Also creates background_action_lease.
extern const std::string_view CREATE;
extern const std::string_view IDX_QUEUE;
extern const std::string_view IDX_ACTIVE_SYNC_CHANNEL;
}  // namespace action_queue
namespace sync_state {
extern const std::string_view CREATE;
}

// Assistant and application state.
namespace ai_model {
extern const std::string_view CREATE;
}
namespace ai_prompt {
extern const std::string_view CREATE;
}
namespace assist_suggestion {
extern const std::string_view CREATE;
extern const std::string_view IDX_STATUS_RESOLVED_AT;
}  // namespace assist_suggestion
namespace review_snapshot {
extern const std::string_view CREATE;
}
namespace chat {
// chat_session and chat_message.
extern const std::string_view CREATE;
extern const std::string_view DROP_IDX_SESSION_CREATED;
extern const std::string_view IDX_SESSION_SEQUENCE;
}  // namespace chat
namespace saved_view {
extern const std::string_view CREATE;
}
namespace connect_match {
// Also creates connect_scan_state and (dropping the old ones first) its triggers on
// `message`.
extern const std::string_view CREATE;
extern const std::string_view DROP_IDX_RULE;
extern const std::string_view IDX_RULE_FINGERPRINT;
}  // namespace connect_match
namespace connect_suggestion {
extern const std::string_view CREATE;
}
namespace connect_runtime_state {
extern const std::string_view CREATE;
}
namespace triage_event {
extern const std::string_view CREATE;
}

// Automation and tool clients.
namespace sender_rule {
extern const std::string_view CREATE;
}
namespace automation {
// automation_rule, automation_run and automation_state.
extern const std::string_view CREATE;
}  // namespace automation
namespace sweep_journal {
extern const std::string_view CREATE;
}
namespace mcp_client {
extern const std::string_view CREATE;
}
namespace mcp_audit {
extern const std::string_view CREATE;
}

// Search and indexing.
namespace search {
// search_index, search_index_lookup, message_body_index, message_body_index_lookup.
extern const std::string_view CREATE;
// The ten search triggers on message, activity and contact: dropped, then created.
extern const std::string_view TRIGGERS;
}  // namespace search
namespace embedding {
// Also creates search_maintenance with its seed row.
extern const std::string_view CREATE;
// idx_embedding_lsh0 .. idx_embedding_lsh5, each created right after its column.
extern const std::array<std::string_view, 6> IDX_LSH;
extern const std::string_view IDX_MISSING_SKETCH;
extern const std::string_view IDX_MISSING_ANN;
}  // namespace embedding
namespace indexing {
// The table and its three delete triggers.
extern const std::string_view CREATE;
extern const std::string_view DROP_IDX_PENDING;
extern const std::string_view IDX_PENDING_QUEUE;
extern const std::string_view IDX_BODY_PENDING_QUEUE;
// The ten insert, update and status triggers: dropped, then created in their current form.
extern const std::string_view TRIGGERS;
}  // namespace indexing

}  // namespace kestrove_core::storage::schema
