// Schema text: the action queue with its background leases, and the single-row
// synchronisation watermarks.
#include "kestrove_core/storage/schema.hpp"

namespace kestrove_core::storage::schema {

namespace action_queue {
// queue and rerun_requested are in the table here; older tables get them added, then
// last_error and error_class follow.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS action_queue (
  id TEXT NOT NULL PRIMARY KEY,
  action_type TEXT NOT NULL DEFAULT '',
  entity_type TEXT NOT NULL DEFAULT '',
  entity_id TEXT,
  channel_id TEXT,
  connection_id TEXT,
  payload TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'queued',
  retries INTEGER NOT NULL DEFAULT 0,
  max_retries INTEGER NOT NULL DEFAULT 3,
  scheduled_for REAL,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0,
  queue TEXT NOT NULL DEFAULT 'provider',
  rerun_requested INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_action_queue_status ON action_queue(status);
CREATE INDEX IF NOT EXISTS idx_action_queue_scheduled ON action_queue(status, scheduled_for);

CREATE TABLE IF NOT EXISTS background_action_lease (
  action_id TEXT NOT NULL PRIMARY KEY,
  owner TEXT NOT NULL,
  claimed_at REAL NOT NULL,
  FOREIGN KEY(action_id) REFERENCES action_queue(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_background_action_lease_claimed_at
  ON background_action_lease(claimed_at);
)sql";
const std::string_view IDX_QUEUE = R"sql(
CREATE INDEX IF NOT EXISTS idx_action_queue_queue ON action_queue(queue, status, scheduled_for);
)sql";
// At most one queued or processing sync per channel; satisfiable only once the legacy
// duplicates have been coalesced.
const std::string_view IDX_ACTIVE_SYNC_CHANNEL = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_action_queue_active_sync_channel ON action_queue(channel_id)
  WHERE action_type = 'sync_channel' AND status IN ('queued', 'processing')
    AND channel_id IS NOT NULL;
)sql";
}  // namespace action_queue

namespace sync_state {
// last_relay_sequence is added afterwards.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS sync_state (
  id INTEGER NOT NULL PRIMARY KEY CHECK (id = 0),
  last_changeset_version INTEGER NOT NULL DEFAULT 0,
  last_sync_timestamp INTEGER NOT NULL DEFAULT 0,
  last_extracted_db_version INTEGER NOT NULL DEFAULT 0
);
)sql";
}  // namespace sync_state

}  // namespace kestrove_core::storage::schema
