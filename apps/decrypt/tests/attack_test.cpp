// Hostile archives against the built binary: a signed export whose blobs are swapped for
// deflate streams that inflate far past what they declare, a central directory of a
// million records, and entry names written without the UTF-8 flag. Memory is the
// child's peak resident set, as the kernel accounts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export_builder.hpp"
#include "hostile_archives.hpp"
#include "support/run.hpp"
#include "zip_writer.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace kt = kestrove_core::testing;

namespace {

const std::string kCode = "K7QD9XWM3HTBE5RAVN2C8PJF";
constexpr long kMegabyteKib = 1000 * 1000 / 1024;

struct Outcome {
  int status = -1;
  long peak_rss_kib = 0;
  std::string err;
};

class AttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrove-attack-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "code.txt") << kCode;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the decryptor on `archive` in raw mode; its peak RSS comes from wait4.
  Outcome run(const fs::path& archive) {
    std::vector<std::string> args = {e2e::decryptor(),
                                     archive.string(),
                                     (dir_ / "out.json").string(),
                                     "recovery-code",
                                     "--secret-file",
                                     (dir_ / "code.txt").string(),
                                     "--public-key",
                                     key_,
                                     "--raw-change-log"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string err_path = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    Outcome outcome;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return outcome;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return outcome;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.peak_rss_kib = usage.ru_maxrss;
    outcome.err = e2e::read_file(err_path);
    return outcome;
  }

  fs::path dir_;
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
constexpr bool kRssBoundsHold = false;
#else
constexpr bool kRssBoundsHold = true;
#endif

}  // namespace

TEST_F(AttackTest, SwappedBlobsAreReadOnlyAsFarAsTheirSignedSize) {
  // A legitimately signed export (no key needed to tamper with it): its four blobs are
  // replaced by streams that declare 4 KiB and inflate to 256 MiB each.
  kt::ExportBuilder b(21);
  b.add_recovery_wrap(kCode);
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

  Outcome r = run(archive);
  EXPECT_EQ(r.status, 1) << r.err;
  // The first blob in digest order fails its length check, as any longer blob does.
  EXPECT_NE(r.err.find("ciphertext digest mismatch for changesets/cs-1.bin"), std::string::npos)
      << r.err;
  if (kRssBoundsHold) {
    EXPECT_LT(r.peak_rss_kib, 150 * kMegabyteKib) << "KiB peak RSS";
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.json"));
}

TEST_F(AttackTest, OversizedDirectoryIsRefusedBeforeItIsIndexed) {
  // An unsigned archive: one local header and a million central records naming distinct
  // entries, behind ZIP64 end records that state the count.
  constexpr std::uint64_t kRecords = 1000000;
  key_ = kt::ExportBuilder(3).public_key_base64();
  const fs::path archive = dir_ / "directory.zip";
  ASSERT_TRUE(kt::write_large_directory(archive, kRecords).has_value());

  Outcome r = run(archive);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Error: archive exceeds safety limits\n"), std::string::npos) << r.err;
  if (kRssBoundsHold) {
    EXPECT_LT(r.peak_rss_kib, 100 * kMegabyteKib) << "KiB peak RSS";
  }
}

TEST_F(AttackTest, ControlBytesInNamesWithoutTheUtf8FlagAreThemselves) {
  // Blob paths may hold control characters; an archiver that leaves the UTF-8 flag off
  // for an ASCII name still means those bytes.
  kt::ExportBuilder b(5);
  b.add_recovery_wrap(kCode);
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

  Outcome r = run(archive);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "out.json"));
}
