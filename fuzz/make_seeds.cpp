// fuzz_make_seeds CORPUS_DIR: writes the generated seeds of the archive and manifest
// corpora: small signed archives from the export builder (also spoiled after signing),
// hostile containers laid out by hand, and the manifest and signature documents they
// carry. Seeds are written under fixed names and from fixed builder seeds, so rerunning
// rewrites the same bytes and leaves every other file (crash reproducers, hand-written
// seeds) alone. A new seed needs its row in corpus_outcome_test.cpp.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "export_builder.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;
namespace kt = kestrove_core::testing;

namespace {

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

kt::RawZipEntry raw(std::string name, std::string content = "data") {
  kt::RawZipEntry e;
  e.name = std::move(name);
  e.content = kt::to_bytes(content);
  return e;
}

// A small archive of the real layout, or nothing when the builder fails. Seeded, so
// rerunning writes the same bytes and the outcome table stays true.
std::optional<kt::BuiltArchive> small_archive(bool with_checkpoint, bool with_metadata) {
  kt::ExportBuilder b(with_checkpoint ? 2 : 1);
  auto history = kt::sample_changesets();
  std::size_t first = 0;
  if (with_checkpoint) {
    b.set_checkpoint("checkpoint-1", history.front(), 1);
    first = 1;
  }
  for (std::size_t i = first; i < history.size() && i < first + 2; ++i) {
    b.add_changeset("changeset-" + std::to_string(i), history[i]);
  }
  b.add_dataset("ds-label-1", "label", "inbox", R"({"name": "Inbox"})",
                with_metadata ? std::optional<std::string>(R"({"source": "imap"})") : std::nullopt);
  b.add_recovery_wrap("K7QD-9XWM-3HTB-E5RA-VN2C-8PJF");
  auto built = b.build();
  if (!built) {
    std::fprintf(stderr, "builder: %s\n", built.error().c_str());
    return std::nullopt;
  }
  return *built;
}

// The entries of a built archive as stored entries of a hand-laid one, documents first.
std::vector<kt::RawZipEntry> raw_entries(const kt::BuiltArchive& built) {
  std::vector<kt::RawZipEntry> entries;
  for (const char* name : {"manifest.json", "signature.json"}) {
    const auto& bytes = built.entries.at(name);
    entries.push_back(raw(name, std::string(bytes.begin(), bytes.end())));
  }
  for (const auto& [name, bytes] : built.entries) {
    if (name == "manifest.json" || name == "signature.json") continue;
    entries.push_back(raw(name, std::string(bytes.begin(), bytes.end())));
  }
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_DIR\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  const fs::path archives = corpus / "archive";
  const fs::path documents = corpus / "manifest";
  fs::create_directories(archives);
  fs::create_directories(documents);
  bool ok = true;

  // Whole archives as the application writes them.
  const std::pair<const char*, std::pair<bool, bool>> shapes[] = {
      {"valid-plain", {false, false}}, {"valid-checkpoint-metadata", {true, true}}};
  for (const auto& [name, shape] : shapes) {
    auto built = small_archive(shape.first, shape.second);
    if (!built) return 1;
    ok &= kt::write_zip(archives / (std::string(name) + ".zip"), built->entries).has_value();
    ok &= write_text(documents / (std::string(name) + "-manifest.json"), built->manifest_json);
    const auto& sig = built->entries.at("signature.json");
    ok &= write_text(documents / (std::string(name) + "-signature.json"),
                     std::string(sig.begin(), sig.end()));
  }

  // Signed archives spoiled after signing, each refused at a later step than the
  // container checks: the entry set, the signature, the digests, a document's file type.
  auto base = small_archive(false, false);
  if (!base) return 1;
  {
    auto entries = base->entries;
    entries["readme.txt"] = kt::to_bytes("extra");
    ok &= kt::write_zip(archives / "signed-extra-entry.zip", entries).has_value();
  }
  {
    auto entries = raw_entries(*base);
    auto dir = raw("blobs/", "");
    dir.external_attributes = kt::UNIX_DIRECTORY;
    entries.push_back(dir);
    ok &= kt::write_file(archives / "signed-directory-entry.zip", kt::build_raw_zip(entries))
              .has_value();
  }
  {
    auto entries = base->entries;
    auto& manifest = entries.at("manifest.json");
    manifest.insert(manifest.begin() + 1, ' ');
    ok &= kt::write_zip(archives / "signed-manifest-one-space-added.zip", entries).has_value();
  }
  {
    auto entries = base->entries;
    auto& blob = entries.at("changesets/changeset-1.bin");
    blob.back() ^= 0x01;
    ok &= kt::write_zip(archives / "signed-blob-one-bit-flipped.zip", entries).has_value();
  }
  {
    auto entries = raw_entries(*base);
    entries.front().external_attributes = kt::UNIX_SYMLINK;  // manifest.json
    ok &= kt::write_file(archives / "signed-manifest-symlink.zip", kt::build_raw_zip(entries))
              .has_value();
  }

  // Containers that must be refused, each with the property that makes it hostile.
  std::vector<std::pair<std::string, std::vector<kt::RawZipEntry>>> hostile;
  hostile.push_back({"traversal", {raw("manifest.json", "{}"), raw("../escape.bin")}});
  hostile.push_back({"absolute", {raw("manifest.json", "{}"), raw("/etc/passwd")}});
  hostile.push_back({"backslash", {raw("manifest.json", "{}"), raw("changesets\\a.bin")}});
  hostile.push_back({"dot-first", {raw("manifest.json", "{}"), raw("./a.bin")}});
  hostile.push_back({"dotdot-inside", {raw("manifest.json", "{}"), raw("a/../b.bin")}});
  hostile.push_back({"empty-name", {raw("manifest.json", "{}"), raw("")}});
  hostile.push_back({"signature-oversized",
                     {raw("manifest.json", "{}"), raw("signature.json", std::string(16385, ' '))}});
  hostile.push_back(
      {"repeated-name", {raw("manifest.json", "{}"), raw("a.bin", "one"), raw("a.bin", "two")}});
  {
    auto e = raw("a.bin", std::string(4096, 'a'));
    e.method = 8;
    e.declared_size = 16;
    hostile.push_back({"size-lie-short", {raw("manifest.json", "{}"), e}});
  }
  {
    auto e = raw("a.bin", "abc");
    e.declared_size = 1u << 30;
    hostile.push_back({"size-lie-huge", {raw("manifest.json", "{}"), e}});
  }
  {
    auto e = raw("bomb.bin", std::string(65536, '\0'));
    e.method = 8;
    hostile.push_back({"ratio", {raw("manifest.json", "{}"), e}});
  }
  {
    auto e = raw("a.bin");
    e.flags = 1;
    hostile.push_back({"encrypted-flag", {raw("manifest.json", "{}"), e}});
  }
  {
    auto e = raw("a.bin");
    e.method = 12;
    hostile.push_back({"bzip2-method", {raw("manifest.json", "{}"), e}});
  }
  {
    auto e = raw("link.bin", "/etc/passwd");
    e.external_attributes = kt::UNIX_SYMLINK;
    hostile.push_back({"symlink", {raw("manifest.json", "{}"), e}});
  }
  {
    auto e = raw("dir/", "");
    e.external_attributes = kt::UNIX_DIRECTORY;
    hostile.push_back({"directory", {raw("manifest.json", "{}"), e}});
  }
  {
    auto e = raw("a.bin", "abc");
    e.crc32 = 0xdeadbeef;
    hostile.push_back({"bad-crc", {raw("manifest.json", "{}"), e}});
  }
  {
    auto e = raw("a.bin");
    e.bad_local_signature = true;
    hostile.push_back({"bad-local-header", {raw("manifest.json", "{}"), e}});
  }
  {
    auto e = raw("a.bin", "abcdef");
    e.stored = kt::to_bytes("ab");
    hostile.push_back({"stored-short", {raw("manifest.json", "{}"), e}});
  }
  for (auto& [name, entries] : hostile) {
    ok &= kt::write_file(archives / ("hostile-" + name + ".zip"), kt::build_raw_zip(entries))
              .has_value();
  }
  kt::RawZipOptions multidisk;
  multidisk.disk_number = 1;
  ok &= kt::write_file(archives / "hostile-multidisk.zip",
                       kt::build_raw_zip({raw("manifest.json", "{}")}, multidisk))
            .has_value();
  kt::RawZipOptions zip64;
  zip64.zip64 = true;
  ok &= kt::write_file(archives / "hostile-zip64.zip",
                       kt::build_raw_zip({raw("manifest.json", "{}"), raw("a.bin")}, zip64))
            .has_value();
  kt::RawZipOptions offset;
  offset.base_offset = 100;
  ok &= kt::write_file(archives / "hostile-prefixed.zip",
                       kt::build_raw_zip({raw("manifest.json", "{}"), raw("a.bin")}, offset))
            .has_value();
  ok &= write_text(archives / "hostile-empty.zip", "");
  ok &= kt::write_file(archives / "empty-archive.zip", kt::build_raw_zip({})).has_value();
  ok &= write_text(archives / "hostile-not-zip.zip", "PK\x05\x06 not really");

  if (!ok) {
    std::fprintf(stderr, "writing the seeds failed\n");
    return 1;
  }
  return 0;
}
