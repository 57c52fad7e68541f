// Whole-file reads for tests.
#pragma once

#include <filesystem>
#include <string>

namespace kestrove_test {

// The file's bytes; empty when it cannot be read (the comparison that follows then fails).
std::string read_file(const std::filesystem::path& path);

}  // namespace kestrove_test
