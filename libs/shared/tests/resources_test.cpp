// The owners of descriptors and temporary directories: each resource is released exactly
// once, by whoever holds it last.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "kestrove_shared/util/temp_dir.hpp"
#include "kestrove_shared/util/unique_fd.hpp"

namespace fs = std::filesystem;
using kestrove_shared::TempDir;
using kestrove_shared::UniqueFd;

namespace {

// Reads the descriptor's flags, which fails once it is closed. Numbers are reused, so a check is
// only meaningful before anything else is opened.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhoeverHoldsItLast) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    // Locals are destroyed in reverse order, so `third` closes the descriptor first; the two
    // emptied owners that follow must leave the number alone.
    third = std::move(second);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  int released = -1;
  {
    UniqueFd owner(raw);
    released = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(is_open(released));  // the new owner, not the old, closes it
  UniqueFd adopt(released);
  // Opened while `released` is still open, so the two numbers differ and the checks after reset()
  // can tell the closed one from the one kept.
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  adopt.reset(other);
  EXPECT_FALSE(is_open(released));
  EXPECT_TRUE(is_open(other));
}

TEST(TempDir, PrivateDirectoryRemovedWithItsContentsByItsLastOwner) {
  // The process id keeps concurrent runs apart, and the path is computed before TMPDIR is pointed
  // at it.
  const fs::path base =
      fs::temp_directory_path() / ("resources-test-" + std::to_string(::getpid()));
  fs::create_directories(base);
  ASSERT_EQ(::setenv("TMPDIR", base.c_str(), 1), 0);
  fs::path path;
  {
    auto created = TempDir::create("owner");
    ASSERT_TRUE(created.has_value());
    path = created->path();
    EXPECT_EQ(path.parent_path(), base);
    EXPECT_EQ(path.filename().string().rfind("owner-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(path / "nested" / "deeper");
    std::ofstream(path / "nested" / "deeper" / "file") << "x";
    std::optional<TempDir> moved(std::move(*created));
    // Assigning an error destroys the moved-from TempDir inside `created`; the folder must survive
    // that, since `moved` owns it now.
    created = std::unexpected(kestrove_shared::IoError::from_errno(ENOENT));
    EXPECT_TRUE(fs::exists(path / "nested" / "deeper" / "file"));
  }
  EXPECT_FALSE(fs::exists(path));

  // With a parent that does not exist, create() has to report an error.
  ASSERT_EQ(::setenv("TMPDIR", (base / "missing").c_str(), 1), 0);
  EXPECT_FALSE(TempDir::create("owner").has_value());
  ::unsetenv("TMPDIR");
  fs::remove_all(base);
}

}  // namespace
