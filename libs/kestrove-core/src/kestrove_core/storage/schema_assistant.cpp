// Schema text: assistant and application state (models, prompts, suggestions, reviews,
// chats, saved views, the connect-suggestion engine and the triage log), including the
// connect-scan triggers on `message` that mark messages for rescanning.
#include "kestrove_core/storage/schema.hpp"

namespace kestrove_core::storage::schema {

namespace ai_model {
// Apart from description, min_chip_generation and is_recommended, each column must be given on
// insert, since it is NOT NULL without a default. size is TEXT and so sorts as text, with '10'
// before '9'; it is unsuitable for ordering by magnitude. chat_message.model_slug has no foreign
// key to this table, so removing a model leaves its slug in old chats.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS ai_model (
  slug TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  size TEXT NOT NULL,
  filename TEXT NOT NULL,
  download_url TEXT NOT NULL,
  sha256_checksum TEXT NOT NULL,
  min_memory_gb INTEGER NOT NULL,
  requires_neural_engine INTEGER NOT NULL,
  min_chip_generation TEXT,
  quality_score INTEGER NOT NULL,
  is_recommended INTEGER NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL
);
)sql";
}

namespace ai_prompt {
// The defaults apply only to columns left out of the insert: a row given just a slug gets 300
// tokens, temperature 0.3 and an empty template, while an explicit NULL for any of these is
// rejected. Changing a default here affects new databases only, because an existing table keeps
// the definition it was created with.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS ai_prompt (
  slug TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  description TEXT,
  system_template TEXT NOT NULL DEFAULT '',
  max_tokens INTEGER NOT NULL DEFAULT 300,
  temperature REAL NOT NULL DEFAULT 0.3,
  updated_at REAL NOT NULL DEFAULT 0
);
)sql";
}

namespace assist_suggestion {
// resolved_at is added afterwards.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS assist_suggestion (
  id TEXT NOT NULL PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT 'commitment',
  source_key TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  created_at REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'open'
);
CREATE INDEX IF NOT EXISTS idx_assist_suggestion_status ON assist_suggestion(status);
)sql";
// resolved_at must have been added before this runs. Within one status the entries are in order of
// resolution, with NULL first: NULL, 10, 20. A range such as resolved_at < 15 returns only the row
// with 10, because a comparison with NULL is never true.
const std::string_view IDX_STATUS_RESOLVED_AT = R"sql(
CREATE INDEX IF NOT EXISTS idx_assist_suggestion_status_resolved_at
  ON assist_suggestion(status, resolved_at);
)sql";
}  // namespace assist_suggestion

namespace review_snapshot {
// week_key is the primary key, so a week has one row and a second save must update it rather than
// insert. lede and lede_requested_at are nullable independently: a row can hold its reply_debt
// with neither, or a request time while there is still no lede. The two timestamps have no default
// and must be supplied.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS review_snapshot (
  week_key TEXT NOT NULL PRIMARY KEY,
  reply_debt INTEGER NOT NULL DEFAULT 0,
  lede TEXT,
  lede_requested_at REAL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_review_snapshot_updated ON review_snapshot(updated_at DESC);
)sql";
}

namespace chat {
// sequence is in the table here; older tables get it added and renumbered before the
// unique index on (session_id, sequence) replaces the old (session_id, created_at) one.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS chat_session (
  id TEXT NOT NULL PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  status TEXT NOT NULL DEFAULT 'active'
);
CREATE INDEX IF NOT EXISTS idx_chat_session_updated ON chat_session(updated_at DESC);

CREATE TABLE IF NOT EXISTS chat_message (
  id TEXT NOT NULL PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_session(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  created_at REAL NOT NULL,
  sequence INTEGER NOT NULL DEFAULT 0,
  model_slug TEXT,
  citations_json TEXT NOT NULL DEFAULT '[]',
  actions_json TEXT NOT NULL DEFAULT '[]'
);
)sql";
// Creating the new index does not remove one with another name, so without this the old index
// would remain and be maintained on each insert. IF EXISTS makes it harmless on a database that
// never had it, and dropping an index leaves the messages themselves unchanged.
const std::string_view DROP_IDX_SESSION_CREATED =
    "DROP INDEX IF EXISTS idx_chat_message_session_created;";
// sequence defaults to 0, so two messages of one session that both rely on the default collide;
// this is why older rows must be renumbered before the index is built. Numbers are unique per
// session only: after 0, 1 and 2 in one session the next is 3, while another session may start
// again at 0. Reading a session in order needs no separate sort.
const std::string_view IDX_SESSION_SEQUENCE = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_message_session_sequence
  ON chat_message(session_id, sequence);
)sql";
}  // namespace chat

namespace saved_view {
// sort_order is REAL, so a view can be moved between neighbours at 1.0 and 2.0 by giving it 1.5,
// without renumbering the others. Pinned views come first whatever their number: (pinned 1, order
// 5) precedes (pinned 0, order 1). Views that keep the default 0 tie, so a stable list needs a
// further sort column.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS saved_view (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  filter_json TEXT NOT NULL,
  search_text TEXT NOT NULL DEFAULT '',
  source_channel_ids_json TEXT NOT NULL DEFAULT '[]',
  obligation TEXT,
  sort_order REAL NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  icon TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_saved_view_order ON saved_view(pinned DESC, sort_order ASC);
)sql";
}

namespace connect_match {
// rule_fingerprint is added afterwards. A message is marked for scanning by an empty
// ruleset_fingerprint and scanned_at 0; a deleted message has no scan row. The four
// triggers are recreated on every open.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS connect_match (
  dedup_key TEXT NOT NULL PRIMARY KEY,
  source_slug TEXT NOT NULL,
  rule_index INTEGER NOT NULL,
  confidence REAL NOT NULL,
  occurred_at REAL NOT NULL,
  posted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_connect_match_unposted ON connect_match(posted, occurred_at)
  WHERE posted = 0;

CREATE TABLE IF NOT EXISTS connect_scan_state (
  message_id TEXT NOT NULL PRIMARY KEY,
  ruleset_fingerprint TEXT NOT NULL,
  scanned_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_connect_scan_ruleset
  ON connect_scan_state(ruleset_fingerprint, message_id);

DROP TRIGGER IF EXISTS trg_message_connect_scan_ai;
CREATE TRIGGER trg_message_connect_scan_ai AFTER INSERT ON message
WHEN NEW.status IS NOT 'deleted'
BEGIN
  INSERT INTO connect_scan_state (message_id, ruleset_fingerprint, scanned_at)
    VALUES (NEW.id, '', 0)
    ON CONFLICT(message_id) DO UPDATE SET ruleset_fingerprint = '', scanned_at = 0;
END;

DROP TRIGGER IF EXISTS trg_message_connect_scan_content_au;
CREATE TRIGGER trg_message_connect_scan_content_au
AFTER UPDATE OF title, preview, data, metadata, attachments, type, sender ON message
WHEN NEW.status IS NOT 'deleted'
  AND (OLD.title IS NOT NEW.title
    OR OLD.preview IS NOT NEW.preview
    OR OLD.data IS NOT NEW.data
    OR OLD.metadata IS NOT NEW.metadata
    OR OLD.attachments IS NOT NEW.attachments
    OR OLD.type IS NOT NEW.type
    OR OLD.sender IS NOT NEW.sender)
BEGIN
  INSERT INTO connect_scan_state (message_id, ruleset_fingerprint, scanned_at)
    VALUES (NEW.id, '', 0)
    ON CONFLICT(message_id) DO UPDATE SET ruleset_fingerprint = '', scanned_at = 0;
END;

DROP TRIGGER IF EXISTS trg_message_connect_scan_status_au;
CREATE TRIGGER trg_message_connect_scan_status_au AFTER UPDATE OF status ON message
WHEN OLD.status IS NOT NEW.status
BEGIN
  DELETE FROM connect_scan_state WHERE NEW.status IS 'deleted' AND message_id = NEW.id;
  INSERT INTO connect_scan_state (message_id, ruleset_fingerprint, scanned_at)
    SELECT NEW.id, '', 0
    WHERE OLD.status IS 'deleted' AND NEW.status IS NOT 'deleted'
    ON CONFLICT(message_id) DO UPDATE SET ruleset_fingerprint = '', scanned_at = 0;
END;

DROP TRIGGER IF EXISTS trg_message_connect_scan_ad;
CREATE TRIGGER trg_message_connect_scan_ad AFTER DELETE ON message
BEGIN
  DELETE FROM connect_scan_state WHERE message_id = OLD.id;
END;
)sql";
// An index of this name may remain from an older database; on a new one the statement does
// nothing. It does not depend on the rule_fingerprint column, so unlike the next statement it can
// run before that column is added.
const std::string_view DROP_IDX_RULE = "DROP INDEX IF EXISTS idx_connect_match_rule;";
// rule_fingerprint has to be added to connect_match first. The index serves a search by
// source_slug alone or by both columns, but not by fingerprint alone. It is not unique, since one
// rule can match many messages; dedup_key is what stops the same match from being stored twice.
const std::string_view IDX_RULE_FINGERPRINT = R"sql(
CREATE INDEX IF NOT EXISTS idx_connect_match_rule_fingerprint
  ON connect_match(source_slug, rule_fingerprint);
)sql";
}  // namespace connect_match

namespace connect_suggestion {
// There is one row per source, so a recalculated score has to be written as an update of the
// existing row. INSERT OR REPLACE would delete that row first and put status back to 'open' and
// snooze_until to NULL unless both were passed again. The index covers rows of each status, not
// just open ones, and lists the highest score first within a status.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS connect_suggestion (
  source_slug TEXT NOT NULL PRIMARY KEY,
  source_name TEXT NOT NULL,
  score REAL NOT NULL,
  match_count INTEGER NOT NULL,
  last_seen_at REAL NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  snooze_until REAL,
  cached_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_connect_suggestion_open ON connect_suggestion(status, score DESC);
)sql";
}

namespace connect_runtime_state {
// An unset key is simply an absent row, since value cannot be NULL, so readers must handle no
// result. REAL turns an integer such as 5 into 5.0 and represents whole numbers exactly only up to
// 2^53. Text settings do not belong here.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS connect_runtime_state (
  key TEXT NOT NULL PRIMARY KEY,
  value REAL NOT NULL
);
)sql";
}

namespace triage_event {
// Sender, domain, channel and conversation are stored in the event itself, with no foreign key to
// message, so the log stays readable after the message is deleted. channel_id is NOT NULL here but
// nullable on message, so the writer must supply a value for a message without a channel. Each
// index puts the columns tested for equality before occurred_at, so a time range can be read in
// one run. The second also carries channel and conversation, enough to count distinct
// conversations without reading the table.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS triage_event (
  id TEXT NOT NULL PRIMARY KEY,
  verb TEXT NOT NULL,
  message_id TEXT NOT NULL,
  conversation_key TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  sender_email TEXT NOT NULL,
  sender_domain TEXT NOT NULL,
  was_unread INTEGER NOT NULL DEFAULT 0,
  origin TEXT NOT NULL,
  snooze_until REAL,
  occurred_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_triage_event_sender_verb_time
  ON triage_event(sender_email, verb, occurred_at);
CREATE INDEX IF NOT EXISTS idx_triage_event_verb_time_conversation
  ON triage_event(verb, occurred_at, channel_id, conversation_key);
CREATE INDEX IF NOT EXISTS idx_triage_event_origin_time ON triage_event(origin, occurred_at);
)sql";
}

}  // namespace kestrove_core::storage::schema
