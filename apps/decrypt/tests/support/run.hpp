// Runs the built kestrove-decrypt as a child process for end-to-end tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, no controlling terminal, standard input from /dev/null.
// `env` entries are added to (or, with an empty optional, removed from) the environment;
// a non-empty `cwd` is the child's working directory.
Result run(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env = {},
           const std::string& cwd = {});

std::string decryptor();
std::string read_file(const std::string& path);

}  // namespace e2e
