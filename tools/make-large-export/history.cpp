/*
 * Generates random changesets: JSON arrays of column-level change rows, as several devices would
 * write them against a fixed set of tables. The constructor seeds one random engine;
 * next_changeset then draws a device and runs random operations until enough rows are written. The
 * plain path keeps one state per row, while the sync shape also keeps each device's possibly stale
 * view and merges every change into a common state. All draws share the engine, so adding,
 * removing or reordering one changes what a seed produces from there on. Rows, clocks and
 * statistics carry over between calls.
 */
#include "history.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/json.hpp"

namespace kestrove_tools::large_export {

namespace json = kestrove_shared::json;
namespace b64 = kestrove_shared::base64;

namespace {

// The kind selects the branch in State::value and with it the type letter written as "vt": "f" for
// Time, "i" for Int, Small and Bool, "t" for the rest, except that a Url is now and then a "b"
// blob.
enum class Kind {
  Words,     // a short phrase
  Sentence,  // a longer free text
  Name,      // a person's name
  Email,
  Url,  // sometimes a blob, as odd clients store them
  Phone,
  SmallJson,  // {"v":n,"src":"word"}
  TagList,    // ["a","b"]
  Attendees,  // a JSON array of addresses or of objects with an email member
  PrefValue,  // a JSON text
  Choice,     // one of a few fixed texts
  Color,
  Ref,   // the id of another row
  Time,  // REAL seconds with a fraction
  Int,
  Small,  // 0..100
  Bool,
};

struct Column {
  std::string_view name;
  Kind kind;
  // A nullable column comes out as null in about 30% of draws.
  bool nullable = false;
  // Must not be empty for Kind::Choice, since value() draws an index below its size. A text listed
  // twice is drawn twice as often.
  std::vector<std::string_view> choices = {};
};

struct Table {
  std::string_view name;
  // The weights add up to 100, so they read as percentages: activity, at 30, is drawn for about
  // 30% of operations.
  int weight;     // share of inserts and updates
  bool pref_key;  // (namespace, key) instead of a UUID id
  std::vector<Column> columns;
};

const std::vector<std::string_view> ACTIVITY_STATUS = {"pending", "in_progress", "done",
                                                       "cancelled", "deleted"};
// The repeats are weights: three of five entries are "active", so about 60% of the rows get it.
const std::vector<std::string_view> ROW_STATUS = {"active", "active", "active", "archived",
                                                  "deleted"};

// The tables in registration order, with their columns other than the key.
const std::vector<Table>& tables() {
  // The position in this list is the table index used for the stored rows, rows_per_table,
  // pick_table and table_name, so reordering entries renumbers them all.
  static const std::vector<Table> t = {
      {"activity",
       30,
       false,
       {{"channel_id", Kind::Ref, true},
        {"key", Kind::Words, true},
        {"type", Kind::Choice, false, {"task", "event", "email", "call", "meeting"}},
        {"title", Kind::Words},
        {"start_time", Kind::Time},
        {"end_time", Kind::Time},
        {"mode", Kind::Choice, false, {"focus", "calendar", "inbox"}},
        {"status", Kind::Choice, false, ACTIVITY_STATUS},
        {"color", Kind::Color},
        {"message_group_id", Kind::Ref, true},
        {"description", Kind::Sentence, true},
        {"updated_at", Kind::Time},
        {"created_at", Kind::Time},
        {"is_all_day", Kind::Bool},
        {"timezone",
         Kind::Choice,
         true,
         {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "UTC"}},
        {"location", Kind::Words, true},
        {"recurrence_rule",
         Kind::Choice,
         true,
         {"FREQ=WEEKLY;BYDAY=MO", "FREQ=DAILY", "FREQ=MONTHLY"}},
        {"recurring_event_id", Kind::Ref, true},
        {"original_start_time", Kind::Time, true},
        {"sequence_number", Kind::Small},
        {"organizer", Kind::Email, true},
        {"attendees", Kind::Attendees, true},
        {"visibility", Kind::Choice, true, {"default", "private", "public"}},
        {"busy_status", Kind::Choice, true, {"busy", "free", "tentative"}},
        {"reminders", Kind::SmallJson, true},
        {"conference_url", Kind::Url, true},
        {"html_link", Kind::Url, true},
        {"recurrence_status", Kind::Choice, true, {"confirmed", "exception"}},
        {"source_type", Kind::Choice, true, {"google", "microsoft", "local", "caldav"}},
        {"group_id", Kind::Ref, true},
        {"group_sort_order", Kind::Small},
        {"snoozed_until", Kind::Time, true},
        {"universal_reference", Kind::Words, true},
        {"duration", Kind::Int, true},
        {"priority", Kind::Choice, true, {"low", "normal", "high", "urgent"}}}},
      {"activity_group",
       4,
       false,
       {{"name", Kind::Words},
        {"sort_order", Kind::Small},
        {"is_auto_grouped", Kind::Bool},
        {"grouping_key", Kind::Words, true},
        {"status", Kind::Choice, false, {"pending", "active", "done"}},
        {"created_at", Kind::Time},
        {"updated_at", Kind::Time}}},
      {"activity_history",
       8,
       false,
       {{"activity_id", Kind::Ref},
        {"user_id", Kind::Name},
        {"field_name",
         Kind::Choice,
         false,
         {"title", "status", "start_time", "description", "priority"}},
        {"old_value", Kind::Words, true},
        {"new_value", Kind::Words, true},
        {"change_type", Kind::Choice, false, {"update", "create", "delete"}},
        {"created_at", Kind::Time},
        {"updated_at", Kind::Time}}},
      {"activity_resource",
       5,
       false,
       {{"activity_id", Kind::Ref},
        {"resource_type", Kind::Choice, false, {"link", "file", "message", "contact"}},
        {"resource_id", Kind::Ref, true},
        {"title", Kind::Words},
        {"url", Kind::Url, true},
        {"metadata", Kind::SmallJson, true},
        {"created_at", Kind::Time},
        {"updated_at", Kind::Time}}},
      {"activity_item",
       8,
       false,
       {{"activity_id", Kind::Ref},
        {"title", Kind::Words},
        {"is_completed", Kind::Bool},
        {"position", Kind::Small},
        {"created_at", Kind::Time},
        {"updated_at", Kind::Time}}},
      {"contact",
       14,
       false,
       {{"user_id", Kind::Name, true},
        {"first_name", Kind::Name, true},
        {"last_name", Kind::Name, true},
        {"middle_name", Kind::Name, true},
        {"nickname", Kind::Name, true},
        {"title", Kind::Words, true},
        {"company", Kind::Words, true},
        {"department", Kind::Words, true},
        {"job_title", Kind::Words, true},
        {"email", Kind::Email, true},
        {"email_secondary", Kind::Email, true},
        {"phone", Kind::Phone, true},
        {"phone_mobile", Kind::Phone, true},
        {"phone_work", Kind::Phone, true},
        {"phone_home", Kind::Phone, true},
        {"fax", Kind::Phone, true},
        {"address_street", Kind::Words, true},
        {"address_city", Kind::Words, true},
        {"address_state", Kind::Words, true},
        {"address_zip", Kind::Small, true},
        {"address_country", Kind::Words, true},
        {"website", Kind::Url, true},
        {"linked_in", Kind::Url, true},
        {"twitter", Kind::Url, true},
        {"facebook", Kind::Url, true},
        {"instagram", Kind::Url, true},
        {"birthday", Kind::Time, true},
        {"anniversary", Kind::Time, true},
        {"relationship", Kind::Words, true},
        {"tags", Kind::TagList},
        {"groups", Kind::TagList},
        {"is_favorite", Kind::Bool},
        {"is_archived", Kind::Bool},
        {"last_contacted_at", Kind::Time, true},
        {"contact_frequency", Kind::Choice, true, {"weekly", "monthly", "quarterly"}},
        {"next_follow_up", Kind::Time, true},
        {"source", Kind::Words, true},
        {"referred_by", Kind::Name, true},
        {"notes", Kind::Sentence, true},
        {"avatar_url", Kind::Url, true},
        {"created_at", Kind::Time},
        {"updated_at", Kind::Time},
        {"status", Kind::Choice, false, ROW_STATUS}}},
      {"contact_note",
       6,
       false,
       {{"contact_id", Kind::Ref},
        {"user_id", Kind::Name},
        {"title", Kind::Words, true},
        {"content", Kind::Sentence},
        {"note_type", Kind::Choice, true, {"meeting", "call", "idea"}},
        {"tags", Kind::TagList},
        {"attachments", Kind::TagList},
        {"is_pinned", Kind::Bool},
        {"reminder_date", Kind::Time, true},
        {"created_at", Kind::Time},
        {"updated_at", Kind::Time},
        {"status", Kind::Choice, false, ROW_STATUS}}},
      {"contact_channel",
       5,
       false,
       {{"contact_id", Kind::Ref},
        {"channel_id", Kind::Ref},
        {"external_id", Kind::Words},
        {"external_etag", Kind::Words, true},
        {"is_primary", Kind::Bool},
        {"last_synced_at", Kind::Time, true},
        {"metadata", Kind::SmallJson},
        {"created_at", Kind::Time},
        {"updated_at", Kind::Time},
        {"status", Kind::Choice, false, ROW_STATUS}}},
      {"focus_session",
       5,
       false,
       {{"activity_id", Kind::Ref, true},
        {"status", Kind::Choice, false, {"running", "paused", "completed"}},
        {"started_at", Kind::Time},
        {"ended_at", Kind::Time, true},
        {"duration_seconds", Kind::Int, true},
        {"notes", Kind::Sentence, true},
        {"metadata", Kind::SmallJson},
        {"created_at", Kind::Time},
        {"updated_at", Kind::Time}}},
      {"synced_pref",
       5,
       true,
       {{"value", Kind::PrefValue},
        {"updated_at", Kind::Time},
        {"status", Kind::Choice, false, {"active", "active", "deleted"}}}},
      {"work_log",
       10,
       false,
       {{"activity_id", Kind::Ref},
        {"focus_session_id", Kind::Ref, true},
        {"description", Kind::Sentence, true},
        {"duration_seconds", Kind::Int, true},
        {"started_at", Kind::Time, true},
        {"ended_at", Kind::Time, true},
        {"metadata", Kind::SmallJson},
        {"created_at", Kind::Time},
        {"updated_at", Kind::Time}}},
  };
  return t;
}

// These go unescaped into JSON texts such as tag lists, so an entry must not contain a quote or a
// backslash. They also start with a lower-case ASCII letter, which words() turns into a capital.
constexpr std::string_view WORDS[] = {
    "quarterly", "report",  "review",  "draft",     "budget",    "onboarding",
    "launch",    "roadmap", "design",  "follow-up", "invoice",   "hiring",
    "offsite",   "retro",   "demo",    "sync",      "plan",      "notes",
    "travel",    "call",    "email",   "figures",   "contract",  "renewal",
    "kickoff",   "backlog", "release", "audit",     "forecast",  "partner",
    "workshop",  "agenda",  "summary", "pipeline",  "migration", "feedback"};
// Non-ASCII letters are written as UTF-8 byte escapes. A hex escape swallows all hex digits after
// it, so the letter that follows one in the same literal must not be 0-9 or a-f.
constexpr std::string_view NAMES[] = {
    "Chlo\xc3\xa9", "S\xc3\xb8ren", "Kate\xc5\x99ina", "Mia",         "Priya",
    "Ines",         "Fatima",       "Dmitri",          "R\xc5\xabta", "Eun-ji",
    "Nnamdi",       "Zo\xc3\xab",   "\xc3\x98ystein",  "Ana",         "Jonas",
    "Hiroshi",      "Lucas",        "Amara",           "Mateo",       "Ingrid"};
constexpr std::string_view NAMESPACES[] = {"ui",     "mail", "calendar", "sync", "notifications",
                                           "editor", "ai",   "privacy"};

// Big-endian length with the minimal width, as the runtime's key packing writes it.
void pack_text(std::string& out, std::string_view text) {
  std::size_t len = text.size();
  int width = 0;
  // Counts the bytes the length needs: 36 takes one, 300 takes two, and 0 takes none.
  for (std::size_t v = len; v != 0; v >>= 8) ++width;
  // The upper bits hold the width and the low three the text tag 3. A 36-character id gives 0x0B
  // 0x24 and then the text; 300 characters give 0x13 0x01 0x2C; an empty text is the single byte
  // 0x03.
  out.push_back(static_cast<char>((width << 3) | 3));
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  out.append(text);
}

// A row in the plain path, which has one state shared by all devices. Rows are never removed from
// their table, even when deleted, so that they can be inserted again later.
struct Row {
  std::string pk;  // packed key, Base64
  // Causal length: odd while the row is alive, even while it is deleted. Insert, delete and
  // reinsert take it through 1, 2 and 3.
  std::uint32_t cl = 1;
  std::uint32_t touched = 0;  // the changeset that last touched it (1-based)
  // The current version of each column, in the order of Table::columns.
  std::vector<std::uint32_t> cv;
};

struct Site {
  std::string id_base64;
  // Goes up by one per simulated transaction and continues across changesets.
  std::uint64_t db_version = 0;
  std::uint32_t pulled = 0;  // sync shape: the changeset at which it last took the merged state
};

// Sync shape: a column's clock and value (its "val" and "vt" members as written).
struct Cell {
  std::uint32_t cv = 0;  // 0: no version (never written, or dropped by a delete)
  std::string value;
};

// Sync shape: a row as one device last saw it.
struct View {
  std::uint32_t pulled = 0;  // the changeset it was copied at; 0: the device never saw the row
  std::uint32_t cl = 0;
  std::vector<Cell> cells;
};

// Sync shape: a row as merged in relay order, and each device's view of it.
struct SyncRow {
  std::string pk;  // packed key, Base64
  std::uint32_t cl = 1;
  std::uint32_t touched = 0;
  std::vector<Cell> cells;
  std::vector<View> views;  // per site
};

}  // namespace

// Everything that lasts between changesets, together with the random value makers. Only one of
// rows and synced is filled, depending on the shape.
struct HistoryGenerator::State {
  std::mt19937_64 rng;
  std::vector<Site> sites;
  Shape shape = Shape::Inserts;
  std::vector<std::vector<Row>> rows;        // per table
  std::vector<std::vector<SyncRow>> synced;  // per table (sync shape)
  std::vector<std::string> ids;              // every UUID made so far, for references
  std::discrete_distribution<std::size_t> pick_table;
  HistoryStats stats;
  std::uint32_t changeset = 0;
  double clock = 1.717e9;  // seconds; moves forward with every operation

  // Uniform in 0 to n - 1. n must be at least 1: for 0 the upper bound would wrap around to the
  // largest 64-bit value.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; }

  std::string uuid() {
    static constexpr char hex[] = "0123456789abcdef";
    std::uint64_t a = rng(), b = rng();
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 32; ++i) {
      std::uint64_t word = i < 16 ? a : b;
      // Takes the 32 hex digits from two 64-bit draws, sixteen from each, lowest nibble first.
      int nibble = static_cast<int>((word >> (4 * (i % 16))) & 0xF);
      // Digit 12 is the version, fixed at 4, and digit 16 carries the variant in its top two bits,
      // so it is 8, 9, a or b. With the four hyphens this makes 36 characters.
      if (i == 12) nibble = 4;
      if (i == 16) nibble = 8 | (nibble & 3);
      if (i == 8 || i == 12 || i == 16 || i == 20) s.push_back('-');
      s.push_back(hex[nibble]);
    }
    return s;
  }

  // Joins lo to hi words, both ends included. Each fifth one is a name, which brings non-ASCII
  // text into longer values; the first is always from WORDS, so the capital below works on an
  // ASCII letter.
  std::string words(std::size_t lo, std::size_t hi) {
    std::size_t n = lo + below(hi - lo + 1);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s.push_back(' ');
      std::string_view w =
          (i % 5 == 4) ? NAMES[below(std::size(NAMES))] : WORDS[below(std::size(WORDS))];
      s.append(w);
    }
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
  }

  std::string email() {
    std::string s(NAMES[below(std::size(NAMES))]);
    // Lowers ASCII letters only. The bytes of a multi-byte letter fall outside A to Z and pass
    // unchanged, so addresses can contain non-ASCII characters.
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return concat(s, ".", WORDS[below(std::size(WORDS))], std::to_string(below(1000)),
                  "@example.org");
  }

  // About one reference in twenty is a new id that belongs to no row, as is any made before the
  // first row exists. The others name a known row of any table, not necessarily the one the column
  // suggests.
  std::string ref() { return ids.empty() || chance(0.05) ? uuid() : ids[below(ids.size())]; }

  // The packed key (Base64) of a new row of `table`, which holds `count` rows so far.
  std::string new_key(std::size_t table, std::size_t count) {
    std::string packed;
    if (tables()[table].pref_key) {
      // The leading byte is the number of key parts: 2 for namespace and key, 1 for a UUID.
      packed.push_back(2);
      pack_text(packed, NAMESPACES[below(std::size(NAMESPACES))]);
      // The row count as suffix keeps the pair unique, because rows stay in their table after a
      // delete: two keys may share a word but not the number.
      pack_text(packed, concat(WORDS[below(std::size(WORDS))], ".", std::to_string(count)));
    } else {
      std::string id = uuid();
      packed.push_back(1);
      pack_text(packed, id);
      ids.push_back(std::move(id));
    }
    return b64::encode(packed);
  }

  // Appends `"val":...,"vt":"x"` for a fresh value of the column.
  void value(std::string& out, const Column& c) {
    // Quotes and escapes the text, so a value that is itself JSON arrives as a string. No comma is
    // written before or after the members; the callers supply both.
    auto text = [&](std::string_view t) {
      out += "\"val\":";
      json::append_quoted(out, t);
      out += ",\"vt\":\"t\"";
    };
    if (c.nullable && chance(0.3)) {
      // A null has a type letter but no "val" member.
      out += "\"vt\":\"n\"";
      return;
    }
    switch (c.kind) {
      case Kind::Words:
        text(words(1, 5));
        return;
      case Kind::Sentence:
        text(words(6, 40) + ".");
        return;
      case Kind::Name:
        text(NAMES[below(std::size(NAMES))]);
        return;
      case Kind::Email:
        text(email());
        return;
      case Kind::Url:
        if (chance(0.01)) {
          // Between 4 and 31 random bytes, written as Base64.
          auto n = 4 + below(28);
          std::vector<std::uint8_t> bytes(n);
          for (auto& x : bytes) x = static_cast<std::uint8_t>(rng());
          out += concat("\"val\":\"", b64::encode(bytes), "\",\"vt\":\"b\"");
          return;
        }
        text(concat("https://example.org/", WORDS[below(std::size(WORDS))], "/",
                    std::to_string(below(100000))));
        return;
      case Kind::Phone:
        text(concat("+49 30 ", std::to_string(1000000 + below(9000000))));
        return;
      case Kind::SmallJson:
        text(concat("{\"v\":", std::to_string(below(10)), ",\"src\":\"",
                    WORDS[below(std::size(WORDS))], "\"}"));
        return;
      case Kind::TagList: {
        std::string s = "[";
        for (std::size_t i = 0, n = below(4); i < n; ++i) {
          if (i) s += ",";
          s += concat("\"", WORDS[below(std::size(WORDS))], "\"");
        }
        text(s + "]");
        return;
      }
      case Kind::Attendees: {
        // One to four entries, each a bare address or an object, chosen separately, so a single
        // array can mix both forms.
        std::string s = "[";
        for (std::size_t i = 0, n = 1 + below(4); i < n; ++i) {
          if (i) s += ",";
          s += chance(0.5) ? concat("\"", email(), "\"")
                           : concat("{\"email\":\"", email(), "\",\"status\":\"accepted\"}");
        }
        text(s + "]");
        return;
      }
      case Kind::PrefValue:
        text(chance(0.5) ? std::string(chance(0.5) ? "{\"on\":true}" : "{\"on\":false}")
                         : concat("\"", WORDS[below(std::size(WORDS))], "\""));
        return;
      case Kind::Choice:
        text(c.choices[below(c.choices.size())]);
        return;
      case Kind::Color: {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string s = "#";
        for (int i = 0; i < 6; ++i) s.push_back(hex[below(16)]);
        text(s);
        return;
      }
      case Kind::Ref:
        text(ref());
        return;
      case Kind::Time: {
        // Whole seconds now and then: the runtime sees integral REALs as well.
        double t = clock - static_cast<double>(below(90 * 86400));
        if (!chance(0.3)) t += static_cast<double>(below(1000000)) / 1e6;
        out += concat("\"val\":", json::format_number(t), ",\"vt\":\"f\"");
        return;
      }
      case Kind::Int:
        // Whole minutes expressed in seconds, from 0 to 14340.
        out += concat("\"val\":", std::to_string(60 * below(240)), ",\"vt\":\"i\"");
        return;
      case Kind::Small:
        out += concat("\"val\":", std::to_string(below(101)), ",\"vt\":\"i\"");
        return;
      case Kind::Bool:
        out += concat("\"val\":", std::to_string(below(2)), ",\"vt\":\"i\"");
        return;
    }
  }
};

// The same seed, site count and shape repeat the same sequence within one build. There must be at
// least one site, since each changeset draws its author from the list.
HistoryGenerator::HistoryGenerator(std::uint64_t seed, std::size_t sites, Shape shape)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.rng.seed(seed);
  s.shape = shape;
  for (std::size_t i = 0; i < sites; ++i) {
    std::vector<std::uint8_t> id(16);
    for (auto& b : id) b = static_cast<std::uint8_t>(s.rng());
    // Marks the random bytes as a version 4 UUID: byte 6 gets the high nibble 4 and byte 8 the top
    // bits 10, so 0xAB becomes 0x4B and 0xFF becomes 0xBF.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    s.sites.push_back({b64::encode(id), 0});
  }
  std::vector<int> weights;
  for (const auto& t : tables()) weights.push_back(t.weight);
  s.pick_table = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  s.rows.resize(tables().size());
  s.synced.resize(tables().size());
}

// Defined here because unique_ptr needs the complete State to destroy it.
HistoryGenerator::~HistoryGenerator() = default;

const HistoryStats& HistoryGenerator::stats() const {
  return state_->stats;
}

const char* HistoryGenerator::table_name(std::size_t index) {
  // The names are string literals, so data() is null-terminated. The index is not checked and must
  // be below the number of tables.
  return tables()[index].name.data();
}

namespace {

// Merges one change row into the merged state as the runtime would (causal length, then
// column version, then the value; see HistoryStats::losing for where this is approximate).
// Returns whether it changes anything.
bool merge_into(SyncRow& row, int col, std::uint32_t cv, std::uint32_t cl, const std::string& value,
                HistoryStats& stats) {
  // Moves the row to another causal length and keeps the live count in step: odd to even is one
  // row fewer, even to odd one more. From 0 to 1, the first row of an insert, also counts as one
  // more.
  const auto set_cl = [&](std::uint32_t to) {
    if (row.cl % 2 == 1 && to % 2 == 0) --stats.live;
    if (row.cl % 2 == 0 && to % 2 == 1) ++stats.live;
    row.cl = to;
    for (Cell& c : row.cells) c.cv = 0;  // a delete drops the clocks, a resurrection zeroes them
  };
  if (col < 0) {
    // A row-level change has no value to compare, so only a greater causal length counts. When two
    // devices delete the same row from 1 to 2, the second delete changes nothing.
    if (cl <= row.cl) return false;
    set_cl(cl);
    return true;
  }
  // A change made under an older life of the row loses, and so does a column change to a row that
  // is deleted at this length.
  if (cl < row.cl || (cl == row.cl && cl % 2 == 0)) return false;
  Cell& cell = row.cells[static_cast<std::size_t>(col)];
  bool win = cl > row.cl || cell.cv == 0 || cv > cell.cv;
  // At equal versions the greater value text wins, compared as it is written in the JSON. Equal
  // texts change nothing, so a repeated row counts as losing.
  if (!win && cv == cell.cv) win = value > cell.value;
  if (!win) return false;
  // This must come before the cell is stored, because set_cl zeroes all the versions, this
  // column's included.
  if (cl > row.cl) set_cl(cl);
  cell = {cv, value};
  return true;
}

}  // namespace

// Writes one changeset by one device, from that device's view rather than the merged state. Edits
// made on a stale view therefore collide with, or lose to, what others wrote meanwhile. The
// changeset number must be raised beforehand, since 0 stands for never pulled.
std::string HistoryGenerator::sync_changeset(State& s, std::size_t target_rows) {
  const std::size_t site_index = s.below(s.sites.size());
  Site& site = s.sites[site_index];
  // Devices take the merged state now and then; in between they edit what they last saw.
  if (site.pulled == 0 || s.chance(0.1)) site.pulled = s.changeset;
  std::string out = "[";
  std::size_t written = 0;
  std::uint64_t seq = 0;
  std::size_t ops_left_in_tx = 0;

  // Device i's view of the row, brought up to the merged state when it pulled since; a view
  // is taken before every change to the row, so it is the row as it was at the pull.
  auto take_view = [&](SyncRow& row, std::size_t i) -> View& {
    View& v = row.views[i];
    // The copy is made late but shows the row as of the pull. If the device pulled at changeset 7
    // and its copy dates from 4, no change has been merged since 7, or emit would already have
    // refreshed the view.
    if (v.pulled < s.sites[i].pulled) {
      v.pulled = s.sites[i].pulled;
      v.cl = row.cl;
      v.cells = row.cells;
    }
    return v;
  };
  // The author's own view. Fetch it before editing: once it is current, the take_view calls in
  // emit leave the local edits alone.
  auto view_of = [&](SyncRow& row) -> View& { return take_view(row, site_index); };
  // Writes one change row and merges it in relay order.
  auto emit = [&](std::size_t table, SyncRow& row, int col, std::uint32_t cv, std::uint32_t cl,
                  const std::string& value) {
    const Table& t = tables()[table];
    if (written) out.push_back(',');
    // The sentinel -1 stands for the row as a whole and is written with a null; for a column,
    // value already holds the finished "val" and "vt" members.
    out += concat("{\"tbl\":\"", t.name, "\",\"pk\":\"", row.pk, "\",\"cid\":\"",
                  col < 0 ? std::string_view("-1") : t.columns[static_cast<std::size_t>(col)].name,
                  "\",", col < 0 ? std::string_view("\"vt\":\"n\"") : std::string_view(value),
                  ",\"cv\":", std::to_string(cv), ",\"dv\":", std::to_string(site.db_version),
                  ",\"sid\":\"", site.id_base64, "\",\"cl\":", std::to_string(cl),
                  ",\"seq\":", std::to_string(seq++), "}");
    ++written;
    ++s.stats.change_rows;
    ++s.stats.rows_per_table[table];
    // A device that pulled since it last looked at the row holds the row as it was then.
    for (std::size_t i = 0; i < s.sites.size(); ++i) take_view(row, i);
    // A losing row is still written to the output; it just leaves the merged state as it was.
    if (!merge_into(row, col, cv, cl, value, s.stats)) ++s.stats.losing;
  };
  auto fresh_value = [&](const Column& c) {
    std::string v;
    s.value(v, c);
    return v;
  };
  // A row of the table this changeset has not touched, that the device knows, alive or not
  // in its view as asked.
  auto pick = [&](std::size_t table, bool alive) -> SyncRow* {
    auto& rows = s.synced[table];
    if (rows.empty()) return nullptr;
    // Gives up after eight tries, so a table whose rows are all touched or unsuitable cannot hang
    // the loop. The caller then skips the operation.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // Mostly one of the newest rows: the ones in use are edited over and over.
      const std::size_t hot = std::min<std::size_t>(rows.size(), 8);
      SyncRow& r =
          s.chance(0.8) ? rows[rows.size() - 1 - s.below(hot)] : rows[s.below(rows.size())];
      // At most one operation per row and changeset.
      if (r.touched == s.changeset) continue;
      const View& v = view_of(r);
      // Length 0 is even and would pass for deleted, though it means that the device has never
      // seen the row.
      if (v.cl != 0 && (v.cl % 2 == 1) == alive) return &r;
    }
    return nullptr;
  };
  // Every column of a row that is (again) alive, at version 1 with fresh values.
  auto all_columns = [&](std::size_t table, SyncRow& row, View& view) {
    const auto& cols = tables()[table].columns;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      // The view must be current here. emit receives this value by reference while refreshing
      // outdated views, and replacing these cells would pull the string away.
      view.cells[c] = {1, fresh_value(cols[c])};
      emit(table, row, static_cast<int>(c), 1, view.cl, view.cells[c].value);
    }
  };

  // The target is a minimum: the last operation is always completed, so an activity insert begun
  // one row short still adds all 35 columns. A target of 0 gives an empty array.
  while (written < target_rows) {
    if (ops_left_in_tx == 0) {
      // One to eight operations share a database version, and seq numbers their rows from 0.
      // Skipped operations use up their place too, so a version can end up without rows.
      ++site.db_version;
      seq = 0;
      ops_left_in_tx = 1 + s.below(8);
    }
    --ops_left_in_tx;
    s.clock += 0.5;
    const std::size_t table = s.pick_table(s.rng);
    const auto& cols = tables()[table].columns;
    const double op = std::uniform_real_distribution<double>(0.0, 1.0)(s.rng);

    // Fill each table to 16 rows first, so that the other operations have something to pick. After
    // that about 4% of operations insert, 66% edit, 22% resend, 5% delete and 3% reinsert.
    if (op < 0.04 || s.synced[table].size() < 16) {
      SyncRow row;
      row.pk = s.new_key(table, s.synced[table].size());
      // Starts below 1 so that the first column, sent at length 1, brings the row to life in
      // merge_into, which also counts it as live. Other devices' views taken before that merge
      // correctly show it as unknown.
      row.cl = 0;
      row.cells.resize(cols.size());
      row.views.resize(s.sites.size());
      row.touched = s.changeset;
      View& view = row.views[site_index];
      // Stamped with this changeset, so emit does not replace the view with the merged row, which
      // is still empty.
      view = {s.changeset, 1, std::vector<Cell>(cols.size())};
      all_columns(table, row, view);
      // Stored only once complete; this may reallocate the table and invalidate pointers that pick
      // returned earlier.
      s.synced[table].push_back(std::move(row));
      ++s.stats.inserts;
    } else if (op < 0.70) {
      // An edit of one to three columns on the device's view: a concurrent edit of a cell
      // another device edited since the view was taken lands at an equal or lower version.
      SyncRow* row = pick(table, true);
      if (!row) continue;
      row->touched = s.changeset;
      View& view = view_of(*row);
      // Every edit also sets updated_at, where the table has one, as the application does.
      std::vector<std::size_t> edited;
      const std::size_t n = 1 + s.below(std::min<std::size_t>(3, cols.size()));
      const std::size_t first = s.below(cols.size());
      for (std::size_t k = 0; k < n; ++k) {
        // Steps by 7 from a random start, wrapping around, to spread the edited columns. In
        // activity_group, with exactly 7 columns, the second step lands on the start again, and
        // the check below stops it from editing that column twice.
        const std::size_t c = (first + k * 7) % cols.size();
        if (k && c == first) break;
        edited.push_back(c);
      }
      for (std::size_t c = 0; c < cols.size(); ++c) {
        if (cols[c].name == "updated_at" &&
            std::find(edited.begin(), edited.end(), c) == edited.end())
          edited.push_back(c);
      }
      bool tie = false;
      for (const std::size_t c : edited) {
        Cell& cell = view.cells[c];
        cell = {cell.cv + 1, fresh_value(cols[c])};
        // Must be checked before emit, which merges the cell. Example: the view holds version 3
        // and another device has already merged 4; this edit is also sent as 4, and the values
        // decide.
        tie = tie || (row->cl == view.cl && row->cells[c].cv == cell.cv);
        emit(table, *row, static_cast<int>(c), cell.cv, view.cl, cell.value);
      }
      // Counted once per operation, as tied if at least one of its columns was.
      ++(tie ? s.stats.tied_updates : s.stats.updates);
    } else if (op < 0.92) {
      // The row sent again whole as the device holds it (a relayed batch repeated, a device
      // restored): mostly what was merged already, or older.
      SyncRow* row = pick(table, true);
      if (!row) continue;
      row->touched = s.changeset;
      const View& view = view_of(*row);
      for (std::size_t c = 0; c < cols.size(); ++c) {
        // Version 0 means that the device holds no version of this column to send.
        if (view.cells[c].cv == 0) continue;
        emit(table, *row, static_cast<int>(c), view.cells[c].cv, view.cl, view.cells[c].value);
      }
      ++s.stats.resends;
    } else if (op < 0.97) {
      SyncRow* row = pick(table, true);
      if (!row) continue;
      row->touched = s.changeset;
      View& view = view_of(*row);
      // From odd to even: deleted. The view changes as well, so the device can reinsert the row
      // later without pulling.
      ++view.cl;
      for (Cell& c : view.cells) c.cv = 0;
      // For a row-level change the causal length doubles as the column version.
      emit(table, *row, -1, view.cl, view.cl, {});
      ++s.stats.deletes;
    } else {
      SyncRow* row = pick(table, false);
      if (!row) continue;
      row->touched = s.changeset;
      View& view = view_of(*row);
      ++view.cl;
      // The sentinel goes first. If its length is new to the merged state, it zeroes the old
      // versions, and the columns that follow at version 1 all win.
      emit(table, *row, -1, view.cl, view.cl, {});
      all_columns(table, *row, view);
      ++s.stats.reinserts;
    }
  }
  out.push_back(']');
  return out;
}

// Returns the next changeset as one JSON array of at least target_rows change rows. Below the sync
// branch each row has a single state that any device may edit, so versions rise without stale
// views; concurrent edits are simulated by the tie below.
std::string HistoryGenerator::next_changeset(std::size_t target_rows) {
  State& s = *state_;
  // Raised first, because touched is compared with it and starts at 0, which must not match a
  // running changeset.
  ++s.changeset;
  if (s.shape == Shape::Sync) return sync_changeset(s, target_rows);
  Site& site = s.sites[s.below(s.sites.size())];
  std::string out = "[";
  std::size_t written = 0;
  std::uint64_t seq = 0;
  std::size_t ops_left_in_tx = 0;

  // Writes the start of a change row up to the comma before the value. The caller then appends the
  // value members, and end_row adds the clocks and closes the object; the three must run in that
  // order.
  auto begin_row = [&](std::size_t table, const Row& row, std::string_view cid) {
    if (written) out.push_back(',');
    out += "{\"tbl\":\"";
    out += tables()[table].name;
    out += concat("\",\"pk\":\"", row.pk, "\",\"cid\":\"");
    out += cid;
    out += "\",";
  };
  auto end_row = [&](std::size_t table, std::uint32_t cv, std::uint32_t cl) {
    out += concat(",\"cv\":", std::to_string(cv), ",\"dv\":", std::to_string(site.db_version),
                  ",\"sid\":\"", site.id_base64, "\",\"cl\":", std::to_string(cl),
                  ",\"seq\":", std::to_string(seq++), "}");
    ++written;
    ++s.stats.change_rows;
    ++s.stats.rows_per_table[table];
  };
  // Used for new and reinserted rows alike: every column restarts at version 1, whatever version
  // it had before a delete.
  auto all_columns = [&](std::size_t table, Row& row) {
    const auto& cols = tables()[table].columns;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      begin_row(table, row, cols[c].name);
      s.value(out, cols[c]);
      row.cv[c] = 1;
      end_row(table, 1, row.cl);
    }
  };
  // A random row of the table that this changeset has not touched yet, if one turns up.
  auto pick_row = [&](std::size_t table, bool alive) -> Row* {
    auto& rows = s.rows[table];
    if (rows.empty()) return nullptr;
    for (int attempt = 0; attempt < 8; ++attempt) {
      Row& r = rows[s.below(rows.size())];
      // Odd causal length means alive. The pointer is good only until a row is added to the table,
      // so use it within the same operation.
      if (r.touched != s.changeset && ((r.cl % 2) == 1) == alive) return &r;
    }
    return nullptr;
  };

  while (written < target_rows) {
    if (ops_left_in_tx == 0) {
      ++site.db_version;
      seq = 0;
      ops_left_in_tx = 1 + s.below(8);
    }
    --ops_left_in_tx;
    s.clock += 0.5;
    std::size_t table = s.pick_table(s.rng);
    const auto& cols = tables()[table].columns;
    double op = std::uniform_real_distribution<double>(0.0, 1.0)(s.rng);

    // About 30% inserts, 62% updates, 6.5% deletes and 1.5% reinserts, once the table holds 16
    // rows.
    if (op < 0.30 || s.rows[table].size() < 16) {
      Row row;
      row.pk = s.new_key(table, s.rows[table].size());
      row.cv.assign(cols.size(), 1);
      row.touched = s.changeset;
      all_columns(table, row);
      s.rows[table].push_back(std::move(row));
      ++s.stats.inserts;
      ++s.stats.live;
    } else if (op < 0.92) {
      Row* row = pick_row(table, true);
      if (!row) continue;
      row->touched = s.changeset;
      // A concurrent edit at the version another device already wrote: the runtime
      // settles it by comparing values.
      bool tie = s.chance(0.03);
      std::size_t n = 1 + s.below(std::min<std::size_t>(4, cols.size()));
      std::size_t first = s.below(cols.size());
      for (std::size_t k = 0; k < n; ++k) {
        std::size_t c = (first + k * 7) % cols.size();
        if (k && c == first) break;
        // A tie keeps the old version and sends a fresh value under it; a normal edit goes from,
        // say, 4 to 5.
        if (!tie) ++row->cv[c];
        begin_row(table, *row, cols[c].name);
        s.value(out, cols[c]);
        end_row(table, row->cv[c], row->cl);
      }
      ++(tie ? s.stats.tied_updates : s.stats.updates);
    } else if (op < 0.985) {
      Row* row = pick_row(table, true);
      if (!row) continue;
      row->touched = s.changeset;
      // Alive to deleted, for example 1 to 2. The column versions stay as they are, since a
      // reinsert resets them.
      ++row->cl;
      begin_row(table, *row, "-1");
      out += "\"vt\":\"n\"";
      end_row(table, row->cl, row->cl);
      ++s.stats.deletes;
      --s.stats.live;
    } else {
      Row* row = pick_row(table, false);
      if (!row) continue;
      row->touched = s.changeset;
      // Back to odd, for example 2 to 3. The sentinel row is written before the columns, which
      // then carry the new length.
      ++row->cl;
      begin_row(table, *row, "-1");
      out += "\"vt\":\"n\"";
      end_row(table, row->cl, row->cl);
      all_columns(table, *row);
      ++s.stats.reinserts;
      ++s.stats.live;
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace kestrove_tools::large_export
