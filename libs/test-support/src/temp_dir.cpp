/*
 * Creates a uniquely named directory under the system's temporary path and removes it with its
 * contents on destruction.
 */
#include "test_support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kestrove_test {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in pattern.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps removal failures from throwing in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kestrove_test
