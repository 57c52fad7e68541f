#include "test_support/golden.hpp"

#include <algorithm>
#include <system_error>

namespace kestrove_test {

const std::filesystem::path& golden_dir() {
  static const std::filesystem::path dir =
      std::filesystem::path(KESTROVE_TESTDATA_DIR) / "crdt-golden";
  return dir;
}

std::filesystem::path golden_scenario(std::string_view name) {
  return golden_dir() / name;
}

std::vector<std::string> golden_scenarios() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(golden_dir(), ec)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestrove_test
