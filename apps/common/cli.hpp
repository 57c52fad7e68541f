// Command-line pieces kestrove-decrypt and kestrove-verify share, so that the same option
// reads and fails the same way in both.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove_cli {

// --public-key PUBLIC_KEY: the trusted key's Base64 text, which must be UTF-8.
CLI::Option* add_public_key_option(CLI::App& app, std::optional<std::string>& value);

// A flag that takes no value at all: the parser lets "--flag=true" and "--flag=" through even
// with overrides disabled, so this throws its flag-override error for any "--flag=..." before
// a "--" (words after it are positionals, whatever they look like).
void reject_flag_value(int argc, char** argv, std::string_view flag);

// Prints the failure report (message and causes) on standard error; returns status 1.
int fail(const std::string& message, const std::vector<std::string>& causes = {});

// Runs `body` and returns its status. Every exception ends here with status 1 and an
// "Error:" line, after unwinding has removed temporaries and wiped secrets: nothing may end a
// run through std::terminate.
int run_reporting_exceptions(const std::function<int()>& body);

}  // namespace kestrove_cli
