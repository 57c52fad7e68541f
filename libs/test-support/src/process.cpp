/*
 * Starts child processes for tests through posix_spawn, each in its own session with stdin on
 * /dev/null. ExecArgs and SpawnSetup prepare a launch; run() then collects both output streams and
 * waits, while Process owns a silent background child until it is waited for or destroyed.
 */
#include "test_support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace kestrove_test {

namespace {

// Owned argument and environment strings with the pointer arrays posix_spawn takes.
class ExecArgs {
 public:
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const EnvChanges& env) {
    argv_strings_.push_back(program);
    argv_strings_.insert(argv_strings_.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // Inherited entries named in env are dropped here, so a name with a value replaces the old
      // entry and a name without one is removed.
      if (!env.contains(entry.substr(0, entry.find('=')))) env_strings_.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) env_strings_.push_back(name + "=" + *value);
    }
    // Pointers are taken only once the string vectors are complete: a later push_back could
    // reallocate and leave them dangling. Copying the object would have the same effect.
    for (auto& s : argv_strings_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    for (auto& s : env_strings_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
  }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argv_strings_, env_strings_;
  std::vector<char*> argv_, envp_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Reaps the child and returns its exit code, or 128 plus the signal number, so SIGKILL (9) gives
// 137. Returns -1 when wait4 fails, leaving the peak untouched.
int wait_status(pid_t pid, long* peak_rss_kib = nullptr) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (peak_rss_kib != nullptr) *peak_rss_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads both pipes in turn as data arrives; emptying one first could deadlock with a child blocked
// on the other, full one. It ends when every writer has closed both.
void drain(int out_fd, int err_fd, RunResult& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // At end of stream poll may report POLLHUP alone, and the read that then returns 0 is what
      // retires the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const EnvChanges& env, const std::string& cwd) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes on 1 and 2
  // stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return {};
  }
  const ExecArgs exec(program, args, env);
  pid_t pid = -1;
  int rc = 0;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, exec.argv(), exec.envp());
  }
  // The parent's write ends must go before drain, or end of stream would never come.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  if (rc == 0) {
    drain(out_pipe[0], err_pipe[0], result);
    result.status = wait_status(pid, &result.peak_rss_kib);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return result;
}

std::optional<Process> Process::start_silent(const std::string& program,
                                             const std::vector<std::string>& args) {
  const ExecArgs exec(program, args, {});
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, exec.argv(), exec.envp()) !=
      0) {
    return std::nullopt;
  }
  return Process(pid);
}

// The source is left at -1, so one object alone kills and reaps the child.
Process::Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_status(pid_);
  }
}

void Process::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int Process::wait() {
  if (pid_ <= 0) return -1;
  // Clearing pid_ keeps the destructor from signalling a reaped pid that the system may have
  // reused.
  return wait_status(std::exchange(pid_, -1));
}

}  // namespace kestrove_test
