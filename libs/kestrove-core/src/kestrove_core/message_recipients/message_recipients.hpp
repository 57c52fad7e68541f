// SQL scalar functions that let the schema's triggers link messages and activities to
// contacts by canonical email: kestrove_contact_email(value) and
// kestrove_message_contact_emails(sender, metadata). Registered on the write connection
// before any schema statement runs.
#pragma once

#include <expected>

#include "kestrove_core/sqlite/error.hpp"

struct sqlite3;

namespace kestrove_core::message_recipients {

// Registers kestrove_contact_email (1 argument), then kestrove_message_contact_emails
// (2 arguments): UTF-8, deterministic and innocuous. Stops at the first failed registration.
std::expected<void, sqlite::SqliteError> register_sql_functions(sqlite3* db);

}  // namespace kestrove_core::message_recipients
