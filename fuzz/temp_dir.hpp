// A private scratch folder for one harness process, removed when the process exits
// normally. Engines run many inputs per process, so it is made once.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrove_fuzz {

inline const std::filesystem::path& scratch_dir() {
  // Never destroyed, so the exit handler can still read it.
  static const std::filesystem::path* dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "kestrove-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    auto* made = new std::filesystem::path(templ);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return made;
  }();
  return *dir;
}

}  // namespace kestrove_fuzz
