/*
 * Locates the golden scenarios in the test data directory fixed at build time, and maps each
 * synced table's family to its name. Path and map are built on first use and then shared by
 * reference.
 */
#include "test_support/golden.hpp"

#include <algorithm>
#include <system_error>

#include "kestrove_core/storage/synced_tables.hpp"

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
  // With ec passed, a missing directory gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(golden_dir(), ec)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so sorting keeps test runs repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

const std::map<std::string, std::string>& golden_families() {
  static const std::map<std::string, std::string> families = [] {
    std::map<std::string, std::string> map;
    for (const auto& table : kestrove_core::storage::SYNCED_TABLES)
      map.emplace(table.family, table.name);
    return map;
  }();
  return families;
}

}  // namespace kestrove_test
