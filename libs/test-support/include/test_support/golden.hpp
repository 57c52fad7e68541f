// The golden CRDT histories kept in the source tree (testdata/crdt-golden): per scenario,
// the changesets in relay order and the table state their replay must reach.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove_test {

const std::filesystem::path& golden_dir();
// The folder of one scenario ("basic", "random-910000", ...); not checked for existence,
// so a test can report exactly which one is missing.
std::filesystem::path golden_scenario(std::string_view name);
// Every scenario folder's name, sorted; empty when the histories are missing.
std::vector<std::string> golden_scenarios();
// An expected.json names each synchronised table by its family: family -> table.
const std::map<std::string, std::string>& golden_families();

}  // namespace kestrove_test
