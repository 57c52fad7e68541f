// Schema text: the search and indexing machinery (full-text tables and their lookups,
// embeddings, maintenance counters, the indexing work queue) and the triggers that keep
// it in step with `message`, `activity` and `contact`.
//
// A search refresh of an entity drops its full-text row (found through the lookup table)
// and its lookup row, then, only while the entity is visible, inserts both anew.
// "Now" is computed in SQL as (julianday('now') - 2440587.5) * 86400.0; a message is
// "old" (queued 'deferred' rather than 'pending') when its timestamp is positive and more
// than 730 days (63072000 s) in the past.
#include "kestrove_core/storage/schema.hpp"

namespace kestrove_core::storage::schema {

namespace search {
// message_body_index stores only tokens and positions (contentless, with delete support);
// it is filled by the application's background work.
const std::string_view CREATE = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING fts5(
  entity_type, entity_id UNINDEXED, title, content, metadata,
  tokenize = 'porter unicode61'
);
CREATE TABLE IF NOT EXISTS search_index_lookup (
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  fts_rowid INTEGER NOT NULL UNIQUE,
  PRIMARY KEY (entity_type, entity_id)
) WITHOUT ROWID;
CREATE VIRTUAL TABLE IF NOT EXISTS message_body_index USING fts5(
  content, content = '', contentless_delete = 1, tokenize = 'porter unicode61'
);
CREATE TABLE IF NOT EXISTS message_body_index_lookup (
  entity_id TEXT NOT NULL PRIMARY KEY,
  fts_rowid INTEGER NOT NULL UNIQUE,
  content_hash BLOB NOT NULL,
  indexed_at REAL NOT NULL DEFAULT 0
) WITHOUT ROWID;
)sql";

// Dropping before creating replaces trigger bodies left by an earlier open. The full-text row must
// go before its lookup row, which holds the only path to its rowid. The lookup insert must
// directly follow the full-text insert and repeat its WHERE, or last_insert_rowid() would name
// another row. A NULL status counts as visible for messages and contacts, but NOT IN keeps such an
// activity out. A contact named 'Ann' with a NULL last name gets the title 'Ann'; with both names
// NULL, the title falls back to company, then email. Changing a message from 'read' to 'archived'
// keeps its body index; changing it to 'deleted' drops it.
const std::string_view TRIGGERS = R"sql(
DROP TRIGGER IF EXISTS trg_message_search_ai;
CREATE TRIGGER trg_message_search_ai AFTER INSERT ON message
BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT fts_rowid FROM search_index_lookup
                                          WHERE entity_type = 'message' AND entity_id = NEW.id);
  DELETE FROM search_index_lookup WHERE entity_type = 'message' AND entity_id = NEW.id;
  INSERT INTO search_index (entity_type, entity_id, title, content, metadata)
    SELECT 'message', NEW.id, NEW.title, NEW.preview, COALESCE(NEW.sender, '')
    WHERE NEW.status IS NOT 'deleted';
  INSERT INTO search_index_lookup (entity_type, entity_id, fts_rowid)
    SELECT 'message', NEW.id, last_insert_rowid() WHERE NEW.status IS NOT 'deleted';
END;

DROP TRIGGER IF EXISTS trg_message_search_au;
CREATE TRIGGER trg_message_search_au AFTER UPDATE OF title, preview, sender, status ON message
WHEN OLD.title IS NOT NEW.title
  OR OLD.preview IS NOT NEW.preview
  OR OLD.sender IS NOT NEW.sender
  OR OLD.status IS NOT NEW.status
BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT fts_rowid FROM search_index_lookup
                                          WHERE entity_type = 'message' AND entity_id = NEW.id);
  DELETE FROM search_index_lookup WHERE entity_type = 'message' AND entity_id = NEW.id;
  INSERT INTO search_index (entity_type, entity_id, title, content, metadata)
    SELECT 'message', NEW.id, NEW.title, NEW.preview, COALESCE(NEW.sender, '')
    WHERE NEW.status IS NOT 'deleted';
  INSERT INTO search_index_lookup (entity_type, entity_id, fts_rowid)
    SELECT 'message', NEW.id, last_insert_rowid() WHERE NEW.status IS NOT 'deleted';
END;

DROP TRIGGER IF EXISTS trg_message_ad;
CREATE TRIGGER trg_message_ad AFTER DELETE ON message
BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT fts_rowid FROM search_index_lookup
                                          WHERE entity_type = 'message' AND entity_id = OLD.id);
  DELETE FROM search_index_lookup WHERE entity_type = 'message' AND entity_id = OLD.id;
  DELETE FROM embedding WHERE entity_type = 'message' AND entity_id = OLD.id;
  DELETE FROM message_body_index WHERE rowid = (SELECT fts_rowid FROM message_body_index_lookup
                                                WHERE entity_id = OLD.id);
  DELETE FROM message_body_index_lookup WHERE entity_id = OLD.id;
END;

DROP TRIGGER IF EXISTS trg_message_body_invalidate_au;
CREATE TRIGGER trg_message_body_invalidate_au AFTER UPDATE OF data, status ON message
WHEN OLD.data IS NOT NEW.data
  OR (OLD.status IS 'deleted') IS NOT (NEW.status IS 'deleted')
BEGIN
  DELETE FROM message_body_index WHERE rowid = (SELECT fts_rowid FROM message_body_index_lookup
                                                WHERE entity_id = NEW.id);
  DELETE FROM message_body_index_lookup WHERE entity_id = NEW.id;
END;

DROP TRIGGER IF EXISTS trg_activity_search_ai;
CREATE TRIGGER trg_activity_search_ai AFTER INSERT ON activity
BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT fts_rowid FROM search_index_lookup
                                          WHERE entity_type = 'activity' AND entity_id = NEW.id);
  DELETE FROM search_index_lookup WHERE entity_type = 'activity' AND entity_id = NEW.id;
  INSERT INTO search_index (entity_type, entity_id, title, content, metadata)
    SELECT 'activity', NEW.id, NEW.title, COALESCE(NEW.description, ''),
           COALESCE(NEW.location, '')
    WHERE NEW.status NOT IN ('deleted', 'cancelled');
  INSERT INTO search_index_lookup (entity_type, entity_id, fts_rowid)
    SELECT 'activity', NEW.id, last_insert_rowid()
    WHERE NEW.status NOT IN ('deleted', 'cancelled');
END;

DROP TRIGGER IF EXISTS trg_activity_search_au;
CREATE TRIGGER trg_activity_search_au
AFTER UPDATE OF title, description, location, status ON activity
BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT fts_rowid FROM search_index_lookup
                                          WHERE entity_type = 'activity' AND entity_id = NEW.id);
  DELETE FROM search_index_lookup WHERE entity_type = 'activity' AND entity_id = NEW.id;
  INSERT INTO search_index (entity_type, entity_id, title, content, metadata)
    SELECT 'activity', NEW.id, NEW.title, COALESCE(NEW.description, ''),
           COALESCE(NEW.location, '')
    WHERE NEW.status NOT IN ('deleted', 'cancelled');
  INSERT INTO search_index_lookup (entity_type, entity_id, fts_rowid)
    SELECT 'activity', NEW.id, last_insert_rowid()
    WHERE NEW.status NOT IN ('deleted', 'cancelled');
END;

DROP TRIGGER IF EXISTS trg_activity_ad;
CREATE TRIGGER trg_activity_ad AFTER DELETE ON activity
BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT fts_rowid FROM search_index_lookup
                                          WHERE entity_type = 'activity' AND entity_id = OLD.id);
  DELETE FROM search_index_lookup WHERE entity_type = 'activity' AND entity_id = OLD.id;
  DELETE FROM embedding WHERE entity_type = 'activity' AND entity_id = OLD.id;
END;

DROP TRIGGER IF EXISTS trg_contact_search_ai;
CREATE TRIGGER trg_contact_search_ai AFTER INSERT ON contact
BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT fts_rowid FROM search_index_lookup
                                          WHERE entity_type = 'contact' AND entity_id = NEW.id);
  DELETE FROM search_index_lookup WHERE entity_type = 'contact' AND entity_id = NEW.id;
  INSERT INTO search_index (entity_type, entity_id, title, content, metadata)
    SELECT 'contact', NEW.id,
           COALESCE(NULLIF(TRIM(COALESCE(NEW.first_name, '') || ' ' ||
                                COALESCE(NEW.last_name, ''), ' '), ''),
                    NULLIF(NEW.company, ''), NEW.email, ''),
           TRIM(COALESCE(NEW.company, '') || char(10) || COALESCE(NEW.job_title, '') ||
                char(10) || COALESCE(NEW.notes, ''), ' '),
           TRIM(COALESCE(NEW.email, '') || ' ' || COALESCE(NEW.phone, ''), ' ')
    WHERE NEW.status IS NOT 'deleted';
  INSERT INTO search_index_lookup (entity_type, entity_id, fts_rowid)
    SELECT 'contact', NEW.id, last_insert_rowid() WHERE NEW.status IS NOT 'deleted';
END;

DROP TRIGGER IF EXISTS trg_contact_search_au;
CREATE TRIGGER trg_contact_search_au
AFTER UPDATE OF first_name, last_name, company, job_title, email, phone, notes, status ON contact
BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT fts_rowid FROM search_index_lookup
                                          WHERE entity_type = 'contact' AND entity_id = NEW.id);
  DELETE FROM search_index_lookup WHERE entity_type = 'contact' AND entity_id = NEW.id;
  INSERT INTO search_index (entity_type, entity_id, title, content, metadata)
    SELECT 'contact', NEW.id,
           COALESCE(NULLIF(TRIM(COALESCE(NEW.first_name, '') || ' ' ||
                                COALESCE(NEW.last_name, ''), ' '), ''),
                    NULLIF(NEW.company, ''), NEW.email, ''),
           TRIM(COALESCE(NEW.company, '') || char(10) || COALESCE(NEW.job_title, '') ||
                char(10) || COALESCE(NEW.notes, ''), ' '),
           TRIM(COALESCE(NEW.email, '') || ' ' || COALESCE(NEW.phone, ''), ' ')
    WHERE NEW.status IS NOT 'deleted';
  INSERT INTO search_index_lookup (entity_type, entity_id, fts_rowid)
    SELECT 'contact', NEW.id, last_insert_rowid() WHERE NEW.status IS NOT 'deleted';
END;

DROP TRIGGER IF EXISTS trg_contact_ad;
CREATE TRIGGER trg_contact_ad AFTER DELETE ON contact
BEGIN
  DELETE FROM search_index WHERE rowid = (SELECT fts_rowid FROM search_index_lookup
                                          WHERE entity_type = 'contact' AND entity_id = OLD.id);
  DELETE FROM search_index_lookup WHERE entity_type = 'contact' AND entity_id = OLD.id;
  DELETE FROM embedding WHERE entity_type = 'contact' AND entity_id = OLD.id;
END;
)sql";
}  // namespace search

namespace embedding {
// sketch, content_hash and the hash-band columns lsh0, lsh1, ... are added afterwards.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS embedding (
  id TEXT PRIMARY KEY,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL DEFAULT 0,
  content TEXT NOT NULL DEFAULT '',
  vector BLOB NOT NULL,
  model_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL,
  created_at REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_embedding_entity ON embedding(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_embedding_model ON embedding(model_id, dimensions);

CREATE TABLE IF NOT EXISTS search_maintenance (
  key TEXT NOT NULL PRIMARY KEY,
  int_value INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
INSERT OR IGNORE INTO search_maintenance (key, int_value)
  VALUES ('embedding_content_scrub_rowid', 0);
)sql";
// One index per hash band, so a search that matches rows on any single band can look up each band
// separately; a combined index would serve only its leading band. model_id and dimensions come
// first, which confines a lookup to vectors of the same model and size. Each index skips rows
// whose band is NULL: a row with only lsh3 unset appears in the other five. An equality test on
// the band implies it is not NULL, so such a query can use the partial index. Run these after the
// lsh columns have been added. The array length is part of its type, so another band changes both.
const std::array<std::string_view, 6> IDX_LSH = {
    "CREATE INDEX IF NOT EXISTS idx_embedding_lsh0 ON embedding(model_id, dimensions, lsh0) "
    "WHERE lsh0 IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS idx_embedding_lsh1 ON embedding(model_id, dimensions, lsh1) "
    "WHERE lsh1 IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS idx_embedding_lsh2 ON embedding(model_id, dimensions, lsh2) "
    "WHERE lsh2 IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS idx_embedding_lsh3 ON embedding(model_id, dimensions, lsh3) "
    "WHERE lsh3 IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS idx_embedding_lsh4 ON embedding(model_id, dimensions, lsh4) "
    "WHERE lsh4 IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS idx_embedding_lsh5 ON embedding(model_id, dimensions, lsh5) "
    "WHERE lsh5 IS NOT NULL;",
};
// Works as a list of the rows still waiting for a sketch. Writing a non-NULL sketch removes the
// row from the index, so it shrinks as the gaps are filled and finding the next row does not mean
// scanning every vector. Being ordered by id, it also lets a batch resume after the last id
// handled. SQLite considers a partial index only when the query's own conditions imply the index
// condition, so the query must state sketch IS NULL. The sketch column is added after CREATE, and
// this statement has to wait for it.
const std::string_view IDX_MISSING_SKETCH = R"sql(
CREATE INDEX IF NOT EXISTS idx_embedding_missing_sketch ON embedding(id) WHERE sketch IS NULL;
)sql";
// A wider list than IDX_MISSING_SKETCH: a row leaves it only when both sketch and lsh0 are set.
// For example, a row with a sketch but a NULL lsh0 is absent from the other index and present
// here, while a row with no sketch is in both. Only lsh0 is tested, standing in for the whole set
// of bands, so code that fills bands should write them together; a row with lsh0 set and lsh3 NULL
// is not listed. A query can use this index by repeating the whole OR or by requiring either half.
// Both columns must exist before it is created.
const std::string_view IDX_MISSING_ANN = R"sql(
CREATE INDEX IF NOT EXISTS idx_embedding_missing_ann ON embedding(id)
  WHERE sketch IS NULL OR lsh0 IS NULL;
)sql";
}  // namespace embedding

namespace indexing {
// The body columns are added afterwards. The delete triggers have never changed and are
// only created when absent; the others are replaced by TRIGGERS on every open.
const std::string_view CREATE = R"sql(
CREATE TABLE IF NOT EXISTS indexing (
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  model_id TEXT,
  indexed_at REAL,
  next_chunk INTEGER NOT NULL DEFAULT 0,
  queued_at REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (entity_type, entity_id)
) WITHOUT ROWID;

CREATE TRIGGER IF NOT EXISTS trg_message_indexing_ad AFTER DELETE ON message
BEGIN
  DELETE FROM indexing WHERE entity_type = 'message' AND entity_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_activity_indexing_ad AFTER DELETE ON activity
BEGIN
  DELETE FROM indexing WHERE entity_type = 'activity' AND entity_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_contact_indexing_ad AFTER DELETE ON contact
BEGIN
  DELETE FROM indexing WHERE entity_type = 'contact' AND entity_id = OLD.id;
END;
)sql";
// Does nothing on a database without this index. Where it exists, dropping it spares writes to
// indexing the cost of maintaining it. SQLite checks IF NOT EXISTS by name alone, so a changed
// index definition needs a new name or a drop like this one; otherwise the old definition would
// silently stay.
const std::string_view DROP_IDX_PENDING = "DROP INDEX IF EXISTS idx_indexing_pending;";
// Serves a worker that takes one entity type at a time, newest queued_at first, with entity_id
// settling ties; the id can be read from the index itself. Rows with status 'deferred' are left
// out, so a message 800 days old on insert, past the 730-day limit, is not found here. queued_at
// does not always mean the time of queueing: a message insert copies the message's own timestamp,
// while an edit stores the current time. A 300-day-old message edited just now therefore comes
// ahead of a 10-day-old message inserted a moment later. Finishing a row by changing its status
// removes it from the index.
const std::string_view IDX_PENDING_QUEUE = R"sql(
CREATE INDEX IF NOT EXISTS idx_indexing_pending_queue
  ON indexing(entity_type, queued_at DESC, entity_id) WHERE status = 'pending';
)sql";
// The body queue has its own status and ignores age: an 800-day-old message is inserted with
// status 'deferred' but body_status 'pending', so it appears here and not in IDX_PENDING_QUEUE.
// Both filter columns are fixed by the WHERE clause, which is why neither is a key column.
// queued_at is shared by the two queues, so a title-only edit leaves body_status alone yet moves a
// message still waiting here to the front. An edit of data puts a finished message back in this
// index by resetting body_status. The index has to be created after the body columns are added, so
// it cannot sit in CREATE.
const std::string_view IDX_BODY_PENDING_QUEUE = R"sql(
CREATE INDEX IF NOT EXISTS idx_indexing_body_pending_queue ON indexing(queued_at DESC, entity_id)
  WHERE entity_type = 'message' AND body_status = 'pending';
)sql";

// A message insert (re)queues both the semantic and the body index; a content update
// requeues the semantic index and, only when the body changed, the body index too.
const std::string_view TRIGGERS = R"sql(
DROP TRIGGER IF EXISTS trg_message_indexing_ai;
CREATE TRIGGER trg_message_indexing_ai AFTER INSERT ON message
BEGIN
  INSERT INTO indexing (entity_type, entity_id, status, next_chunk, queued_at, body_status,
                        body_generation)
    VALUES ('message', NEW.id,
            CASE WHEN NEW.timestamp > 0
                  AND NEW.timestamp < (julianday('now') - 2440587.5) * 86400.0 - 63072000
                 THEN 'deferred' ELSE 'pending' END,
            0, NEW.timestamp, 'pending', 1)
    ON CONFLICT(entity_type, entity_id) DO UPDATE SET
      status = excluded.status,
      model_id = NULL,
      indexed_at = NULL,
      next_chunk = 0,
      queued_at = excluded.queued_at,
      body_status = 'pending',
      body_hash = NULL,
      body_indexed_at = NULL,
      body_generation = indexing.body_generation + 1;
END;

DROP TRIGGER IF EXISTS trg_message_indexing_au;
CREATE TRIGGER trg_message_indexing_au AFTER UPDATE OF title, preview, data ON message
WHEN OLD.title IS NOT NEW.title OR OLD.preview IS NOT NEW.preview OR OLD.data IS NOT NEW.data
BEGIN
  INSERT INTO indexing (entity_type, entity_id, status, next_chunk, queued_at)
    VALUES ('message', NEW.id,
            CASE WHEN NEW.timestamp > 0
                  AND NEW.timestamp < (julianday('now') - 2440587.5) * 86400.0 - 63072000
                 THEN 'deferred' ELSE 'pending' END,
            0, (julianday('now') - 2440587.5) * 86400.0)
    ON CONFLICT(entity_type, entity_id) DO UPDATE SET
      status = excluded.status,
      model_id = NULL,
      indexed_at = NULL,
      next_chunk = 0,
      queued_at = excluded.queued_at,
      body_status = CASE WHEN OLD.data IS NOT NEW.data THEN 'pending'
                         ELSE indexing.body_status END,
      body_hash = CASE WHEN OLD.data IS NOT NEW.data THEN NULL ELSE indexing.body_hash END,
      body_indexed_at = CASE WHEN OLD.data IS NOT NEW.data THEN NULL
                             ELSE indexing.body_indexed_at END,
      body_generation = CASE WHEN OLD.data IS NOT NEW.data THEN indexing.body_generation + 1
                             ELSE indexing.body_generation END;
END;

DROP TRIGGER IF EXISTS trg_message_body_indexing_status_au;
CREATE TRIGGER trg_message_body_indexing_status_au AFTER UPDATE OF status ON message
WHEN OLD.status IS 'deleted' AND NEW.status IS NOT 'deleted'
BEGIN
  UPDATE indexing SET
    body_status = 'pending',
    body_hash = NULL,
    body_indexed_at = NULL,
    body_generation = body_generation + 1,
    queued_at = (julianday('now') - 2440587.5) * 86400.0
  WHERE entity_type = 'message' AND entity_id = NEW.id;
END;

DROP TRIGGER IF EXISTS trg_message_embedding_status_au;
CREATE TRIGGER trg_message_embedding_status_au AFTER UPDATE OF status ON message
WHEN OLD.status IS NOT NEW.status
BEGIN
  DELETE FROM embedding
  WHERE NEW.status IS 'deleted' AND entity_type = 'message' AND entity_id = NEW.id;
  UPDATE indexing SET
    status = CASE WHEN NEW.timestamp > 0
                   AND NEW.timestamp < (julianday('now') - 2440587.5) * 86400.0 - 63072000
                  THEN 'deferred' ELSE 'pending' END,
    model_id = NULL,
    indexed_at = NULL,
    next_chunk = 0,
    queued_at = (julianday('now') - 2440587.5) * 86400.0
  WHERE OLD.status IS 'deleted' AND NEW.status IS NOT 'deleted'
    AND entity_type = 'message' AND entity_id = NEW.id;
END;

DROP TRIGGER IF EXISTS trg_activity_indexing_ai;
CREATE TRIGGER trg_activity_indexing_ai AFTER INSERT ON activity
WHEN NEW.status NOT IN ('deleted', 'cancelled')
BEGIN
  INSERT INTO indexing (entity_type, entity_id, status, next_chunk, queued_at)
    VALUES ('activity', NEW.id, 'pending', 0, NEW.start_time)
    ON CONFLICT(entity_type, entity_id) DO UPDATE SET
      status = 'pending', model_id = NULL, indexed_at = NULL, next_chunk = 0,
      queued_at = excluded.queued_at;
END;

DROP TRIGGER IF EXISTS trg_activity_indexing_au;
CREATE TRIGGER trg_activity_indexing_au AFTER UPDATE OF title, description ON activity
WHEN NEW.status NOT IN ('deleted', 'cancelled')
  AND (OLD.title IS NOT NEW.title OR OLD.description IS NOT NEW.description)
BEGIN
  INSERT INTO indexing (entity_type, entity_id, status, next_chunk, queued_at)
    VALUES ('activity', NEW.id, 'pending', 0, (julianday('now') - 2440587.5) * 86400.0)
    ON CONFLICT(entity_type, entity_id) DO UPDATE SET
      status = 'pending', model_id = NULL, indexed_at = NULL, next_chunk = 0,
      queued_at = excluded.queued_at;
END;

DROP TRIGGER IF EXISTS trg_activity_embedding_status_au;
CREATE TRIGGER trg_activity_embedding_status_au AFTER UPDATE OF status ON activity
WHEN OLD.status IS NOT NEW.status
BEGIN
  DELETE FROM embedding
  WHERE NEW.status IN ('deleted', 'cancelled')
    AND entity_type = 'activity' AND entity_id = NEW.id;
  UPDATE indexing SET
    status = 'pending', model_id = NULL, indexed_at = NULL, next_chunk = 0,
    queued_at = (julianday('now') - 2440587.5) * 86400.0
  WHERE OLD.status IN ('deleted', 'cancelled') AND NEW.status NOT IN ('deleted', 'cancelled')
    AND entity_type = 'activity' AND entity_id = NEW.id;
END;

DROP TRIGGER IF EXISTS trg_contact_indexing_ai;
CREATE TRIGGER trg_contact_indexing_ai AFTER INSERT ON contact
WHEN NEW.status IS NOT 'deleted'
BEGIN
  INSERT INTO indexing (entity_type, entity_id, status, next_chunk, queued_at)
    VALUES ('contact', NEW.id, 'pending', 0, NEW.updated_at)
    ON CONFLICT(entity_type, entity_id) DO UPDATE SET
      status = 'pending', model_id = NULL, indexed_at = NULL, next_chunk = 0,
      queued_at = excluded.queued_at;
END;

DROP TRIGGER IF EXISTS trg_contact_indexing_au;
CREATE TRIGGER trg_contact_indexing_au
AFTER UPDATE OF first_name, last_name, company, job_title, notes ON contact
WHEN NEW.status IS NOT 'deleted'
  AND (OLD.first_name IS NOT NEW.first_name
    OR OLD.last_name IS NOT NEW.last_name
    OR OLD.company IS NOT NEW.company
    OR OLD.job_title IS NOT NEW.job_title
    OR OLD.notes IS NOT NEW.notes)
BEGIN
  INSERT INTO indexing (entity_type, entity_id, status, next_chunk, queued_at)
    VALUES ('contact', NEW.id, 'pending', 0, (julianday('now') - 2440587.5) * 86400.0)
    ON CONFLICT(entity_type, entity_id) DO UPDATE SET
      status = 'pending', model_id = NULL, indexed_at = NULL, next_chunk = 0,
      queued_at = excluded.queued_at;
END;

DROP TRIGGER IF EXISTS trg_contact_embedding_status_au;
CREATE TRIGGER trg_contact_embedding_status_au AFTER UPDATE OF status ON contact
WHEN OLD.status IS NOT NEW.status
BEGIN
  DELETE FROM embedding
  WHERE NEW.status IS 'deleted' AND entity_type = 'contact' AND entity_id = NEW.id;
  UPDATE indexing SET
    status = 'pending', model_id = NULL, indexed_at = NULL, next_chunk = 0,
    queued_at = (julianday('now') - 2440587.5) * 86400.0
  WHERE OLD.status IS 'deleted' AND NEW.status IS NOT 'deleted'
    AND entity_type = 'contact' AND entity_id = NEW.id;
END;
)sql";
}  // namespace indexing

}  // namespace kestrove_core::storage::schema
