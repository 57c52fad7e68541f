// Schema text: the migration framework's key tables, and the provider and account tables
// (provider catalogue, connections, channels, destroyed and disconnecting connections).
#include "kestrove_core/storage/schema.hpp"

namespace kestrove_core::storage::schema {

namespace data_migration {
// The primary key allows one row per key, so recording the same key twice is a conflict unless the
// insert handles it. NOT NULL is spelled out because SQLite otherwise accepts NULL in a TEXT
// primary key of an ordinary rowid table.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS _data_migration (
  key TEXT NOT NULL PRIMARY KEY,
  applied_at REAL NOT NULL DEFAULT 0
);
)sql";
}

namespace data_backfill {
// cursor and phase are part of the shared schema; this code only writes the key.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS _data_backfill (
  key TEXT NOT NULL PRIMARY KEY,
  cursor TEXT NOT NULL DEFAULT '',
  phase INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
)sql";
}  // namespace data_backfill

namespace source {
// oauth_config and error_patterns are added afterwards.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS source (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  slug TEXT NOT NULL DEFAULT '',
  description TEXT,
  logo_format TEXT,
  logo_content TEXT,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_source_slug ON source(slug);
)sql";
}  // namespace source

namespace capability {
// Slugs are unique, and the default '' counts as a value, so only one row can leave its slug out.
// The text holds two statements and has to be run by a call that executes them all, not just the
// first.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS capability (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  slug TEXT NOT NULL DEFAULT '',
  description TEXT,
  created_at REAL NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_capability_slug ON capability(slug);
)sql";
}

namespace category {
// Same rule as for capability: two categories cannot share a slug, not even the empty default.
// Deleting a row here also removes its source_category links when foreign key enforcement is on.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS category (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  slug TEXT NOT NULL DEFAULT '',
  description TEXT,
  created_at REAL NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_category_slug ON category(slug);
)sql";
}

namespace source_capability {
// Links sources to capabilities, once per pair: (s1, c1) and (s1, c2) can coexist, but a second
// (s1, c1) is rejected even under a new id. The unique index leads with source_id, so lookups and
// cascades by capability need the index on capability_id.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS source_capability (
  id TEXT NOT NULL PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES source(id) ON DELETE CASCADE,
  capability_id TEXT NOT NULL REFERENCES capability(id) ON DELETE CASCADE,
  sync_method TEXT,
  refresh_interval_seconds INTEGER,
  configuration TEXT,
  created_at REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_source_capability_source_id ON source_capability(source_id);
CREATE INDEX IF NOT EXISTS idx_source_capability_capability_id
  ON source_capability(capability_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_source_capability_unique
  ON source_capability(source_id, capability_id);
)sql";
}

namespace source_category {
// The pair is unique whatever the id, as in source_capability. Both parents cascade, so a link
// cannot outlive its source or category while foreign keys are enforced.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS source_category (
  id TEXT NOT NULL PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES source(id) ON DELETE CASCADE,
  category_id TEXT NOT NULL REFERENCES category(id) ON DELETE CASCADE,
  created_at REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_source_category_source_id ON source_category(source_id);
CREATE INDEX IF NOT EXISTS idx_source_category_category_id ON source_category(category_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_source_category_unique
  ON source_category(source_id, category_id);
)sql";
}

namespace connection {
// source_id has no foreign key, so deleting a source leaves its connections in place. Channels and
// refresh policies do cascade from this table; with enforcement on, INSERT OR REPLACE over an
// existing id deletes the old row first and takes them with it. Use an upsert or UPDATE to keep
// them.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS connection (
  id TEXT NOT NULL PRIMARY KEY,
  user_id TEXT NOT NULL DEFAULT '',
  source_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  status TEXT,
  last_sync_at REAL,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0,
  source_data TEXT NOT NULL DEFAULT '{}',
  tokens TEXT
);
CREATE INDEX IF NOT EXISTS idx_connection_user_id ON connection(user_id);
CREATE INDEX IF NOT EXISTS idx_connection_source_id ON connection(source_id);
CREATE INDEX IF NOT EXISTS idx_connection_status ON connection(status);
)sql";
}

namespace connection_refresh_policy {
// via_proxy = 1: token refresh must go through the platform's server proxy.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS connection_refresh_policy (
  connection_id TEXT NOT NULL PRIMARY KEY REFERENCES connection(id) ON DELETE CASCADE,
  via_proxy INTEGER NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0
);
)sql";
}  // namespace connection_refresh_policy

namespace channel {
// source_id and status are in the table here; older tables get them added.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS channel (
  id TEXT NOT NULL PRIMARY KEY,
  connection_id TEXT NOT NULL DEFAULT '' REFERENCES connection(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL DEFAULT '',
  capability TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  external_id TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  metadata TEXT,
  state TEXT,
  last_sync_at REAL,
  next_sync_at REAL,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active'
);
CREATE INDEX IF NOT EXISTS idx_channel_connection_id ON channel(connection_id);
CREATE INDEX IF NOT EXISTS idx_channel_capability ON channel(capability);
)sql";
// Kept out of CREATE because CREATE TABLE IF NOT EXISTS leaves an older table as it is; indexing
// status before that column has been added would fail with an unknown column.
const std::string_view IDX_STATUS =
    "CREATE INDEX IF NOT EXISTS idx_channel_status ON channel(status);";
// Has the same ordering need as IDX_STATUS: run it once source_id is present, whether from CREATE
// or added to an older table.
const std::string_view IDX_SOURCE_ID =
    "CREATE INDEX IF NOT EXISTS idx_channel_source_id ON channel(source_id);";
}  // namespace channel

namespace provider_lifecycle {
// These tables have no foreign keys, so their rows survive the deletion of the connection or
// channel they name. A destroyed channel keeps its connection_id, which lets it be found by
// connection after the channel row is gone. Each connection holds one intent, so moving from
// 'disconnect_pending' to 'disconnected' means updating or replacing that row. The time columns
// have no default and must be supplied.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS provider_destroyed_connection (
  connection_id TEXT NOT NULL PRIMARY KEY,
  destroyed_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS provider_destroyed_channel (
  channel_id TEXT NOT NULL PRIMARY KEY,
  connection_id TEXT NOT NULL,
  destroyed_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_provider_destroyed_channel_connection
  ON provider_destroyed_channel(connection_id);
CREATE TABLE IF NOT EXISTS provider_connection_lifecycle_intent (
  connection_id TEXT NOT NULL PRIMARY KEY,
  intent TEXT NOT NULL CHECK(intent IN ('disconnect_pending', 'disconnected')),
  created_at REAL NOT NULL
);
)sql";
}

}  // namespace kestrove_core::storage::schema
