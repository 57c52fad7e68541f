// Schema text: contacts and the activity detail tables. All ten are CRRs, so none has a
// unique index besides its primary key (replicas cannot coordinate uniqueness).
#include "kestrove_core/storage/schema.hpp"

namespace kestrove_core::storage::schema {

namespace contact {
// Each NOT NULL column besides the key has a default because cr-sqlite requires it: changes merge
// column by column, and a row may come into being before all its values have arrived. A new NOT
// NULL column needs a default too. The email index allows duplicates, so a lookup can return
// several contacts. Its comparison, like that on last_name, is case-sensitive: 'Lee' and 'lee' are
// different keys. email_secondary is not indexed.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS contact (
  id TEXT NOT NULL PRIMARY KEY,
  user_id TEXT,
  first_name TEXT,
  last_name TEXT,
  middle_name TEXT,
  nickname TEXT,
  title TEXT,
  company TEXT,
  department TEXT,
  job_title TEXT,
  email TEXT,
  email_secondary TEXT,
  phone TEXT,
  phone_mobile TEXT,
  phone_work TEXT,
  phone_home TEXT,
  fax TEXT,
  address_street TEXT,
  address_city TEXT,
  address_state TEXT,
  address_zip TEXT,
  address_country TEXT,
  website TEXT,
  linked_in TEXT,
  twitter TEXT,
  facebook TEXT,
  instagram TEXT,
  birthday REAL,
  anniversary REAL,
  relationship TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  groups TEXT NOT NULL DEFAULT '[]',
  is_favorite INTEGER NOT NULL DEFAULT 0,
  is_archived INTEGER NOT NULL DEFAULT 0,
  last_contacted_at REAL,
  contact_frequency TEXT,
  next_follow_up REAL,
  source TEXT,
  referred_by TEXT,
  notes TEXT,
  avatar_url TEXT,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active'
);
CREATE INDEX IF NOT EXISTS idx_contact_status ON contact(status);
CREATE INDEX IF NOT EXISTS idx_contact_email ON contact(email);
CREATE INDEX IF NOT EXISTS idx_contact_last_name ON contact(last_name);
)sql";
}

namespace contact_channel {
// (channel_id, external_id) is a natural key kept by upserting, not by a unique index.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS contact_channel (
  id TEXT NOT NULL PRIMARY KEY,
  contact_id TEXT NOT NULL DEFAULT '',
  channel_id TEXT NOT NULL DEFAULT '',
  external_id TEXT NOT NULL DEFAULT '',
  external_etag TEXT,
  is_primary INTEGER NOT NULL DEFAULT 0,
  last_synced_at REAL,
  metadata TEXT NOT NULL DEFAULT '{}',
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active'
);
CREATE INDEX IF NOT EXISTS idx_cc_contact_id ON contact_channel(contact_id);
CREATE INDEX IF NOT EXISTS idx_cc_channel_id ON contact_channel(channel_id);
CREATE INDEX IF NOT EXISTS idx_cc_channel_external ON contact_channel(channel_id, external_id);
)sql";
}  // namespace contact_channel

namespace contact_note {
// contact_id has an empty default and no foreign key, since a note can reach a replica before its
// contact does and cr-sqlite does not support enforced foreign keys on such tables. Nothing
// cascades, so code that deletes a contact must deal with its notes itself. tags and attachments
// default to '[]', which lets readers parse them as JSON arrays without a special case.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS contact_note (
  id TEXT NOT NULL PRIMARY KEY,
  contact_id TEXT NOT NULL DEFAULT '',
  user_id TEXT NOT NULL DEFAULT '',
  title TEXT,
  content TEXT NOT NULL DEFAULT '',
  note_type TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  attachments TEXT NOT NULL DEFAULT '[]',
  is_pinned INTEGER NOT NULL DEFAULT 0,
  reminder_date REAL,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active'
);
CREATE INDEX IF NOT EXISTS idx_contact_note_contact_id ON contact_note(contact_id);
CREATE INDEX IF NOT EXISTS idx_contact_note_user_id ON contact_note(user_id);
)sql";
}

namespace activity_resource {
// The second index answers the reverse question, which activities refer to a given resource. It
// needs resource_type as well, because that column leads the key; resource_id alone cannot be
// searched with it. Rows that have only a url keep resource_id NULL and are not found by an
// equality test. The same resource may be attached twice to one activity, as no constraint
// prevents it.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS activity_resource (
  id TEXT NOT NULL PRIMARY KEY,
  activity_id TEXT NOT NULL DEFAULT '',
  resource_type TEXT NOT NULL DEFAULT 'link',
  resource_id TEXT,
  title TEXT NOT NULL DEFAULT '',
  url TEXT,
  metadata TEXT,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_activity_resource_activity_id ON activity_resource(activity_id);
CREATE INDEX IF NOT EXISTS idx_activity_resource_resource
  ON activity_resource(resource_type, resource_id);
)sql";
}

namespace activity_item {
// position is not unique within an activity. Two replicas that each append an item to a list
// ending at 2 both store position 3, and both rows survive the merge. Ordering by position alone
// leaves such a pair undefined, so add id as a tie-break to show the same order everywhere.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS activity_item (
  id TEXT NOT NULL PRIMARY KEY,
  activity_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  is_completed INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_activity_item_activity_id ON activity_item(activity_id);
CREATE INDEX IF NOT EXISTS idx_activity_item_position ON activity_item(activity_id, position);
)sql";
}

namespace activity_history {
// Each row records one field, so a change to three fields takes three rows. The last index finds
// the latest change of a field directly, and id settles equal times: the rows (20, 'b'), (20, 'a')
// and (10, 'c') are read as a, b, c. Queries must use the same directions, created_at DESC and id
// ASC, or SQLite has to sort the result.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS activity_history (
  id TEXT NOT NULL PRIMARY KEY,
  activity_id TEXT NOT NULL DEFAULT '',
  user_id TEXT NOT NULL DEFAULT '',
  field_name TEXT NOT NULL DEFAULT '',
  old_value TEXT,
  new_value TEXT,
  change_type TEXT NOT NULL DEFAULT 'update',
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_activity_history_activity_id ON activity_history(activity_id);
CREATE INDEX IF NOT EXISTS idx_activity_history_user_id ON activity_history(user_id);
CREATE INDEX IF NOT EXISTS idx_activity_history_created_at ON activity_history(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_activity_history_activity_field_created
  ON activity_history(activity_id, field_name, created_at DESC, id ASC);
)sql";
}

namespace activity_group {
// grouping_key may be NULL and is indexed without being unique, because two replicas can create a
// group for the same key before they exchange changes. Code that looks up a group by key must
// therefore accept several rows. No foreign key ties activity.group_id to this table, so deleting
// a group leaves that value in its activities.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS activity_group (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0,
  is_auto_grouped INTEGER NOT NULL DEFAULT 0,
  grouping_key TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_activity_group_sort_order ON activity_group(sort_order);
CREATE INDEX IF NOT EXISTS idx_activity_group_grouping_key ON activity_group(grouping_key);
)sql";
}

namespace focus_session {
// A row inserted with defaults is 'running', with ended_at and duration_seconds still NULL. The
// table does not limit running sessions to one, and after a merge two devices may each have
// contributed one. duration_seconds is not computed from the two times, so a change to ended_at
// must be accompanied by a new duration. activity_id may be NULL, which allows a session without
// an activity.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS focus_session (
  id TEXT NOT NULL PRIMARY KEY,
  activity_id TEXT,
  status TEXT NOT NULL DEFAULT 'running',
  started_at REAL NOT NULL DEFAULT 0,
  ended_at REAL,
  duration_seconds INTEGER,
  notes TEXT,
  metadata TEXT NOT NULL DEFAULT '{}',
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_focus_session_activity_id ON focus_session(activity_id);
CREATE INDEX IF NOT EXISTS idx_focus_session_status ON focus_session(status);
CREATE INDEX IF NOT EXISTS idx_focus_session_started_at ON focus_session(started_at DESC);
)sql";
}

namespace synced_pref {
// Here the natural key is the primary key, so the same preference set on two replicas merges into
// one row, where a random id would leave two. The default value is the JSON text 'null', not SQL
// NULL, so a reader gets something it can parse. Removing a preference by changing status keeps
// the row, so readers should filter on it.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS synced_pref (
  namespace TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT 'null',
  updated_at REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active',
  PRIMARY KEY (namespace, key)
);
CREATE INDEX IF NOT EXISTS idx_synced_pref_namespace_status ON synced_pref(namespace, status);
)sql";
}

namespace work_log {
// The link to a focus session is optional, and so are both times: an entry may hold just a
// duration. created_at is always present, which makes it the dependable column for listing entries
// by time. SUM(duration_seconds) skips NULL, so 600, NULL and 300 give 900, but a set with only
// NULL gives NULL and not 0. Adding a column to an existing table requires the cr-sqlite alter
// bracket, as for the other CRRs.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS work_log (
  id TEXT NOT NULL PRIMARY KEY,
  activity_id TEXT NOT NULL DEFAULT '',
  focus_session_id TEXT,
  description TEXT,
  duration_seconds INTEGER,
  started_at REAL,
  ended_at REAL,
  metadata TEXT NOT NULL DEFAULT '{}',
  created_at REAL NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_work_log_activity_id ON work_log(activity_id);
CREATE INDEX IF NOT EXISTS idx_work_log_focus_session_id ON work_log(focus_session_id);
CREATE INDEX IF NOT EXISTS idx_work_log_created_at ON work_log(created_at DESC);
)sql";
}

}  // namespace kestrove_core::storage::schema
