// Schema text: automation (legacy sender rules, rules, runs, engine state, the sweep
// journal) and the tool-interface client registry with its audit log.
#include "kestrove_core/storage/schema.hpp"

namespace kestrove_core::storage::schema {

namespace sender_rule {
// Superseded by automation_rule; its rows are converted once and kept.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS sender_rule (
  id TEXT NOT NULL PRIMARY KEY,
  sender_email TEXT NOT NULL UNIQUE,
  action TEXT NOT NULL DEFAULT 'archive',
  created_at REAL NOT NULL DEFAULT 0,
  unsubscribed_at REAL
);
)sql";
}  // namespace sender_rule

namespace automation {
// The fingerprint (SHA-256 of the canonical conditions, action and parameters) keeps the
// same rule from being stored twice however its JSON was written.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS automation_rule (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  entity_type TEXT NOT NULL DEFAULT 'message',
  conditions TEXT NOT NULL DEFAULT '{}',
  action TEXT NOT NULL DEFAULT 'archive',
  action_params TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT 'manual',
  fingerprint TEXT NOT NULL UNIQUE,
  hit_count INTEGER NOT NULL DEFAULT 0,
  last_run_at REAL,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS automation_run (
  id TEXT NOT NULL PRIMARY KEY,
  rule_id TEXT,
  kind TEXT NOT NULL DEFAULT 'rule',
  action TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  affected_count INTEGER NOT NULL DEFAULT 0,
  affected_ids TEXT NOT NULL DEFAULT '[]',
  ran_at REAL NOT NULL DEFAULT 0,
  reversed_at REAL
);
CREATE INDEX IF NOT EXISTS idx_automation_run_ran_at ON automation_run(ran_at);
CREATE INDEX IF NOT EXISTS idx_automation_run_kind_ran_at ON automation_run(kind, ran_at);

CREATE TABLE IF NOT EXISTS automation_state (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
)sql";
}  // namespace automation

namespace sweep_journal {
// prior_states and threads_refreshed are added afterwards.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS sweep_journal (
  id TEXT NOT NULL PRIMARY KEY,
  op TEXT NOT NULL,
  scope_json TEXT NOT NULL,
  message_ids TEXT NOT NULL,
  action_ids TEXT NOT NULL,
  count INTEGER NOT NULL,
  created_at REAL NOT NULL,
  undone INTEGER NOT NULL DEFAULT 0
);
)sql";
}  // namespace sweep_journal

namespace mcp_client {
// Each client is approved by the user; only a hash of its token is kept.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS mcp_client (
  id TEXT NOT NULL PRIMARY KEY,
  display_name TEXT NOT NULL,
  identity TEXT,
  identity_confidence TEXT NOT NULL DEFAULT 'unknown',
  identity_detail TEXT NOT NULL DEFAULT '',
  transport TEXT NOT NULL DEFAULT 'socket',
  status TEXT NOT NULL DEFAULT 'pending',
  token_hash TEXT,
  scopes TEXT NOT NULL DEFAULT '[]',
  created_at REAL NOT NULL DEFAULT 0,
  last_used_at REAL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_mcp_client_token_hash ON mcp_client(token_hash)
  WHERE token_hash IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_mcp_client_identity ON mcp_client(identity)
  WHERE identity IS NOT NULL;
)sql";
}  // namespace mcp_client

namespace mcp_audit {
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS mcp_audit (
  id TEXT NOT NULL PRIMARY KEY,
  created_at REAL NOT NULL DEFAULT 0,
  tool_name TEXT NOT NULL,
  client_name TEXT NOT NULL,
  success INTEGER NOT NULL DEFAULT 1,
  error_code TEXT,
  arg_summary TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_mcp_audit_created_at ON mcp_audit(created_at DESC);
)sql";
}

}  // namespace kestrove_core::storage::schema
