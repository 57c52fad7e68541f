// Schema text: activities and messages, their threads, labels and groups, and the two
// derived link tables (message labels, contact cross links) that triggers keep in step
// with `message` and `activity` through the contact-email SQL functions.
#include "kestrove_core/storage/schema.hpp"

namespace kestrove_core::storage::schema {

namespace activity {
// A CRR. priority is added afterwards with the cr-sqlite alter bracket.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS activity (
  id TEXT NOT NULL PRIMARY KEY,
  channel_id TEXT,
  key TEXT,
  type TEXT NOT NULL DEFAULT 'task',
  title TEXT NOT NULL DEFAULT '',
  start_time REAL NOT NULL DEFAULT 0,
  end_time REAL NOT NULL DEFAULT 0,
  mode TEXT NOT NULL DEFAULT 'focus',
  status TEXT NOT NULL DEFAULT 'pending',
  color TEXT NOT NULL DEFAULT '#007AFF',
  message_group_id TEXT,
  description TEXT,
  updated_at REAL NOT NULL DEFAULT 0,
  created_at REAL NOT NULL DEFAULT 0,
  is_all_day INTEGER NOT NULL DEFAULT 0,
  timezone TEXT,
  location TEXT,
  recurrence_rule TEXT,
  recurring_event_id TEXT,
  original_start_time REAL,
  sequence_number INTEGER NOT NULL DEFAULT 0,
  organizer TEXT,
  attendees TEXT,
  visibility TEXT,
  busy_status TEXT,
  reminders TEXT,
  conference_url TEXT,
  html_link TEXT,
  recurrence_status TEXT,
  source_type TEXT,
  group_id TEXT,
  group_sort_order INTEGER NOT NULL DEFAULT 0,
  snoozed_until REAL,
  universal_reference TEXT,
  duration INTEGER
);
CREATE INDEX IF NOT EXISTS idx_activity_channel_id ON activity(channel_id);
CREATE INDEX IF NOT EXISTS idx_activity_status ON activity(status);
CREATE INDEX IF NOT EXISTS idx_activity_start_time ON activity(start_time);
CREATE INDEX IF NOT EXISTS idx_activity_group_id ON activity(group_id);
CREATE INDEX IF NOT EXISTS idx_activity_status_start_time ON activity(status, start_time);
)sql";
// The index stays apart from CREATE because CREATE TABLE IF NOT EXISTS leaves an existing table as
// it is: on a table without snoozed_until this statement fails, so the column must be there first.
// Rows with NULL have no entry. A comparison such as snoozed_until <= ? can never hold for NULL,
// so SQLite may use the index for it, but a query that only sorts by snoozed_until cannot, since
// it must also return the NULL rows.
const std::string_view IDX_SNOOZED_UNTIL = R"sql(
CREATE INDEX IF NOT EXISTS idx_activity_snoozed_until ON activity(snoozed_until)
  WHERE snoozed_until IS NOT NULL;
)sql";
// The index is not unique, so several activities may carry the same reference, and a lookup must
// be ready for more than one row. With the values NULL, 'r1' and 'r1' it holds two entries, both
// under 'r1'. An equality test on the column rules out NULL and can therefore use it; a search for
// rows without a reference has to go another way.
const std::string_view IDX_UNIVERSAL_REFERENCE = R"sql(
CREATE INDEX IF NOT EXISTS idx_activity_universal_reference ON activity(universal_reference)
  WHERE universal_reference IS NOT NULL;
)sql";
// created_at defaults to 0, so a row inserted without a creation time gets no entry here: of the
// values 0, 50 and 120 only the last two are indexed. SQLite matches the condition of a partial
// index by its form and does not reason about numbers, so a query should repeat the term
// created_at > 0. A filter of created_at > 100 alone is not recognised as implying it.
const std::string_view IDX_CREATED_AT = R"sql(
CREATE INDEX IF NOT EXISTS idx_activity_created_at ON activity(created_at)
  WHERE created_at > 0;
)sql";
}  // namespace activity

namespace message {
// list_unsubscribe and list_unsubscribe_post are added afterwards.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS message (
  id TEXT NOT NULL PRIMARY KEY,
  channel_id TEXT,
  key TEXT,
  title TEXT NOT NULL DEFAULT '',
  preview TEXT NOT NULL DEFAULT '',
  data TEXT,
  metadata TEXT NOT NULL DEFAULT '{}',
  attachments TEXT,
  type TEXT NOT NULL DEFAULT 'notification',
  priority TEXT NOT NULL DEFAULT 'normal',
  timestamp REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0,
  is_read INTEGER NOT NULL DEFAULT 0,
  is_favorited INTEGER NOT NULL DEFAULT 0,
  source_id TEXT NOT NULL DEFAULT '',
  thread_id TEXT,
  sender TEXT,
  snoozed_until REAL,
  universal_reference TEXT,
  provider_fingerprint TEXT
);
CREATE INDEX IF NOT EXISTS idx_message_timestamp ON message(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_message_status ON message(status);
CREATE INDEX IF NOT EXISTS idx_message_thread_id ON message(thread_id);
CREATE INDEX IF NOT EXISTS idx_message_key ON message(key) WHERE key IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_message_status_timestamp ON message(status, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_message_channel_status_timestamp
  ON message(channel_id, status, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_message_unread_timestamp ON message(timestamp DESC)
  WHERE is_read = 0;
CREATE INDEX IF NOT EXISTS idx_message_sender_stats
  ON message(timestamp, sender, thread_id, is_read, status) WHERE status <> 'deleted';
)sql";
// Orders a channel's conversations by their latest message: the thread is thread_id, else
// the part of key after its first colon, else the message itself. It covers snoozed_until,
// so it can only be built once an older table has been given that column.
const std::string_view IDX_EFFECTIVE_THREAD_LATEST = R"sql(
CREATE INDEX IF NOT EXISTS idx_message_effective_thread_latest ON message(
  COALESCE(channel_id, ''),
  COALESCE(NULLIF(thread_id, ''),
           CASE WHEN INSTR(key, ':') > 0 THEN NULLIF(SUBSTR(key, INSTR(key, ':') + 1), '') END,
           id),
  timestamp DESC,
  id DESC,
  status,
  snoozed_until
);
)sql";
// The conversation index also holds snoozed_until, but behind the channel, thread and timestamp,
// so it cannot be searched by snooze time; this one can. Setting the column on a message adds an
// entry and setting it back to NULL removes it, so the index grows with the number of snoozed
// messages and not with the whole table. As with the conversation index, the column must exist
// before this runs.
const std::string_view IDX_SNOOZED_UNTIL = R"sql(
CREATE INDEX IF NOT EXISTS idx_message_snoozed_until ON message(snoozed_until)
  WHERE snoozed_until IS NOT NULL;
)sql";
// Messages without a reference cost nothing here, as NULL values are left out. Uniqueness is not
// enforced: two messages may share one reference, and an activity may hold the same value under
// its own separate index. Code that resolves a reference must therefore choose the table and cope
// with several rows. The statement needs the column in place, so it follows any step that adds it
// to an older table.
const std::string_view IDX_UNIVERSAL_REFERENCE = R"sql(
CREATE INDEX IF NOT EXISTS idx_message_universal_reference ON message(universal_reference)
  WHERE universal_reference IS NOT NULL;
)sql";
// The condition tests list_unsubscribe, which CREATE does not define, so even on a new database
// this must run after that column has been added. The condition column is not part of the key:
// entries are ordered by sender and then by timestamp. For the rows (a, 10), (a, 30) and (b, 20)
// the two entries of a lie side by side, and the latest one is found at the end of that run
// without sorting. Queries must also ask for list_unsubscribe IS NOT NULL or a comparison that
// implies it.
const std::string_view IDX_UNSUBSCRIBE = R"sql(
CREATE INDEX IF NOT EXISTS idx_message_unsubscribe ON message(sender, timestamp)
  WHERE list_unsubscribe IS NOT NULL;
)sql";
}  // namespace message

namespace thread {
// obligation_status and priority are added afterwards.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS thread (
  id TEXT NOT NULL PRIMARY KEY,
  channel_id TEXT,
  source_id TEXT NOT NULL DEFAULT '',
  external_id TEXT,
  key TEXT UNIQUE,
  subject TEXT NOT NULL DEFAULT '',
  preview TEXT,
  participants TEXT,
  message_count INTEGER NOT NULL DEFAULT 1,
  is_all_read INTEGER NOT NULL DEFAULT 0,
  has_favorited INTEGER NOT NULL DEFAULT 0,
  latest_message_at REAL NOT NULL DEFAULT 0,
  first_message_at REAL NOT NULL DEFAULT 0,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active'
);
CREATE INDEX IF NOT EXISTS idx_thread_channel_id ON thread(channel_id);
CREATE INDEX IF NOT EXISTS idx_thread_channel_external ON thread(channel_id, external_id);
CREATE INDEX IF NOT EXISTS idx_thread_latest_message_at ON thread(latest_message_at DESC);
)sql";
// IF NOT EXISTS looks only at the index name. Editing the column list here would change new
// databases but leave an existing idx_thread_status as it was built, so a changed definition needs
// a new name or a DROP INDEX first. The same holds for the other indexes in these schema texts.
// Kept out of CREATE, the statement can run after an older thread table has been given the status
// column.
const std::string_view IDX_STATUS =
    "CREATE INDEX IF NOT EXISTS idx_thread_status ON thread(status);";
// obligation_status is not among the columns in CREATE, so this fails on a new database as well as
// an old one until the column has been added. Moving it into the CREATE text would make that
// script stop with an error on its first run. The index has no condition, so threads whose value
// is NULL are indexed too, and a search for IS NULL can use it.
const std::string_view IDX_OBLIGATION =
    "CREATE INDEX IF NOT EXISTS idx_thread_obligation ON thread(obligation_status);";
// This also depends on a column that is added after CREATE, here thread.priority, and so has to
// follow that step; its order relative to the obligation index does not matter. The priority
// column that the message table defines from the start is a separate one, and neither table's
// value is derived from the other in this schema.
const std::string_view IDX_PRIORITY =
    "CREATE INDEX IF NOT EXISTS idx_thread_priority ON thread(priority);";
// The index on (channel_id, external_id) does not help a search by source_id, so that column has
// its own. source_id is NOT NULL and defaults to an empty text, which means that threads saved
// without a source all gather under one key. Looking up a real source reads only its own entries,
// while looking up the empty value may read a large part of the table.
const std::string_view IDX_SOURCE_ID =
    "CREATE INDEX IF NOT EXISTS idx_thread_source_id ON thread(source_id);";
}  // namespace thread

namespace label {
// message_label refers to a label by channel_id and external_id, not by id, so a join needs both
// columns: two channels may each have a label 'L1'. There is no foreign key, so message_label rows
// can exist before, or without, their label row. No unique index covers the pair, so a writer must
// look for an existing row before inserting. channel_id may be NULL in both tables, and such rows
// match with IS but not with =. The four counters are plain stored values that the message_label
// triggers do not touch; NULL means no count was stored, which differs from 0.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS label (
  id TEXT NOT NULL PRIMARY KEY,
  channel_id TEXT,
  external_id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  label_type TEXT NOT NULL DEFAULT 'user',
  color TEXT,
  messages_total INTEGER,
  messages_unread INTEGER,
  threads_total INTEGER,
  threads_unread INTEGER,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_label_channel_id ON label(channel_id);
)sql";
}

namespace message_label {
// One row per element of metadata.label_ids, as text; metadata that is not JSON has no
// labels. The update trigger is recreated so that an older definition never survives.
// A NULL element fails NOT NULL and is skipped by OR IGNORE.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS message_label (
  message_id TEXT NOT NULL,
  label_external_id TEXT NOT NULL,
  channel_id TEXT,
  PRIMARY KEY (message_id, label_external_id)
);
CREATE INDEX IF NOT EXISTS idx_message_label_channel_label
  ON message_label(channel_id, label_external_id);

CREATE TRIGGER IF NOT EXISTS trg_message_label_insert AFTER INSERT ON message
BEGIN
  DELETE FROM message_label WHERE message_id = NEW.id;
  INSERT OR IGNORE INTO message_label (message_id, label_external_id, channel_id)
    SELECT NEW.id, CAST(labels.value AS TEXT), NEW.channel_id
    FROM json_each(CASE WHEN json_valid(NEW.metadata) THEN NEW.metadata ELSE '{}' END,
                   '$.label_ids') AS labels;
END;

DROP TRIGGER IF EXISTS trg_message_label_update;
CREATE TRIGGER trg_message_label_update AFTER UPDATE OF metadata, channel_id ON message
WHEN json_extract(CASE WHEN json_valid(OLD.metadata) THEN OLD.metadata ELSE '{}' END,
                  '$.label_ids')
     IS NOT json_extract(CASE WHEN json_valid(NEW.metadata) THEN NEW.metadata ELSE '{}' END,
                         '$.label_ids')
  OR OLD.channel_id IS NOT NEW.channel_id
BEGIN
  DELETE FROM message_label WHERE message_id = NEW.id;
  INSERT OR IGNORE INTO message_label (message_id, label_external_id, channel_id)
    SELECT NEW.id, CAST(labels.value AS TEXT), NEW.channel_id
    FROM json_each(CASE WHEN json_valid(NEW.metadata) THEN NEW.metadata ELSE '{}' END,
                   '$.label_ids') AS labels;
END;

CREATE TRIGGER IF NOT EXISTS trg_message_label_delete AFTER DELETE ON message
BEGIN
  DELETE FROM message_label WHERE message_id = OLD.id;
END;
)sql";
}  // namespace message_label

namespace message_group {
// source_id is in the table here; older tables get it added.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS message_group (
  id TEXT NOT NULL PRIMARY KEY,
  source_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  created_at REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  updated_at REAL NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS message_group_message (
  message_group_id TEXT NOT NULL REFERENCES message_group(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL REFERENCES message(id) ON DELETE CASCADE,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message_group_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_mgm_group_id ON message_group_message(message_group_id);
)sql";
// Group rows start as 'active' unless the insert says otherwise, and this index finds groups by
// that status. It covers message_group only: the member rows in message_group_message have no
// status, so a query for the messages of active groups starts here and then follows
// message_group_id through the index on that table. Changing a status leaves the member rows
// alone; only deleting the group cascades to them, and only while SQLite's foreign_keys setting is
// on.
const std::string_view IDX_STATUS =
    "CREATE INDEX IF NOT EXISTS idx_message_group_status ON message_group(status);";
// On an older table CREATE changes nothing, so source_id is missing until it has been added. Were
// this index part of the CREATE text, the script would fail there before the column could be
// supplied; as a statement of its own it can run after that step. Groups that receive the column
// by default all share the empty value, so the index must not be made unique.
const std::string_view IDX_SOURCE_ID =
    "CREATE INDEX IF NOT EXISTS idx_message_group_source_id ON message_group(source_id);";
}  // namespace message_group

namespace contact_cross_link {
// A message's participants are the canonical sender and to/cc addresses that
// kestrove_message_contact_emails returns as a JSON array. An activity's are its organizer
// and its attendees (the email member of an object, else the element itself), each through
// kestrove_contact_email, NULL results skipped. Only the message update trigger is
// recreated on every open.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS contact_cross_link (
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  canonical_email TEXT NOT NULL,
  channel_id TEXT,
  occurred_at REAL NOT NULL,
  PRIMARY KEY (entity_type, entity_id, canonical_email)
);
CREATE INDEX IF NOT EXISTS idx_contact_cross_link_message_email_time
  ON contact_cross_link(canonical_email, occurred_at DESC, entity_id)
  WHERE entity_type = 'message';
CREATE INDEX IF NOT EXISTS idx_contact_cross_link_activity_email_time
  ON contact_cross_link(canonical_email, occurred_at DESC, entity_id)
  WHERE entity_type = 'activity';

CREATE TRIGGER IF NOT EXISTS message_contact_cross_link_insert AFTER INSERT ON message
BEGIN
  INSERT OR IGNORE INTO contact_cross_link
    (entity_type, entity_id, canonical_email, channel_id, occurred_at)
    SELECT 'message', NEW.id, participants.value, NEW.channel_id, NEW.timestamp
    FROM json_each(kestrove_message_contact_emails(NEW.sender, NEW.metadata)) AS participants;
END;

DROP TRIGGER IF EXISTS message_contact_cross_link_update;
CREATE TRIGGER message_contact_cross_link_update
AFTER UPDATE OF sender, metadata, channel_id, timestamp ON message
WHEN kestrove_message_contact_emails(OLD.sender, OLD.metadata)
       IS NOT kestrove_message_contact_emails(NEW.sender, NEW.metadata)
  OR OLD.channel_id IS NOT NEW.channel_id
  OR OLD.timestamp IS NOT NEW.timestamp
BEGIN
  DELETE FROM contact_cross_link WHERE entity_type = 'message' AND entity_id = OLD.id;
  INSERT OR IGNORE INTO contact_cross_link
    (entity_type, entity_id, canonical_email, channel_id, occurred_at)
    SELECT 'message', NEW.id, participants.value, NEW.channel_id, NEW.timestamp
    FROM json_each(kestrove_message_contact_emails(NEW.sender, NEW.metadata)) AS participants;
END;

CREATE TRIGGER IF NOT EXISTS message_contact_cross_link_delete AFTER DELETE ON message
BEGIN
  DELETE FROM contact_cross_link WHERE entity_type = 'message' AND entity_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS activity_contact_cross_link_insert AFTER INSERT ON activity
BEGIN
  INSERT OR IGNORE INTO contact_cross_link
    (entity_type, entity_id, canonical_email, channel_id, occurred_at)
    SELECT 'activity', NEW.id, candidates.email, NEW.channel_id, NEW.start_time
    FROM (
      SELECT kestrove_contact_email(NEW.organizer) AS email
      UNION ALL
      SELECT kestrove_contact_email(
               CASE WHEN attendee.type = 'object' THEN json_extract(attendee.value, '$.email')
                    ELSE attendee.value END)
      FROM json_each(CASE WHEN json_valid(NEW.attendees) THEN NEW.attendees ELSE '[]' END)
        AS attendee
    ) AS candidates
    WHERE candidates.email IS NOT NULL;
END;

CREATE TRIGGER IF NOT EXISTS activity_contact_cross_link_update
AFTER UPDATE OF organizer, attendees, channel_id, start_time ON activity
WHEN OLD.organizer IS NOT NEW.organizer
  OR OLD.attendees IS NOT NEW.attendees
  OR OLD.channel_id IS NOT NEW.channel_id
  OR OLD.start_time IS NOT NEW.start_time
BEGIN
  DELETE FROM contact_cross_link WHERE entity_type = 'activity' AND entity_id = OLD.id;
  INSERT OR IGNORE INTO contact_cross_link
    (entity_type, entity_id, canonical_email, channel_id, occurred_at)
    SELECT 'activity', NEW.id, candidates.email, NEW.channel_id, NEW.start_time
    FROM (
      SELECT kestrove_contact_email(NEW.organizer) AS email
      UNION ALL
      SELECT kestrove_contact_email(
               CASE WHEN attendee.type = 'object' THEN json_extract(attendee.value, '$.email')
                    ELSE attendee.value END)
      FROM json_each(CASE WHEN json_valid(NEW.attendees) THEN NEW.attendees ELSE '[]' END)
        AS attendee
    ) AS candidates
    WHERE candidates.email IS NOT NULL;
END;

CREATE TRIGGER IF NOT EXISTS activity_contact_cross_link_delete AFTER DELETE ON activity
BEGIN
  DELETE FROM contact_cross_link WHERE entity_type = 'activity' AND entity_id = OLD.id;
END;
)sql";
}  // namespace contact_cross_link

}  // namespace kestrove_core::storage::schema
