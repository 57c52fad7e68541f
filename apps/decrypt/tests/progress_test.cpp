// The status line of a long run: shown on a terminal (standard error and output on one
// pseudo-terminal, as in an interactive shell), erased so that the final screen is the
// same as without it, and absent from pipes and from short runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "export_builder.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using kestrove_core::testing::ExportBuilder;

namespace {

const std::string PASSPHRASE = "the right passphrase";
constexpr int DECOYS = 50;
const std::string WARNING =
    "WARNING: --raw-change-log is diagnostic history, not reconstructed current state.\n";

// What a terminal shows after `bytes`, line by line. The status line uses only carriage
// return and erase-to-end-of-line; any other escape sequence is shown as text, so it fails
// the comparison.
std::string screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t col = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      if (lines.back().size() > col) lines.back().resize(col);
      i += 2;
    } else {
      std::string& line = lines.back();
      if (col < line.size()) {
        line[col] = c;
      } else {
        line.append(col - line.size(), ' ');
        line.push_back(c);
      }
      ++col;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

class ProgressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kestrove-progress-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // A run that lasts over a second whatever the speed of replay: the passphrase opens
    // only the last of many wrapped copies, and every copy tried before it costs a full key
    // stretch (cheap to build here: the decoys are random bytes).
    ExportBuilder slow;
    auto history = kestrove_core::testing::sample_changesets();
    slow.set_checkpoint("cp-1", history[0], 3);
    for (std::size_t i = 1; i < history.size(); ++i)
      slow.add_changeset("cs-" + std::to_string(i), history[i]);
    slow.add_dataset("ds-1", "message", "m1", R"({"subject": "hello"})");
    for (int i = 0; i < DECOYS; ++i) {
      slow.add_raw_wrap("passphrase", 1, std::vector<std::uint8_t>(60, 0x5a),
                        "ZGVjb3kgc2FsdCBieXRlcw==");
    }
    slow.add_passphrase_wrap(PASSPHRASE);
    write_archive(slow, "slow.zip");
    slow_key_ = slow.public_key_base64();

    ExportBuilder quick;
    quick.add_passphrase_wrap(PASSPHRASE);
    write_archive(quick, "quick.zip");
    quick_key_ = quick.public_key_base64();
    std::ofstream(dir_ / "passphrase.txt") << PASSPHRASE;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static void write_archive(const ExportBuilder& b, const std::string& name) {
    auto built = b.build();
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(kestrove_core::testing::write_zip(dir_ / name, built->entries).has_value());
  }

  static std::vector<std::string> args(const std::string& archive, const std::string& key,
                                       const std::string& output, bool raw) {
    std::vector<std::string> a{
        (dir_ / archive).string(),
        (dir_ / output).string(),
        "passphrase",
        "--secret-file",
        (dir_ / "passphrase.txt").string(),
        "--public-key",
        key,
        "--crsqlite",
        KESTROVE_CRSQLITE_PATH,
    };
    if (raw) a.push_back("--raw-change-log");
    return a;
  }

  static fs::path dir_;
  static std::string slow_key_, quick_key_;
};
fs::path ProgressTest::dir_;
std::string ProgressTest::slow_key_;
std::string ProgressTest::quick_key_;

}  // namespace

// A long run shows its stages on a terminal and leaves exactly the screen it would leave
// without them: the success line, or the warning and the error report.
TEST_F(ProgressTest, LongRunShowsStagesAndLeavesTheSameScreen) {
  struct Case {
    std::string name;
    bool raw;
    bool output_exists;
    std::vector<std::string> stages;  // texts the status line must have shown
    std::string screen;               // the final screen, %OUT% for the output path
  };
  for (const Case& c : std::vector<Case>{
           {"default mode",
            false,
            false,
            {"Decrypting: record ", "Replaying: changeset ", "Writing: "},
            "Verified and decrypted export to %OUT%\n"},
           {"failure at the very end, after the warning",
            true,
            true,
            {"Decrypting: record ", "Writing: "},
            WARNING + "Error: archive I/O failed: refusing to overwrite output\n\nCaused by:\n"
                      "    refusing to overwrite output\n"},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path output = dir_ / "tty-out.json";
    fs::remove(output);
    if (c.output_exists) std::ofstream(output) << "keep";
    e2e::TerminalRun tty =
        e2e::run_on_terminal(args("slow.zip", slow_key_, output.filename().string(), c.raw));
    EXPECT_EQ(tty.status, c.output_exists ? 1 : 0) << tty.terminal;
    ASSERT_GT(tty.seconds, 1.5) << "the slow export is too quick here to show progress; "
                                   "raise DECOYS";
    for (const std::string& stage : c.stages) {
      EXPECT_NE(tty.terminal.find("\x1b[K" + stage), std::string::npos)
          << stage << " not shown in:\n"
          << tty.terminal;
    }
    std::string expected = c.screen;
    if (auto at = expected.find("%OUT%"); at != std::string::npos)
      expected.replace(at, 5, output.string());
    EXPECT_EQ(screen(tty.terminal), expected);
    if (c.output_exists) {
      EXPECT_EQ(e2e::read_file(output.string()), "keep");
    }
  }
}

// With standard error on a pipe the same long run writes the usual bytes and not one more.
TEST_F(ProgressTest, LongRunOnAPipeWritesNoProgress) {
  fs::remove(dir_ / "pipe-out.json");
  e2e::Result piped = e2e::run(e2e::decryptor(), args("slow.zip", slow_key_, "pipe-out.json", true),
                               {{"TERM", "xterm"}});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, WARNING);
  EXPECT_EQ(piped.out,
            "Verified and decrypted export to " + (dir_ / "pipe-out.json").string() + "\n");
}

// Runs shorter than about a second print nothing extra, even on a terminal.
TEST_F(ProgressTest, ShortRunOnATerminalWritesOnlyTheUsualText) {
  fs::remove(dir_ / "quick.json");
  e2e::TerminalRun tty = e2e::run_on_terminal(args("quick.zip", quick_key_, "quick.json", true));
  EXPECT_EQ(tty.status, 0) << tty.terminal;
  // Its one key stretch takes a fraction of a second; only a machine loaded far beyond that
  // makes it long enough to show progress rightly.
  if (tty.seconds >= 1.0) GTEST_SKIP() << "the short run took " << tty.seconds << " s here";
  // The terminal turns each line feed into carriage return and line feed; nothing else.
  EXPECT_EQ(tty.terminal,
            "WARNING: --raw-change-log is diagnostic history, not reconstructed "
            "current state.\r\nVerified and decrypted export to " +
                (dir_ / "quick.json").string() + "\r\n");
}
