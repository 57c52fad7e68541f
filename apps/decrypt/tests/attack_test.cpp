// Hostile archives against the built binary: a signed export whose blobs are swapped for
// deflate streams that inflate far past what they declare, a central directory of a
// million records, entry names written without the UTF-8 flag, and entry names that would
// drive the terminal the error is read on. Memory is the child's peak resident set, as the
// kernel accounts it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export_builder.hpp"
#include "hostile_archives.hpp"
#include "support/run.hpp"
#include "test_support/temp_dir.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;
namespace kt = kestrove_core::testing;

namespace {

const std::string CODE = "K7QD9XWM3HTBE5RAVN2C8PJF";
constexpr long MEGABYTE_KIB = 1000 * 1000 / 1024;

class AttackTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "code.txt") << CODE; }

  // Runs the decryptor on `archive` in raw mode.
  e2e::Result run(const fs::path& archive) {
    return e2e::run(
        e2e::decryptor(),
        {archive.string(), (dir_ / "out.json").string(), "recovery-code", "--secret-file",
         (dir_ / "code.txt").string(), "--public-key", key_, "--raw-change-log"});
  }

  kestrove_test::TempDir tmp_{"kestrove-attack"};
  const fs::path dir_ = tmp_.path();
  std::string key_;
};

std::vector<kt::RawZipEntry> as_raw_entries(const kt::BuiltArchive& built) {
  std::vector<kt::RawZipEntry> entries;
  for (const auto& [name, bytes] : built.entries) {
    kt::RawZipEntry e;
    e.name = name;
    e.content = bytes;
    entries.push_back(std::move(e));
  }
  return entries;
}

// The address sanitizer's shadow memory and quarantine inflate peak RSS past any bound that
// speaks of the program itself; those builds check the outcomes only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RSS_BOUNDS_HOLD = false;
#else
constexpr bool RSS_BOUNDS_HOLD = true;
#endif

}  // namespace

TEST_F(AttackTest, SwappedBlobsAreReadOnlyAsFarAsTheirSignedSize) {
  // A legitimately signed export (no key needed to tamper with it): its four blobs are
  // replaced by streams that declare 4 KiB and inflate to 256 MiB each.
  kt::ExportBuilder b(21);
  b.add_recovery_wrap(CODE);
  b.add_changeset("cs-1", kt::sample_changesets()[0]);
  b.add_changeset("cs-2", kt::sample_changesets()[1]);
  b.add_dataset("ds-1", "note", "n", "{\"text\":\"hello\"}");
  auto built = b.build();
  ASSERT_TRUE(built.has_value()) << built.error();
  key_ = b.public_key_base64();
  const fs::path archive = dir_ / "swapped.zip";
  ASSERT_EQ(built->entries.size(), 6u);
  ASSERT_TRUE(kt::write_file(
                  archive, kt::with_inflating_blobs(built->entries, std::uint64_t{256} << 20, 4096))
                  .has_value());

  e2e::Result r = run(archive);
  EXPECT_EQ(r.status, 1) << r.err;
  // The first blob in digest order fails its length check, as any longer blob does.
  EXPECT_NE(r.err.find("ciphertext digest mismatch for changesets/cs-1.bin"), std::string::npos)
      << r.err;
  if (RSS_BOUNDS_HOLD) {
    EXPECT_LT(r.peak_rss_kib, 150 * MEGABYTE_KIB) << "KiB peak RSS";
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.json"));
}

TEST_F(AttackTest, OversizedDirectoryIsRefusedBeforeItIsIndexed) {
  // An unsigned archive: one local header and a million central records naming distinct
  // entries, behind ZIP64 end records that state the count.
  constexpr std::uint64_t RECORDS = 1000000;
  key_ = kt::ExportBuilder(3).public_key_base64();
  const fs::path archive = dir_ / "directory.zip";
  ASSERT_TRUE(kt::write_large_directory(archive, RECORDS).has_value());

  e2e::Result r = run(archive);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Error: archive exceeds safety limits\n"), std::string::npos) << r.err;
  if (RSS_BOUNDS_HOLD) {
    EXPECT_LT(r.peak_rss_kib, 100 * MEGABYTE_KIB) << "KiB peak RSS";
  }
}

TEST_F(AttackTest, ControlBytesInNamesWithoutTheUtf8FlagAreThemselves) {
  // Blob paths may hold control characters; an archiver that leaves the UTF-8 flag off
  // for an ASCII name still means those bytes.
  kt::ExportBuilder b(5);
  b.add_recovery_wrap(CODE);
  b.add_changeset("cs-1", kt::sample_changesets()[0]);
  b.edit_manifest = [](std::string& m) {
    const std::string from = "\"changesets/cs-1.bin\"";
    auto at = m.find(from);
    if (at != std::string::npos) m.replace(at, from.size(), "\"a:b/c\\u0001d\"");
  };
  auto built = b.build();
  ASSERT_TRUE(built.has_value()) << built.error();
  key_ = b.public_key_base64();
  auto entries = as_raw_entries(*built);
  bool renamed = false;
  for (auto& e : entries) {
    if (e.name == "changesets/cs-1.bin") {
      e.name =
          "a:b/c\x01"
          "d";
      renamed = true;
    }
    e.flags = 0;
  }
  ASSERT_TRUE(renamed);
  ASSERT_NE(built->manifest_json.find("a:b/c\\u0001d"), std::string::npos);
  const fs::path archive = dir_ / "control.zip";
  ASSERT_TRUE(kt::write_file(archive, kt::build_raw_zip(entries)).has_value());

  e2e::Result r = run(archive);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "out.json"));
}

TEST_F(AttackTest, TerminalControlsInAnEntryNameNeverReachTheTerminal) {
  // An unsigned archive (no key needed): a name that sets the window title and clears the
  // screen, refused as unsafe for its leading slash. Its flag says CP 437, whose bytes below
  // 0x80 are ASCII (libzip refuses C0 controls in a name flagged UTF-8).
  key_ = kt::ExportBuilder(3).public_key_base64();
  kt::RawZipEntry hostile;
  hostile.name = "/\x1b]0;owned\x07\x1b[2J.bin";
  hostile.content = {'t'};
  kt::RawZipEntry plain;
  plain.name = "a.bin";
  plain.content = {'d'};
  const fs::path archive = dir_ / "controls.zip";
  ASSERT_TRUE(kt::write_file(archive, kt::build_raw_zip({hostile, plain})).has_value());

  e2e::TerminalRun tty = e2e::run_on_terminal(
      {archive.string(), (dir_ / "out.json").string(), "recovery-code", "--secret-file",
       (dir_ / "code.txt").string(), "--public-key", key_, "--raw-change-log"});
  EXPECT_EQ(tty.status, 1) << tty.terminal;
  EXPECT_NE(tty.terminal.find("Error: archive contains an unsafe or unexpected entry: "
                              "/\\u{1b}]0;owned\\u{7}\\u{1b}[2J.bin"),
            std::string::npos)
      << tty.terminal;
  // A status line could erase itself with ESC [ K; no other control may come at all.
  std::string shown = tty.terminal;
  for (std::size_t at; (at = shown.find("\x1b[K")) != std::string::npos;) shown.erase(at, 3);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(dir_ / "out.json"));
}
