// Faults around a run: the process killed at random points never leaves a partial
// output, truncated archives fail cleanly, and an unreadable secret file is reported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "export_builder.hpp"
#include "support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using kestrove_core::testing::ExportBuilder;

namespace {

const std::string kCode = "K7QD9XWM3HTBE5RAVN2C8PJF";

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "code.txt") << kCode; }

  std::string build(ExportBuilder& b, const std::string& name) {
    auto built = b.build();
    EXPECT_TRUE(built.has_value());
    std::string path = (dir_ / name).string();
    EXPECT_TRUE(kestrove_core::testing::write_zip(path, built->entries).has_value());
    key_ = b.public_key_base64();
    return path;
  }

  kestrove_test::TempDir tmp_{"kestrove-fault"};
  const fs::path dir_ = tmp_.path();
  std::string key_;
};

}  // namespace

TEST_F(FaultTest, KilledRunNeverLeavesAPartialOutput) {
  ExportBuilder b(7);
  b.add_recovery_wrap(kCode);
  // Large binary datasets make the document long to write (Base64 text).
  std::mt19937 rng(1);
  for (int i = 0; i < 6; ++i) {
    std::string blob(4 << 20, '\0');
    for (auto& c : blob) c = static_cast<char>(rng());
    b.add_dataset("ds-" + std::to_string(i), "blob", "k" + std::to_string(i), blob);
  }
  std::string archive = build(b, "big.zip");
  fs::path out_dir = dir_ / "out";
  fs::create_directory(out_dir);
  fs::path out = out_dir / "out.json";

  // How long a whole run takes, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  auto full = e2e::run(e2e::decryptor(),
                       {archive, out.string(), "recovery-code", "--secret-file",
                        (dir_ / "code.txt").string(), "--public-key", key_, "--raw-change-log"});
  ASSERT_EQ(full.status, 0) << full.err;
  auto total_us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const std::string complete = e2e::read_file(out.string());
  fs::remove(out);

  std::uniform_int_distribution<long> when(0, total_us);
  for (int round = 0; round < 12; ++round) {
    auto child = kestrove_test::Process::start_silent(
        e2e::decryptor(), {archive, out.string(), "recovery-code", "--secret-file",
                           (dir_ / "code.txt").string(), "--public-key", key_, "--raw-change-log"});
    ASSERT_TRUE(child.has_value());
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    child->kill(SIGKILL);
    child->wait();
    // Either the whole document is in place, or nothing is.
    if (fs::exists(out)) {
      EXPECT_EQ(e2e::read_file(out.string()), complete) << "round " << round;
      fs::remove(out);
    }
    for (const auto& e : fs::directory_iterator(out_dir)) {
      struct stat st;
      ASSERT_EQ(stat(e.path().c_str(), &st), 0);
      EXPECT_TRUE(e.path().filename().string().starts_with(".tmp")) << e.path();
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
      fs::remove(e.path());
    }
  }
}

TEST_F(FaultTest, TruncatedArchivesFailCleanly) {
  ExportBuilder b(11);
  b.add_recovery_wrap(kCode);
  b.add_changeset("cs-1", kestrove_core::testing::sample_changesets()[0]);
  b.add_dataset("ds-1", "note", "n", std::string(9000, 'x'));
  std::string archive = build(b, "small.zip");
  std::string bytes = e2e::read_file(archive);
  ASSERT_GT(bytes.size(), 4096u);
  for (std::size_t cut = 0; cut < bytes.size(); cut += 4096) {
    SCOPED_TRACE(cut);
    fs::path part = dir_ / "part.zip";
    std::ofstream(part, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
    auto r = e2e::run(e2e::decryptor(),
                      {part.string(), (dir_ / "o.json").string(), "recovery-code", "--secret-file",
                       (dir_ / "code.txt").string(), "--public-key", key_, "--raw-change-log"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "o.json"));
  }
}

TEST_F(FaultTest, UnreadableSecretFile) {
  // A directory cannot be read as a file, whoever runs the test.
  auto r = e2e::run(e2e::decryptor(),
                    {(dir_ / "none.zip").string(), (dir_ / "o.json").string(), "recovery-code",
                     "--secret-file", dir_.string(), "--raw-change-log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Is a directory (os error 21)\n");
}
