// Runs the built kestrove-decrypt as a child process for end-to-end tests.
#pragma once

#include <string>

#include "test_support/files.hpp"
#include "test_support/process.hpp"

namespace e2e {

using Result = kestrove_test::RunResult;
using kestrove_test::read_file;
using kestrove_test::run;

// The decryptor of this build.
std::string decryptor();

}  // namespace e2e
