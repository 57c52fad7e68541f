// Child processes for end-to-end tests: the program runs in a session of its own (no
// controlling terminal) with standard input from /dev/null, so it can never wait on a
// prompt, and in the test's environment with any changes the test names.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrove_test {

// Environment changes: a value sets the variable, an empty optional removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  int status = -1;  // exit status, 128 + signal when killed, -1 when it could not start
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the child's peak resident set, as the kernel accounts it
};

// Runs `program` with `args` to completion and collects both output streams; a non-empty
// `cwd` is the child's working directory.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const EnvChanges& env = {}, const std::string& cwd = {});

// A running child whose output is discarded, for tests that interrupt it. Dropping it kills
// and reaps a child still running, so a failed assertion leaves no process behind.
class Process {
 public:
  static std::optional<Process> start_silent(const std::string& program,
                                             const std::vector<std::string>& args);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  void kill(int signal);
  // Waits for the child to end: its exit status, or 128 + the signal that ended it.
  int wait();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace kestrove_test
