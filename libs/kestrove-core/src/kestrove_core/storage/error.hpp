// Errors of the storage layer (database connection, migrations, cr-sqlite integration).
// Each renders a fixed prefix followed by its payload's display text.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "kestrove_core/sqlite/error.hpp"

namespace kestrove_core::storage {

using sqlite::SqliteError;

// Keeps the failing SqliteError whole beside its subject, so code that holds this type can still
// examine the SQLite error through sqlite(). That access ends once DatabaseError::crsqlite turns
// it into text.
class CrSqliteError {
 public:
  enum class Kind { LoadExtension, AsCrr };
  static CrSqliteError load_extension(std::string path, SqliteError e) {
    return CrSqliteError(Kind::LoadExtension, std::move(path), std::move(e));
  }
  static CrSqliteError as_crr(std::string table, SqliteError e) {
    return CrSqliteError(Kind::AsCrr, std::move(table), std::move(e));
  }
  Kind kind() const { return kind_; }
  const std::string& subject() const { return subject_; }  // the library path or the table
  const SqliteError& sqlite() const { return sqlite_; }
  std::string display() const {
    if (kind_ == Kind::LoadExtension) {
      return "failed to load cr-sqlite extension at " + subject_ + ": " + sqlite_.display();
    }
    return "crsql_as_crr('" + subject_ + "') failed: " + sqlite_.display();
  }

 private:
  CrSqliteError(Kind k, std::string s, SqliteError e)
      : kind_(k), subject_(std::move(s)), sqlite_(std::move(e)) {}
  Kind kind_;
  std::string subject_;
  SqliteError sqlite_;
};

// Flattens its cause to text when it is built: only the kind and a payload string survive, so
// callers can branch on kind() but cannot get an SQLite result code back. The prefix is added in
// display(), so a payload must not carry its own.
class DatabaseError {
 public:
  enum class Kind { CrSqlite, Open, Migration, Sqlite, NotFound, InvalidData, Serialisation };

  // Prefixes nest here. An as_crr failure on activity displays as "cr-sqlite:
  // crsql_as_crr('activity') failed: " followed by the SQLite error's text.
  static DatabaseError crsqlite(CrSqliteError e) {
    return DatabaseError(Kind::CrSqlite, e.display());
  }
  static DatabaseError open(const std::string& path, const SqliteError& e) {
    // The path is joined into the payload because there is one string to hold both. For a.db the
    // display reads "failed to open database at a.db: " and then the error.
    return DatabaseError(Kind::Open, path + ": " + e.display());
  }
  static DatabaseError migration(std::string text) {
    return DatabaseError(Kind::Migration, std::move(text));
  }
  static DatabaseError sqlite(const SqliteError& e) {
    return DatabaseError(Kind::Sqlite, e.display());
  }
  static DatabaseError not_found(std::string text) {
    return DatabaseError(Kind::NotFound, std::move(text));
  }
  static DatabaseError invalid_data(std::string text) {
    return DatabaseError(Kind::InvalidData, std::move(text));
  }
  static DatabaseError serialisation(std::string json_error_text) {
    return DatabaseError(Kind::Serialisation, std::move(json_error_text));
  }

  Kind kind() const { return kind_; }
  std::string display() const {
    switch (kind_) {
      case Kind::CrSqlite:
        return "cr-sqlite: " + payload_;
      case Kind::Open:
        return "failed to open database at " + payload_;
      case Kind::Migration:
        return "migration failed: " + payload_;
      case Kind::Sqlite:
        return "sqlite error: " + payload_;
      case Kind::NotFound:
        return "not found: " + payload_;
      case Kind::InvalidData:
        return "invalid data: " + payload_;
      case Kind::Serialisation:
        return "serialisation error: " + payload_;
    }
    // Reached only if kind_ holds no listed enumerator. Leaving out a default case lets compilers
    // warn when a new Kind has no text.
    return payload_;
  }

 private:
  DatabaseError(Kind k, std::string payload) : kind_(k), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;  // the payload's own display text
};

}  // namespace kestrove_core::storage
