/*
 * Reads a whole file as raw bytes; one that cannot be opened yields an empty string.
 */
#include "test_support/files.hpp"

#include <fstream>
#include <sstream>

namespace kestrove_test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kestrove_test
