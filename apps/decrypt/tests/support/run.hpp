// Runs the built kestrove-decrypt as a child process for end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "test_support/files.hpp"
#include "test_support/process.hpp"

namespace e2e {

using Result = kestrove_test::RunResult;
using kestrove_test::read_file;
using kestrove_test::run;

// The decryptor of this build.
std::string decryptor();

// In a forked child: replaces it with the decryptor run with `args`; exits 127 if it cannot.
[[noreturn]] void exec_decryptor(const std::vector<std::string>& args);

struct TerminalRun {
  int status = -1;
  std::string terminal;  // every byte the child wrote to the terminal
  double seconds = 0;
};

// Runs the decryptor with standard output and error on a fresh pseudo-terminal (TERM=xterm),
// as in an interactive shell, standard input on /dev/null.
TerminalRun run_on_terminal(const std::vector<std::string>& args);

}  // namespace e2e
