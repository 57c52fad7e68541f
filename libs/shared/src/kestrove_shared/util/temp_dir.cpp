#include "kestrove_shared/util/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kestrove_shared {

std::expected<TempDir, IoError> TempDir::create(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/";
  tmpl.append(prefix);
  tmpl += "-XXXXXX";
  // Registered before any signal can come between creating the directory and owning it.
  signal_cleanup::Deferral defer;
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(IoError::from_errno(errno, tmpl));
  return TempDir(std::move(tmpl));
}

TempDir::TempDir(std::filesystem::path path)
    : path_(std::move(path)),
      registration_(signal_cleanup::Registration::Kind::Directory, path_.c_str()) {}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), registration_(std::move(other.registration_)) {
  other.path_.clear();
}

TempDir::~TempDir() {
  // Without allocating: this also runs while an allocation failure unwinds.
  if (!path_.empty()) signal_cleanup::remove_tree(path_.c_str());
}

}  // namespace kestrove_shared
