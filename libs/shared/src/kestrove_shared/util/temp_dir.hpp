// A private temporary directory that goes, with everything in it, when its owner does, on
// every path, a signal included.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/signal_cleanup.hpp"

namespace kestrove_shared {

class TempDir {
 public:
  // A new mode-0700 directory named `prefix`-XXXXXX under $TMPDIR (or /tmp).
  static std::expected<TempDir, IoError> create(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path);
  std::filesystem::path path_;
  signal_cleanup::Registration registration_;
};

}  // namespace kestrove_shared
