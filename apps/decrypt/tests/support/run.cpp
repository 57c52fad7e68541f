/*
 * Starts the decryptor as a child process and, for terminal runs, collects what it prints. A
 * terminal run opens a pseudo-terminal, forks, and lets the child exec with its output on the
 * slave end. The parent drains the master until the child's side closes and only then reaps the
 * child, killing it if it does not exit, so a child with much to print is not left blocked on a
 * full terminal.
 */
#include "support/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace e2e {

std::string decryptor() {
  return std::string(KESTROVE_BIN_DIR) + "/kestrove-decrypt";
}

void exec_decryptor(const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{decryptor()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change or go away before execv.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

TerminalRun run_on_terminal(const std::vector<std::string>& args) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    setenv("TERM", "xterm", 1);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    exec_decryptor(args);
  }
  // If the parent kept its copy open, the child's exit would not close the slave side and the
  // reads below would not end with EIO.
  close(slave);
  TerminalRun result;
  auto start = std::chrono::steady_clock::now();
  // Read until the child's side is closed (EIO), for at most two minutes.
  for (int waited = 0; waited < 120000;) {
    pollfd p{master, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready == 0) {
      waited += 100;
      continue;
    }
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    result.terminal.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 500 && !exited; ++i) {
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After 500 tries 20 ms apart, about ten seconds, the child is killed and reaped. The result
  // keeps status -1 and seconds 0, with the output read so far.
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace e2e
