// The bundled sample, decrypted in both modes, must give exactly the documents kept
// beside this test. To regenerate them deliberately after an intended change, run this
// test with KESTROVE_UPDATE_FIXTURES=1 and review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory and a freshly made sample in it, so one mode's
// out.json cannot pass for the other's.
class SampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = e2e::run(std::string(KESTROVE_BIN_DIR) + "/kestrove-make-sample", {dir_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The key is handed to the decryptor as one command-line argument, so the line end the file
    // closes with has to go first: "abc\n" becomes "abc".
    key_ = e2e::read_file((dir_ / "public-key.txt").string());
    while (!key_.empty() && key_.back() == '\n') key_.pop_back();
  }

  void check(const std::vector<std::string>& extra, const std::string& method,
             const std::string& secret, const std::string& fixture) {
    std::vector<std::string> args = {(dir_ / "sample-export.zip").string(),
                                     (dir_ / "out.json").string(),
                                     method,
                                     "--secret-file",
                                     (dir_ / secret).string(),
                                     "--public-key",
                                     key_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = e2e::run(e2e::decryptor(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string produced = e2e::read_file((dir_ / "out.json").string());
    fs::path expected_path =
        fs::path(KESTROVE_SOURCE_DIR) / "apps/decrypt/tests/fixtures" / fixture;
    // Only the exact value "1" rewrites the fixture. The comparison below then reads back what was
    // just written, so an update run shows its changes in the diff and not as a failure.
    if (const char* update = std::getenv("KESTROVE_UPDATE_FIXTURES");
        update && std::string(update) == "1") {
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before it is read again.
      std::ofstream(expected_path, std::ios::binary) << produced;
    }
    EXPECT_EQ(produced, e2e::read_file(expected_path.string()));
  }

  kestrove_test::TempDir tmp_{"kestrove-sample"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
  std::string key_;
};

}  // namespace

TEST_F(SampleTest, DefaultModeDocument) {
  check({}, "recovery-code", "recovery-code.txt", "sample-reconstructed.json");
}

TEST_F(SampleTest, ChangeLogDocument) {
  check({"--raw-change-log"}, "passphrase", "passphrase.txt", "sample-change-log.json");
}
