// SQL scalar functions over the contact identity helpers (see message_recipients.hpp).
#include "kestrove_core/message_recipients/message_recipients.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_core/channel_normalization/channel_normalization.hpp"
#include "kestrove_core/sqlite/sqlite.hpp"
#include "kestrove_shared/util/json.hpp"
#include "kestrove_shared/util/text.hpp"

namespace kestrove_core::message_recipients {

namespace {

namespace json = kestrove_shared::json;
using channel_normalization::canonical_email;
using channel_normalization::extract_address;

// NULL is absent; valid UTF-8 text is read as is. Anything else fails the statement
// (sqlite3_result_error is set) and gives false.
bool read_text_argument(sqlite3_context* ctx, sqlite3_value* value, const char* function,
                        std::optional<std::string_view>& out) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      out.reset();
      return true;
    case SQLITE_TEXT: {
      // The text is fetched before its length: this call may convert the value to UTF-8, and
      // sqlite3_value_bytes then counts the converted bytes. The view handed out points into
      // SQLite's memory, so it must not be kept beyond the SQL function call.
      const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
      std::string_view text(data != nullptr ? data : "",
                            static_cast<std::size_t>(sqlite3_value_bytes(value)));
      if (!kestrove_shared::text::is_valid_utf8(text)) {
        // SQLite copies the message, so the temporary string may go at the end of the statement.
        sqlite3_result_error(ctx, (std::string(function) + ": argument is not valid UTF-8").c_str(),
                             -1);
        return false;
      }
      out = text;
      return true;
    }
    // Numbers and blobs are refused, not converted: 42 is an error, not the text "42".
    default:
      sqlite3_result_error(ctx, (std::string(function) + ": argument must be TEXT or NULL").c_str(),
                           -1);
      return false;
  }
}

// Both SQL functions get their emails through here, so an address has the same canonical text in
// either result and the two can be compared.
std::optional<std::string> contact_email_of(std::string_view candidate) {
  return canonical_email(extract_address(candidate));
}

void contact_email(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::optional<std::string_view> value;
  if (!read_text_argument(ctx, argv[0], "kestrove_contact_email", value)) return;
  // A NULL argument and a text without a usable address both end as SQL NULL, not as an error.
  std::optional<std::string> email = value ? contact_email_of(*value) : std::nullopt;
  if (!email) {
    sqlite3_result_null(ctx);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy, needed because email is destroyed on return.
  sqlite3_result_text64(ctx, email->data(), email->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The recipient candidates of the metadata's "to" and "cc" members ("bcc" is private to
// the sender and never links a contact). Malformed metadata contributes nothing.
void append_metadata_candidates(std::string_view metadata, std::vector<std::string>& candidates) {
  std::optional<json::Value> parsed = json::parse(metadata);
  if (!parsed || !parsed->is<json::Object>()) return;
  const json::Object& object = parsed->get<json::Object>();
  for (std::string_view name : {"to", "cc"}) {
    // Names match exactly, so a member called "To" is passed over.
    auto member = std::ranges::find(object, name, &json::Member::first);
    if (member == object.end()) continue;
    const json::Value& value = member->second;
    // A string is treated as a whole address header and may give several candidates; a string
    // inside an array is taken as one candidate and not split.
    if (value.is<std::string>()) {
      for (std::string& entry :
           channel_normalization::split_address_header(value.get<std::string>())) {
        candidates.push_back(std::move(entry));
      }
    } else if (value.is<json::Array>()) {
      for (const json::Value& element : value.get<json::Array>()) {
        // An element of another type is skipped without losing its neighbours: an array of two
        // strings and a number gives two candidates.
        if (element.is<std::string>()) candidates.push_back(element.get<std::string>());
      }
    }
  }
}

// The result is a JSON array even when nothing was found ("[]"), unlike contact_email, which gives
// NULL.
void message_contact_emails(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::optional<std::string_view> sender;
  std::optional<std::string_view> metadata;
  if (!read_text_argument(ctx, argv[0], "kestrove_message_contact_emails", sender)) return;
  // A metadata argument of the wrong type or encoding fails the statement, whereas valid text that
  // is not a JSON object merely adds no candidates.
  if (!read_text_argument(ctx, argv[1], "kestrove_message_contact_emails", metadata)) return;

  std::vector<std::string> candidates;
  if (sender) candidates.emplace_back(*sender);
  if (metadata) append_metadata_candidates(*metadata, candidates);

  std::vector<std::string> emails;
  for (const std::string& candidate : candidates) {
    if (auto email = contact_email_of(candidate)) emails.push_back(std::move(*email));
  }
  // unique drops only adjacent repeats, so the sort must come first: b, a, b becomes a, b, b and
  // then a, b. Sorting also makes the output independent of the order in which sender, "to" and
  // "cc" named the addresses.
  std::ranges::sort(emails);
  auto duplicates = std::ranges::unique(emails);
  emails.erase(duplicates.begin(), duplicates.end());

  std::string out = "[";
  for (std::size_t i = 0; i < emails.size(); ++i) {
    // A comma goes before each element but the first, so two emails give one comma and an empty
    // list none.
    if (i > 0) out.push_back(',');
    json::append_quoted(out, emails[i]);
  }
  out.push_back(']');
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// SQLite is C: an exception must not unwind through it. Any failure of `F` becomes the
// statement's error instead.
template <void (*F)(sqlite3_context*, int, sqlite3_value**)>
void guarded(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  // The bad_alloc handler must stay ahead of the std::exception one, its base class, or running
  // out of memory would be reported as an ordinary error text.
  try {
    F(ctx, argc, argv);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(ctx, "unexpected failure", -1);
  }
}

}  // namespace

std::expected<void, sqlite::SqliteError> register_sql_functions(sqlite3* db) {
  // SQLITE_DETERMINISTIC is a promise that equal arguments give equal results, so neither function
  // may come to depend on outside state. SQLITE_INNOCUOUS lets triggers and views call them even
  // where the schema is not trusted.
  constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  // SQLite enforces the argument count given here, which is why the functions index argv without
  // looking at argc.
  if (sqlite3_create_function_v2(db, "kestrove_contact_email", 1, flags, nullptr,
                                 guarded<contact_email>, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite::last_error(db));
  }
  if (sqlite3_create_function_v2(db, "kestrove_message_contact_emails", 2, flags, nullptr,
                                 guarded<message_contact_emails>, nullptr, nullptr,
                                 nullptr) != SQLITE_OK) {
    // The first function stays registered on the connection when this one fails.
    return std::unexpected(sqlite::last_error(db));
  }
  return {};
}

}  // namespace kestrove_core::message_recipients
