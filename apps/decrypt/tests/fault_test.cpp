// Faults around a run: the process killed at random points never leaves a partial
// output, a terminating signal removes the decrypted temporaries, a crash writes no core
// dump, running out of memory is a clean failure, truncated archives fail cleanly, and an
// unreadable secret file is reported.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "export_builder.hpp"
#include "support/run.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using kestrove_core::testing::ExportBuilder;

namespace {

const std::string CODE = "K7QD9XWM3HTBE5RAVN2C8PJF";

// A packed primary key of one text, Base64 (as the runtime's change rows carry it).
std::string pk_text(const std::string& id) {
  static constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw = {1, 0x0B, static_cast<char>(id.size())};
  raw += id;
  std::string out;
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(raw[i]) << 16;
    if (i + 1 < raw.size()) n |= static_cast<std::uint8_t>(raw[i + 1]) << 8;
    if (i + 2 < raw.size()) n |= static_cast<std::uint8_t>(raw[i + 2]);
    out += B64[(n >> 18) & 63];
    out += B64[(n >> 12) & 63];
    out += i + 1 < raw.size() ? B64[(n >> 6) & 63] : '=';
    out += i + 2 < raw.size() ? B64[n & 63] : '=';
  }
  return out;
}

// `count` changesets of `per` new contacts each: enough rows that the replay takes a while.
void add_contact_history(ExportBuilder& b, int count, int per) {
  for (int c = 0; c < count; ++c) {
    std::string rows = "[";
    int seq = 0;
    for (int i = 0; i < per; ++i) {
      std::string pk = pk_text("con-" + std::to_string(c) + "-" + std::to_string(i));
      for (const char* col : {"first_name", "last_name", "company"}) {
        if (seq > 0) rows += ",";
        rows += R"({"tbl":"contact","pk":")" + pk + R"(","cid":")" + col + R"(","val":"value )" +
                std::to_string(i) + R"(","vt":"t","cv":1,"dv":)" + std::to_string(c + 1) +
                R"(,"sid":"qV3aQHydgwkqN7j7VwSvSA==","cl":1,"seq":)" + std::to_string(seq++) + "}";
      }
    }
    b.add_changeset("cs-" + std::to_string(c), rows + "]");
  }
}

bool is_empty_dir(const fs::path& p) {
  return fs::is_empty(p);
}

// Drops root for `uid` (and the group of the same number), with no supplementary groups.
bool become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// Whether `uid` may execute `path`: checked by that user, so every directory on the way
// counts (a build tree in a private home is out of another user's reach).
bool can_execute_as(uid_t uid, const fs::path& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!become(uid)) _exit(2);
    _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Opens `fifo` for writing once child `pid` has opened it for reading. Never blocks: a
// child that ends first (one that could not even start, say) is reaped, its status put in
// `ended`, and the answer is -1 at once; so it is when `limit` passes first.
int open_fifo_writer(const fs::path& fifo, pid_t pid, std::optional<int>& ended,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) return -1;  // ENXIO: no reader yet
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = status;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// Kills and reaps a child the test has not reaped, so a failed assertion leaves no process.
struct Reaper {
  pid_t pid;
  ~Reaper() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the decryptor (or `program`) with its standard error in `err_file` and standard
// input and output on /dev/null; `in_child` runs after the fork, before exec.
pid_t start(const std::vector<std::string>& args, const fs::path& err_file,
            const std::function<void()>& in_child = {},
            const std::string& program = e2e::decryptor()) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(err_fd, 2);
    setsid();
    if (in_child) in_child();
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "code.txt") << CODE; }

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
  b.add_recovery_wrap(CODE);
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

  int probe = open(out_dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  const bool unnamed_files = probe >= 0;
  if (probe >= 0) close(probe);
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
      // Where the file is written unnamed, nothing at all is left beside the output.
      EXPECT_FALSE(unnamed_files) << e.path();
      EXPECT_TRUE(e.path().filename().string().starts_with(".tmp")) << e.path();
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
      fs::remove(e.path());
    }
  }
}

TEST_F(FaultTest, TruncatedArchivesFailCleanly) {
  ExportBuilder b(11);
  b.add_recovery_wrap(CODE);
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

TEST_F(FaultTest, TerminatingSignalsRemoveTheTemporaryDatabase) {
  ExportBuilder b(5);
  b.add_recovery_wrap(CODE);
  add_contact_history(b, 40, 250);
  std::string archive = build(b, "history.zip");
  fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  fs::path out = dir_ / "out" / "o.json";
  const std::vector<std::string> args = {
      archive,        out.string(), "recovery-code", "--secret-file", (dir_ / "code.txt").string(),
      "--public-key", key_};
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    // The signal goes as soon as the temporary database's directory exists; a run that
    // ends before that is tried again.
    bool delivered = false;
    for (int attempt = 0; attempt < 5 && !delivered; ++attempt) {
      pid_t pid = start(args, dir_ / "err.txt", [&] {
        setenv("TMPDIR", tmp.c_str(), 1);
        if (chdir(dir_.c_str()) != 0) _exit(126);
      });
      ASSERT_GT(pid, 0);
      int status = 0;
      bool exited = false;
      for (int i = 0; i < 60000 && !exited; ++i) {
        if (!is_empty_dir(tmp)) {
          kill(pid, sig);
          delivered = true;
          break;
        }
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!exited) waitpid(pid, &status, 0);
      if (delivered) {
        // Ended by the signal's own default action, so the status still names it.
        EXPECT_TRUE(WIFSIGNALED(status)) << status << e2e::read_file((dir_ / "err.txt").string());
        if (WIFSIGNALED(status)) {
          EXPECT_EQ(WTERMSIG(status), sig);
          EXPECT_FALSE(WCOREDUMP(status));
        }
      }
      EXPECT_TRUE(is_empty_dir(tmp)) << fs::directory_iterator(tmp)->path();
      if (fs::exists(out.parent_path())) {
        EXPECT_TRUE(is_empty_dir(out.parent_path()));
      }
      EXPECT_FALSE(fs::exists(dir_ / "core"));
      fs::remove_all(tmp);
      fs::create_directory(tmp);
      fs::remove_all(out.parent_path());
    }
    EXPECT_TRUE(delivered) << "every run ended before its temporary directory was seen";
  }
}

TEST_F(FaultTest, CrashWritesNoCoreDumpAndProcessIsNotDumpable) {
  // A FIFO as the secret file holds the run at a known point, after start-up.
  fs::path fifo = dir_ / "secret.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(fifo, fs::perms::all);
  // As root the child runs as nobody, so that /proc ownership shows the dumpable flag. It
  // runs a copy in the test's directory: the build tree may be out of nobody's reach.
  const uid_t child_uid = geteuid() == 0 ? 65534 : geteuid();
  std::string program = e2e::decryptor();
  if (child_uid != geteuid()) {
    program = (dir_ / "kestrove-decrypt").string();
    fs::copy_file(e2e::decryptor(), program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    if (!can_execute_as(child_uid, program)) {
      GTEST_SKIP() << "user " << child_uid << " cannot run " << program
                   << ": the temporary directory is out of its reach (set TMPDIR elsewhere)";
    }
  }
  pid_t pid = start(
      {(dir_ / "none.zip").string(), (dir_ / "o.json").string(), "recovery-code", "--secret-file",
       fifo.string(), "--raw-change-log"},
      dir_ / "err.txt",
      [&] {
        if (chdir(dir_.c_str()) != 0) _exit(126);
        if (geteuid() != child_uid && !become(child_uid)) _exit(126);
      },
      program);
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  std::optional<int> ended;
  int writer = open_fifo_writer(fifo, pid, ended);
  if (ended) reaper.pid = -1;
  ASSERT_GE(writer, 0) << "the decryptor did not open the secret file ("
                       << (!ended ? std::string("still waiting")
                           : WIFEXITED(*ended)
                               ? "exit status " + std::to_string(WEXITSTATUS(*ended))
                               : "signal " + std::to_string(WTERMSIG(*ended)))
                       << "): " << e2e::read_file((dir_ / "err.txt").string());
  int status = 0;
  ASSERT_EQ(write(writer, CODE.data(), CODE.size()), static_cast<ssize_t>(CODE.size()));
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream limits(e2e::read_file(proc + "/limits"));
  std::string line, soft, hard;
  while (std::getline(limits, line) && !line.starts_with("Max core file size")) {
  }
  std::istringstream(line.substr(std::strlen("Max core file size"))) >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "0 0") << line;
  // A process that is not dumpable has its /proc files owned by root, not by its user.
  struct stat st;
  ASSERT_EQ(stat((proc + "/status").c_str(), &st), 0);
  if (child_uid != 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  // A crash now, with the typed secret in memory (SIGABRT: its default action dumps core,
  // and sanitizer builds do not catch it).
  kill(pid, SIGABRT);
  waitpid(pid, &status, 0);
  reaper.pid = -1;
  close(writer);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status));
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("core")) << e.path();
  }
}

TEST_F(FaultTest, RunningOutOfMemoryIsACleanFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#endif
  ExportBuilder b(9);
  b.add_recovery_wrap(CODE);
  add_contact_history(b, 10, 200);
  std::mt19937 rng(3);
  std::string blob(16 << 20, '\0');
  for (auto& c : blob) c = static_cast<char>(rng());
  b.add_dataset("ds-big", "blob", "big", blob);
  // A JSON payload large enough that parsing it to write it needs memory of its own.
  std::string json = "[";
  for (int i = 0; i < 400000; ++i) json += (i > 0 ? "," : "") + std::to_string(i % 977);
  b.add_dataset("ds-json", "json", "numbers", json + "]");
  std::string archive = build(b, "big.zip");
  fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  fs::path out = dir_ / "out.json";
  // Both modes: the change log parses its records on a second thread.
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "change log" : "reconstruction");
    std::vector<std::string> args{archive,
                                  out.string(),
                                  "recovery-code",
                                  "--secret-file",
                                  (dir_ / "code.txt").string(),
                                  "--public-key",
                                  key_};
    if (raw) args.push_back("--raw-change-log");
    std::string expected;
    {
      pid_t pid = start(args, dir_ / "err.txt");
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      expected = e2e::read_file(out.string());
      fs::remove(out);
    }
    // Address-space limits rising from too little to enough for the whole run: every run
    // either writes the document it writes without a limit or fails with an error report,
    // never by abort, and leaves no temporaries. Limits too small for the dynamic loader
    // itself are passed over.
    int out_of_memory = 0;
    bool succeeded = false;
    for (rlim_t mib = 32; mib <= 2048 && !succeeded; mib += 8) {
      SCOPED_TRACE(std::to_string(mib) + " MiB");
      pid_t pid = start(args, dir_ / "err.txt", [&] {
        setenv("TMPDIR", tmp.c_str(), 1);
        rlimit limit{mib << 20, mib << 20};
        setrlimit(RLIMIT_AS, &limit);
      });
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      std::string err = e2e::read_file((dir_ / "err.txt").string());
      ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << ": " << err;
      if (WEXITSTATUS(status) == 127 &&
          err.find("error while loading shared libraries") != std::string::npos) {
        continue;
      }
      if (WEXITSTATUS(status) == 0) {
        EXPECT_TRUE(e2e::read_file(out.string()) == expected) << "a different document";
        succeeded = true;
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 1) << err;
        EXPECT_TRUE(err.find("Error: ") != std::string::npos) << err;
        // Memory that ran out is never reported as a fault of the archive.
        EXPECT_EQ(err.find("Error allocating memory"), std::string::npos) << err;
        EXPECT_EQ(err.find("invalid JSON"), std::string::npos) << err;
        if (err.find("out of memory") != std::string::npos) ++out_of_memory;
        EXPECT_FALSE(fs::exists(out));
      }
      EXPECT_TRUE(is_empty_dir(tmp)) << fs::directory_iterator(tmp)->path();
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(out_of_memory, 0) << "no limit was tight enough to matter";
    fs::remove(out);
  }
}
