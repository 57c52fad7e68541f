// Archive intake on whole archive files: opening with the container limits, bounded reads
// of the two documents and of every entry, the entry-set check and the blob map. When the
// archive's own manifest is unusable, a manifest naming every entry as a blob stands in,
// so the blob reads are reached on any archive libzip will open.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kestrove_core/export/archive.hpp"
#include "kestrove_shared/export/manifest.hpp"
#include "temp_dir.hpp"

namespace ex = kestrove_core::export_;
namespace shared = kestrove_shared::export_;

namespace {

const std::filesystem::path& archive_path() {
  static const std::filesystem::path path = kestrove_fuzz::scratch_dir() / "input.zip";
  return path;
}

bool write_input(const std::uint8_t* data, std::size_t size) {
  std::ofstream out(archive_path(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out.flush());
}

shared::ExportManifest stand_in_manifest(const ex::ExportArchive& archive) {
  shared::ExportManifest manifest;
  for (const auto& name : archive.entry_names()) {
    if (name == ex::MANIFEST_ENTRY || name == ex::SIGNATURE_ENTRY) continue;
    shared::ChangesetExportRecord record;
    record.blob_path = name;
    manifest.changesets.push_back(std::move(record));
  }
  return manifest;
}

bool verbose_replay() {
  return std::getenv("KESTROVE_FUZZ_VERBOSE") != nullptr;
}

void read_blobs(ex::ExportArchive& archive, const shared::ExportManifest& manifest) {
  static const bool verbose = verbose_replay();
  if (auto set = ex::check_entry_set(archive, manifest); !set) {
    FUZZ_CHECK(!set.error().message().empty());
  }
  auto blobs = ex::read_blob_map(archive, manifest);
  if (!blobs) {
    FUZZ_CHECK(!blobs.error().message().empty());
    if (verbose) std::fprintf(stderr, "blob read refused: %s\n", blobs.error().message().c_str());
    return;
  }
  if (verbose) std::fprintf(stderr, "read %zu blobs\n", blobs->size());
  for (const auto& [name, bytes] : *blobs) {
    if (verbose) std::fprintf(stderr, "  %s: %zu bytes\n", name.c_str(), bytes.size());
    FUZZ_CHECK(archive.entry_names().contains(name));
    FUZZ_CHECK(bytes.size() <= ex::MAX_BLOB_BYTES);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!write_input(data, size)) std::abort();
  // KESTROVE_FUZZ_VERBOSE=1 shows how each replayed archive was refused.
  static const bool verbose = verbose_replay();
  auto archive = ex::open_export_archive(archive_path());
  if (!archive) {
    FUZZ_CHECK(!archive.error().message().empty());
    if (verbose) std::fprintf(stderr, "refused: %s\n", archive.error().message().c_str());
    return 0;
  }
  for (const auto& name : archive->entry_names()) FUZZ_CHECK(ex::is_container_safe_name(name));

  auto manifest_bytes =
      ex::read_entry_bounded(*archive, ex::MANIFEST_ENTRY, ex::MAX_MANIFEST_BYTES);
  auto signature_bytes =
      ex::read_entry_bounded(*archive, ex::SIGNATURE_ENTRY, ex::MAX_SIGNATURE_BYTES);
  if (signature_bytes) FUZZ_CHECK(signature_bytes->size() <= ex::MAX_SIGNATURE_BYTES);

  // Every entry once more under a tiny cap: reading must stop at the cap, never past it.
  for (const auto& name : archive->entry_names()) {
    auto small = ex::read_entry_bounded(*archive, name, 16);
    if (small) FUZZ_CHECK(small->size() <= 16);
  }

  if (manifest_bytes) {
    std::string_view text(reinterpret_cast<const char*>(manifest_bytes->data()),
                          manifest_bytes->size());
    auto manifest = shared::parse_manifest(text, manifest_bytes->capacity());
    if (manifest && manifest->validate_shape()) {
      (void)ex::check_signed_byte_limit(*manifest);
      read_blobs(*archive, *manifest);
      return 0;
    }
  }
  read_blobs(*archive, stand_in_manifest(*archive));
  return 0;
}
