#include "crsqlite_path.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace kestrove_decrypt {

std::expected<std::filesystem::path, kestrove_core::export_::ExportError> resolve_crsqlite_path(
    const std::optional<std::filesystem::path>& explicit_path) {
  std::vector<std::filesystem::path> candidates;
  if (explicit_path) {
    candidates.push_back(*explicit_path);
  } else {
    if (const char* env = std::getenv("CRSQLITE_PATH")) candidates.emplace_back(env);
    // The kernel names the executable's real file here, with every symbolic link resolved,
    // so a command linked onto PATH still looks in the directory it was installed in.
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
      for (const char* name : {"crsqlite.dylib", "libcrsqlite.so", "crsqlite.dll"}) {
        candidates.push_back(exe.parent_path() / name);
      }
    }
  }
  for (const auto& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
  }
  return std::unexpected(kestrove_core::export_::ExportError::missing_crsqlite());
}

}  // namespace kestrove_decrypt
