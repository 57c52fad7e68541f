// A private scratch folder for one harness process, removed when the process exits
// normally. Engines run many inputs per process, so it is made once.
#pragma once

#include <filesystem>

#include "test_support/temp_dir.hpp"

namespace kestrove_fuzz {

inline const std::filesystem::path& scratch_dir() {
  static const kestrove_test::TempDir dir("kestrove-fuzz");
  return dir.path();
}

}  // namespace kestrove_fuzz
