// A private folder for one test, created empty and removed with its contents when the
// object goes away, whichever way the test ends.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrove_test {

class TempDir {
 public:
  // A new folder "<prefix>-XXXXXX" under the system's temporary directory (TMPDIR).
  // Throws std::system_error when it cannot be made; the test then fails, not skips.
  explicit TempDir(std::string_view prefix = "kestrove-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrove_test
