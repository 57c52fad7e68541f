// The command line through the real binary: help, usage errors, secret files, the
// runtime lookup, and the early driver errors (before any archive is opened).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using e2e::run;

namespace {

// Runs the decryptor as a user would and compares its exit status and streams with fixed texts.
// The fixture gives a test its own temporary folder with a readable secret file, so that a run
// gets past the secret and stops at the step under test. Apart from the help and usage tests, the
// archive path names a file that is not there; an archive I/O error therefore means that the
// earlier steps went through. Together the tests pin an order: arguments, then the secret, then
// the public key or the runtime lookup, and the archive last.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secret_ = (dir_ / "secret.txt").string();
    std::ofstream(secret_) << "whatever\n";
  }
  kestrove_test::TempDir tmp_{"kestrove-cli"};
  // Initialised from tmp_, so it has to stay declared after it: members are set up in declaration
  // order.
  const fs::path dir_ = tmp_.path();
  std::string secret_;
};

}  // namespace

TEST_F(CliTest, HelpListsOptionsAndExitsZero) {
  auto r = run(e2e::decryptor(), {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Verify and decrypt a Kestrove encrypted export completely offline"),
            std::string::npos);
  for (const char* text :
       {"--secret-file", "--public-key", "--crsqlite", "--raw-change-log",
        "Diagnostic fallback only", "CRSQLITE_PATH and then its own directory"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(r.out.find("--version"), std::string::npos);
}

TEST_F(CliTest, UsageErrorsExitTwo) {
  // In order: no arguments, a missing method, a method in the wrong case, an unknown option, a
  // repeated option, a value that is not UTF-8 and a repeated flag. These exit with 2, while
  // faults found after the arguments were accepted exit with 1.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"a.zip", "out.json"},
      {"a.zip", "out.json", "Recovery-Code", "--secret-file", secret_},
      {"a.zip", "out.json", "recovery-code", "--bogus"},
      {"a.zip", "out.json", "passphrase", "--secret-file", secret_, "--secret-file", secret_},
      {"a.zip", "out.json", "passphrase", "--secret-file", secret_, "--public-key", "\xff\xfe"},
      {"a.zip", "out.json", "passphrase", "--secret-file", secret_, "--raw-change-log",
       "--raw-change-log"},
      // The flag takes no value.
      {"a.zip", "out.json", "passphrase", "--secret-file", secret_, "--raw-change-log=yes"},
      {"a.zip", "out.json", "passphrase", "--secret-file", secret_, "--raw-change-log=false"},
      {"a.zip", "out.json", "passphrase", "--secret-file", secret_, "--raw-change-log=true"},
      {"a.zip", "out.json", "passphrase", "--secret-file", secret_, "--raw-change-log="},
  };
  for (const auto& args : cases) {
    auto r = run(e2e::decryptor(), args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args.back()) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(CliTest, PublicKeyDecodingErrors) {
  struct Case {
    std::string key, report;
  };
  // Offsets count bytes from 0: in AAA! the symbol 33 is '!' at index 3. Five characters cannot be
  // a base64 length, since the one left over carries 6 bits, less than a byte. In AB== the B (66)
  // stands for 000001, but just its top 2 bits belong to the single byte, so the low 4 must be
  // zero. AA lacks its padding.
  for (const Case& c : std::vector<Case>{{"AAA!", "Error: Invalid symbol 33, offset 3.\n"},
                                         {"AAAAA", "Error: Invalid input length: 5\n"},
                                         {"AB==", "Error: Invalid last symbol 66, offset 1.\n"},
                                         {"AA", "Error: Invalid padding\n"}}) {
    auto r = run(e2e::decryptor(),
                 {(dir_ / "missing.zip").string(), (dir_ / "o.json").string(), "recovery-code",
                  "--secret-file", secret_, "--public-key", c.key, "--raw-change-log"});
    EXPECT_EQ(r.status, 1);
    // An exact match: raw mode is asked for, yet its warning is absent, so the key is decoded
    // before the warning is printed.
    EXPECT_EQ(r.err, c.report);
  }
}

TEST_F(CliTest, SecretIsReadBeforeAnythingElse) {
  auto r = run(e2e::decryptor(),
               {(dir_ / "missing.zip").string(), (dir_ / "o.json").string(), "passphrase",
                "--secret-file", (dir_ / "nope.txt").string(), "--public-key", "!!!!"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");

  std::ofstream(dir_ / "bad.txt", std::ios::binary) << "ab\xff";
  r = run(e2e::decryptor(), {(dir_ / "missing.zip").string(), (dir_ / "o.json").string(),
                             "passphrase", "--secret-file", (dir_ / "bad.txt").string()});
  EXPECT_EQ(r.err, "Error: stream did not contain valid UTF-8\n");

  // Without a secret file and without a controlling terminal the prompt cannot open.
  r = run(e2e::decryptor(),
          {(dir_ / "missing.zip").string(), (dir_ / "o.json").string(), "passphrase"});
  EXPECT_EQ(r.status, 1);
  // The system's text for ENXIO, which Linux gives a process without a controlling terminal when
  // it opens /dev/tty.
  EXPECT_TRUE(r.err.starts_with("Error: No such device or address")) << r.err;
}

TEST_F(CliTest, SecretFileSizeIsBounded) {
  const std::string too_large = "Error: secret file is larger than 1 MiB\n";
  const std::string reached_archive = "Error: archive I/O failed";
  // 1 << 20 is 1048576 bytes, the largest size accepted; one byte more is refused. The accepted
  // file shows it by getting as far as the missing archive.
  std::ofstream(dir_ / "exact.txt") << std::string(1 << 20, 'a');
  std::ofstream(dir_ / "over.txt") << std::string((1 << 20) + 1, 'a');
  struct Case {
    std::string file, report_start;
  };
  for (const Case& c : std::vector<Case>{
           {(dir_ / "exact.txt").string(), reached_archive},
           {(dir_ / "over.txt").string(), too_large},
           // A device without end: refused after the bound instead of read forever.
           {"/dev/zero", too_large},
       }) {
    auto r = run(e2e::decryptor(), {(dir_ / "missing.zip").string(), (dir_ / "o.json").string(),
                                    "passphrase", "--secret-file", c.file, "--raw-change-log"});
    EXPECT_EQ(r.status, 1) << c.file;
    // The raw-mode warning may come first, so the report is accepted at the start of stderr or of
    // a later line.
    EXPECT_TRUE(r.err.starts_with(c.report_start) ||
                r.err.find("\n" + c.report_start) != std::string::npos)
        << c.file << ": " << r.err;
  }
}

TEST_F(CliTest, RawModeWarnsAndIgnoresRuntime) {
  // --crsqlite names a path that does not exist, which would stop the default mode; here the run
  // goes on to the archive.
  auto r = run(e2e::decryptor(),
               {(dir_ / "missing.zip").string(), (dir_ / "o.json").string(), "recovery-code",
                "--secret-file", secret_, "--raw-change-log", "--crsqlite", "/nonexistent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "WARNING: --raw-change-log is diagnostic history, not reconstructed current state.\n"
            "Error: archive I/O failed: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(dir_ / "o.json"));
}

TEST_F(CliTest, RuntimeLookup) {
  const std::string missing =
      "Error: cr-sqlite runtime was not found; pass --crsqlite or place it beside the decryptor\n";
  // Leaves out --raw-change-log, because raw mode would skip the lookup under test.
  std::vector<std::string> base = {(dir_ / "missing.zip").string(), (dir_ / "o.json").string(),
                                   "recovery-code", "--secret-file", secret_};
  // An explicit path that does not exist fails even though a runtime lies beside the binary.
  auto args = base;
  args.insert(args.end(), {"--crsqlite", (dir_ / "none.so").string()});
  auto r = run(e2e::decryptor(), args);
  EXPECT_EQ(r.err, missing);

  // A copy of the binary in a folder of its own: nothing beside it.
  fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  fs::copy_file(e2e::decryptor(), bin / "kestrove-decrypt");
  std::string copy = (bin / "kestrove-decrypt").string();
  r = run(copy, base, {{"CRSQLITE_PATH", std::nullopt}});
  EXPECT_EQ(r.err, missing);
  // CRSQLITE_PATH naming a directory or a missing file is passed over.
  r = run(copy, base, {{"CRSQLITE_PATH", dir_.string()}});
  EXPECT_EQ(r.err, missing);
  // A regular file named by CRSQLITE_PATH is taken (the archive is then what fails).
  std::ofstream(dir_ / "runtime.so") << "x";
  // One byte is no loadable library, yet the run reaches the archive: the lookup asks whether the
  // file is there, and loading comes later.
  r = run(copy, base, {{"CRSQLITE_PATH", (dir_ / "runtime.so").string()}});
  EXPECT_TRUE(r.err.starts_with("Error: archive I/O failed")) << r.err;
  // libcrsqlite.so beside the binary is found.
  std::ofstream(bin / "libcrsqlite.so") << "x";
  r = run(copy, base, {{"CRSQLITE_PATH", std::nullopt}});
  EXPECT_TRUE(r.err.starts_with("Error: archive I/O failed")) << r.err;
}
