// Command-line pieces kestrove-decrypt and kestrove-verify share, so that the same option
// reads and fails the same way in both.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove_cli {

// --public-key PUBLIC_KEY: the trusted key's Base64 text, which must be UTF-8.
CLI::Option* add_public_key_option(CLI::App& app, std::optional<std::string>& value);

// A flag that takes no value and may be given once.
CLI::Option* add_flag_without_value(CLI::App& app, const std::string& name, bool& value,
                                    const std::string& help);

// Names the program after argv[0] (else `fallback_name`) and parses the command line: nothing
// when it is sound, else the status to exit with, the parser having printed its help (0) or its
// message (2). The parser lets "--flag=true" and "--flag=" through even with overrides
// disabled, so any "--flag=..." of `flags_without_value` before a "--" is refused here too
// (words after "--" are positionals, whatever they look like).
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv,
                                      const std::string& fallback_name,
                                      std::initializer_list<std::string_view> flags_without_value);

// Prints the failure report (message and causes) on standard error; returns status 1.
int fail(const std::string& message, const std::vector<std::string>& causes = {});

// Runs `body` and returns its status. Every exception ends here with status 1 and an
// "Error:" line, after unwinding has removed temporaries and wiped secrets: nothing may end a
// run through std::terminate.
int run_reporting_exceptions(const std::function<int()>& body);

}  // namespace kestrove_cli
