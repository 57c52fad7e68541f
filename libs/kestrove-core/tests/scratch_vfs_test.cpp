// The scratch VFS: its file reads back what was written, with a file's zeros in gaps and past
// a truncation, the same in memory and on disk; it moves to an unnamed file past its cap;
// SQL on top of it commits, rolls back and shrinks across the move.
#include "kestrove_core/sqlite/scratch_vfs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrove_core/sqlite/sqlite.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sqlite = kestrove_core::sqlite;
namespace scratch_vfs = kestrove_core::sqlite::scratch_vfs;
using kestrove_test::TempDir;

constexpr std::size_t MIB = std::size_t{1} << 20;
// The main database file's chunks: the first ones grow from 64 KiB, doubling, to this size,
// which every later one has.
constexpr std::size_t MAIN_CHUNK = 2 * MIB;
constexpr std::size_t NO_CAP = std::size_t{1} << 40;

sqlite::Connection open_scratch(const fs::path& path, std::size_t cap) {
  EXPECT_TRUE(scratch_vfs::ensure_registered());
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 scratch_vfs::NAME);
  sqlite::Connection connection(raw);
  EXPECT_EQ(rc, SQLITE_OK);
  EXPECT_TRUE(scratch_vfs::set_memory_cap(raw, cap));
  return connection;
}

sqlite3_file* file_of(sqlite3* db) {
  sqlite3_file* file = nullptr;
  EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
  return file;
}

int write_text(sqlite3_file* f, std::size_t offset, const std::string& text) {
  return f->pMethods->xWrite(f, text.data(), static_cast<int>(text.size()),
                             static_cast<sqlite3_int64>(offset));
}

std::string read_text(sqlite3_file* f, std::size_t offset, std::size_t n, int* rc = nullptr) {
  std::string out(n, '?');
  const int got =
      f->pMethods->xRead(f, out.data(), static_cast<int>(n), static_cast<sqlite3_int64>(offset));
  if (rc != nullptr) *rc = got;
  return out;
}

std::size_t size_of(sqlite3_file* f) {
  sqlite3_int64 size = -1;
  EXPECT_EQ(f->pMethods->xFileSize(f, &size), SQLITE_OK);
  return static_cast<std::size_t>(size);
}

std::string text_of(sqlite3* db, const char* sql) {
  auto stmt = sqlite::Statement::prepare(db, sql);
  if (!stmt) return "error: " + stmt.error().message;
  auto row = stmt->step();
  if (!row || !*row) return "no row";
  return std::string(stmt->column_text(0));
}

bool folder_is_empty(const fs::path& dir) {
  return fs::directory_iterator(dir) == fs::directory_iterator();
}

// Each case's writes, truncations and reads must give a file's results whether the file is
// held in memory, on disk (cap 0) or split between them (a cap inside the bytes written).
TEST(ScratchVfs, FileBehavesAlikeInMemoryAndOnDisk) {
  struct Case {
    const char* name;
    std::function<void(sqlite3_file*)> steps;
    std::size_t size;
    std::size_t check_at;
    std::string content;  // expected at check_at
  };
  const std::string z3(3, '\0');
  // Distinct bytes over 3 MiB, across every growing chunk and into the fixed-size ones.
  std::string pattern(3 * MIB, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 23);
  const std::vector<Case> cases = {
      {"write across a chunk boundary",
       [](sqlite3_file* f) { write_text(f, MAIN_CHUNK - 2, "abcd"); }, MAIN_CHUNK + 2,
       MAIN_CHUNK - 3, std::string(1, '\0') + "abcd"},
      {"write past the end leaves zeros", [](sqlite3_file* f) { write_text(f, 10, "x"); }, 11, 7,
       z3 + "x"},
      {"overwrite inside",
       [](sqlite3_file* f) {
         write_text(f, 0, "0123456789");
         write_text(f, 3, "ab");
       },
       10, 0, "012ab56789"},
      {"no stale bytes after a shrink and regrowth",
       [](sqlite3_file* f) {
         write_text(f, 0, "XXXXXXXXXX");
         f->pMethods->xTruncate(f, 5);
         write_text(f, 8, "Y");
       },
       9, 0, "XXXXX" + z3 + "Y"},
      {"no stale chunks after a shrink below a chunk",
       [](sqlite3_file* f) {
         write_text(f, 2 * MIB, "old");
         f->pMethods->xTruncate(f, 4);
         write_text(f, 2 * MIB + 3, "new");
       },
       2 * MIB + 6, 2 * MIB, z3 + "new"},
      {"write across the growing chunks", [&](sqlite3_file* f) { write_text(f, 5, pattern); },
       5 + pattern.size(), 0, std::string(5, '\0') + pattern},
      {"no stale bytes after a shrink into a small chunk and regrowth",
       [](sqlite3_file* f) {
         write_text(f, MIB + 10, "old");
         f->pMethods->xTruncate(f, 70000);
         write_text(f, MIB + 13, "new");
       },
       MIB + 16, MIB + 10, z3 + "new"},
      {"truncate grows with zeros",
       [](sqlite3_file* f) {
         write_text(f, 0, "ab");
         f->pMethods->xTruncate(f, 5);
       },
       5, 0, "ab" + z3},
  };
  for (const Case& c : cases) {
    for (const std::size_t cap : {NO_CAP, std::size_t{0}, std::size_t{6}, MIB}) {
      SCOPED_TRACE(std::string(c.name) + ", memory cap " + std::to_string(cap));
      TempDir dir;
      auto db = open_scratch(dir.path() / "f.sqlite", cap);
      sqlite3_file* f = file_of(db.get());
      c.steps(f);
      EXPECT_EQ(size_of(f), c.size);
      EXPECT_EQ(read_text(f, c.check_at, c.content.size()), c.content);
      // A read past the end is short, and its missing part reads as zeros.
      int rc = SQLITE_OK;
      EXPECT_EQ(read_text(f, c.size - 1, 3, &rc).substr(1), std::string(2, '\0'));
      EXPECT_EQ(rc, SQLITE_IOERR_SHORT_READ);
      auto where = scratch_vfs::placement(db.get());
      ASSERT_TRUE(where);
      EXPECT_EQ(where->on_disk, c.size > cap);
      EXPECT_EQ(where->bytes, c.size);
      EXPECT_TRUE(folder_is_empty(dir.path()));
    }
  }
}

// What lies past the cap goes to disk, and everything reads back; the folder still shows no
// file, since the one on disk has no name. The cap is fixed before the first write.
TEST(ScratchVfs, FilePastItsCapGoesToAnUnnamedFile) {
  TempDir dir;
  auto db = open_scratch(dir.path() / "f.sqlite", 2 * MIB + MIB / 2);
  sqlite3_file* f = file_of(db.get());
  std::string block(4096, '\0');
  for (std::size_t i = 0; i < 640; ++i) {  // 2.5 MiB, up to the cap exactly
    block.replace(0, 8, std::to_string(10000000 + i));
    ASSERT_EQ(write_text(f, i * 4096, block), SQLITE_OK);
  }
  EXPECT_FALSE(scratch_vfs::placement(db.get())->on_disk);
  ASSERT_EQ(write_text(f, 640 * 4096, "tail"), SQLITE_OK);
  EXPECT_TRUE(scratch_vfs::placement(db.get())->on_disk);
  for (std::size_t i : {std::size_t{0}, std::size_t{255}, std::size_t{256}, std::size_t{639}}) {
    EXPECT_EQ(read_text(f, i * 4096, 8), std::to_string(10000000 + i));
  }
  EXPECT_EQ(read_text(f, 640 * 4096 - 2, 6), std::string(2, '\0') + "tail");
  EXPECT_TRUE(folder_is_empty(dir.path()));
  EXPECT_EQ(scratch_vfs::set_memory_cap(db.get(), NO_CAP).error().code, SQLITE_MISUSE);
}

// A database that outgrows its cap in the middle of a transaction: the transaction still
// rolls back, a later one commits, VACUUM shrinks the file, and every row reads back.
TEST(ScratchVfs, DatabaseSurvivesOutgrowingItsCapRollbackAndShrink) {
  TempDir dir;
  auto db = open_scratch(dir.path() / "f.sqlite", 512 * 1024);
  sqlite3* c = db.get();
  ASSERT_TRUE(sqlite::exec(c,
                           "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = MEMORY;"
                           "PRAGMA synchronous = OFF; PRAGMA cache_size = -64;"
                           "CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT);"
                           "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                           "WHERE n < 500) INSERT INTO t SELECT n, printf('%.500c', 'a') FROM s"));
  EXPECT_FALSE(scratch_vfs::placement(c)->on_disk);

  ASSERT_TRUE(sqlite::exec(c,
                           "BEGIN; WITH RECURSIVE s(n) AS (SELECT 501 UNION ALL SELECT n + 1 "
                           "FROM s WHERE n < 3000) INSERT INTO t SELECT n, printf('%.500c', 'b') "
                           "FROM s; UPDATE t SET v = 'c' WHERE n <= 500"));
  EXPECT_TRUE(scratch_vfs::placement(c)->on_disk);
  ASSERT_TRUE(sqlite::exec(c, "ROLLBACK"));
  EXPECT_EQ(text_of(c, "SELECT count(*) || ' ' || sum(v = printf('%.500c', 'a')) FROM t"),
            "500 500");

  ASSERT_TRUE(sqlite::exec(c,
                           "WITH RECURSIVE s(n) AS (SELECT 501 UNION ALL SELECT n + 1 FROM s "
                           "WHERE n < 3000) INSERT INTO t SELECT n, printf('%.500c', 'd') FROM s"));
  const std::size_t grown = scratch_vfs::placement(c)->bytes;
  ASSERT_TRUE(sqlite::exec(c, "DELETE FROM t WHERE n > 100; VACUUM"));
  EXPECT_LT(scratch_vfs::placement(c)->bytes, grown / 10);
  ASSERT_TRUE(sqlite::exec(c, "INSERT INTO t VALUES (5000, 'e')"));
  EXPECT_EQ(text_of(c, "SELECT count(*) || ' ' || sum(length(v)) FROM t"),
            std::to_string(101) + " " + std::to_string(100 * 500 + 1));
  EXPECT_EQ(text_of(c, "PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(folder_is_empty(dir.path()));
}

TEST(ScratchVfs, OtherDatabasesAreNotItsOwn) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  sqlite::Connection db(raw);
  EXPECT_EQ(scratch_vfs::set_memory_cap(raw, 1).error().code, SQLITE_NOTFOUND);
  EXPECT_EQ(scratch_vfs::placement(raw).error().code, SQLITE_NOTFOUND);
}

}  // namespace
