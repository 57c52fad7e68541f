// The non-echoing prompt, driven through a pseudo-terminal that is the child's
// controlling terminal: line editing keys, escape sequences, Ctrl-C and Ctrl-D.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "export_builder.hpp"
#include "support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const std::string PASSPHRASE = "  spaced passphrase  ";

struct PtyRun {
  int status = -1;
  int term_signal = 0;      // the signal that ended the child, if one did
  bool echo_after = false;  // the terminal's echo once the child has gone
  std::string terminal;     // everything the child wrote to the terminal
  std::string err;
};

// Starts the decryptor on a fresh pseudo-terminal, waits for the prompt, types `keys`, or
// instead sends it `signal` when that is not zero.
PtyRun run_on_pty(const std::vector<std::string>& args, const std::string& keys,
                  const fs::path& err_file, int signal = 0) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    int null_fd = open("/dev/null", O_RDWR);
    int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(err_fd, 2);
    close(master);
    close(slave);
    e2e::exec_decryptor(args);
  }
  close(slave);
  PtyRun result;
  auto read_some = [&](int timeout_ms) {
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0) {
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      result.terminal.append(buf, static_cast<std::size_t>(n));
      timeout_ms = 50;
    }
  };
  for (int i = 0; i < 100 && result.terminal.find(": ") == std::string::npos; ++i) read_some(100);
  // The prompt is written before the terminal is switched; typing earlier would have the
  // keys flushed with the old mode, so wait until echo is off.
  for (int i = 0; i < 500; ++i) {
    termios t{};
    if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (signal != 0) {
    kill(pid, signal);
  } else if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    return result;
  }
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 1000 && !exited; ++i) {
    read_some(20);
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!exited) {
    // A child still waiting for input is a failure, not a success.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  read_some(20);
  termios after{};
  result.echo_after = tcgetattr(master, &after) == 0 && (after.c_lflag & ECHO);
  close(master);
  result.status = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.term_signal = exited && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.err = e2e::read_file(err_file.string());
  return result;
}

class PromptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_.emplace("kestrove-pty");
    dir_ = tmp_->path();
    kestrove_core::testing::ExportBuilder b;
    b.add_passphrase_wrap(PASSPHRASE);
    auto built = b.build();
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(kestrove_core::testing::write_zip(dir_ / "e.zip", built->entries).has_value());
    key_ = b.public_key_base64();
  }
  static void TearDownTestSuite() { tmp_.reset(); }

  PtyRun type(const std::string& keys, int signal = 0) {
    fs::remove(dir_ / "out.json");
    return run_on_pty({(dir_ / "e.zip").string(), (dir_ / "out.json").string(), "passphrase",
                       "--public-key", key_, "--raw-change-log"},
                      keys, dir_ / "err.txt", signal);
  }

  static inline std::optional<kestrove_test::TempDir> tmp_;
  static fs::path dir_;
  static std::string key_;
};
fs::path PromptTest::dir_;
std::string PromptTest::key_;

}  // namespace

TEST_F(PromptTest, EditingKeysProduceTheSecret) {
  struct Case {
    std::string name, keys;
  };
  for (const Case& c : std::vector<Case>{
           {"plain, carriage return", PASSPHRASE + "\r"},
           {"plain, line feed", PASSPHRASE + "\n"},
           {"backspace and delete", "xy\x08\x7f" + PASSPHRASE + "\r"},
           {"ctrl-u", "some garbage\x15" + PASSPHRASE + "\r"},
           {"ctrl-w", "  spaced wrongword   \x17passphrase  \r"},
           {"arrow key and escape", "  spaced \x1b[Apass\x1bOBphrase\x1bx  \r"},
           {"other controls ignored", "\x01\x02  spaced passphrase\x07  \r"},
       }) {
    SCOPED_TRACE(c.name);
    PtyRun r = type(c.keys);
    EXPECT_EQ(r.status, 0) << r.err << r.terminal;
    EXPECT_TRUE(r.terminal.starts_with("Encryption passphrase: ")) << r.terminal;
    // Nothing typed is echoed; only the newline after Enter.
    EXPECT_EQ(r.terminal.find("spaced"), std::string::npos) << r.terminal;
    EXPECT_TRUE(fs::exists(dir_ / "out.json"));
  }
}

TEST_F(PromptTest, InterruptAndEndOfFile) {
  PtyRun r = type("abc\x03");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: interrupted\n");
  EXPECT_TRUE(r.echo_after);
  r = type("\x04");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unexpected end of file\n");
  EXPECT_FALSE(fs::exists(dir_ / "out.json"));
}

TEST_F(PromptTest, BackspaceToEmptyGivesEmptySecret) {
  PtyRun r = type("a\x7f\r");
  EXPECT_EQ(r.status, 1);
  // An empty passphrase is passed on and simply does not unlock.
  EXPECT_NE(r.err.find("unlock failed"), std::string::npos) << r.err;
}

TEST_F(PromptTest, SignalDuringThePromptRestoresEcho) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    PtyRun r = type("", sig);
    EXPECT_EQ(r.term_signal, sig) << r.err;
    EXPECT_TRUE(r.echo_after);
    EXPECT_FALSE(fs::exists(dir_ / "out.json"));
  }
}
