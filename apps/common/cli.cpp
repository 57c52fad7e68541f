// The shared command-line pieces: option definitions, value checks and the failure paths.
#include "cli.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>

#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/text.hpp"

namespace kestrove_cli {

// Adds an option that may be left out, in which case `value` stays empty. CLI11 runs the check
// while parsing and reads an empty string as success and other text as the reason for refusal.
CLI::Option* add_public_key_option(CLI::App& app, std::optional<std::string>& value) {
  return app
      .add_option("--public-key", value,
                  "Trusted Ed25519 public key as base64. Release builds normally use their "
                  "compiled key ring; this override is for development/enterprise keys")
      ->type_name("PUBLIC_KEY")
      ->check(CLI::Validator(
          [](std::string& v) {
            return kestrove_shared::text::is_valid_utf8(v)
                       ? std::string()
                       : std::string("invalid UTF-8 was detected");
          },
          "", "UTF-8"));
}

CLI::Option* add_flag_without_value(CLI::App& app, const std::string& name, bool& value,
                                    const std::string& help) {
  return app.add_flag(name, value, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv,
                                      const std::string& fallback_name,
                                      std::initializer_list<std::string_view> flags_without_value) {
  // An argc of 0 leaves no argv[0] to read. Only the last path component is kept, so
  // "/opt/bin/tool" shows as "tool" in the help.
  app.name(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : fallback_name);
  try {
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
      const std::string_view word(argv[i]);
      for (std::string_view flag : flags_without_value) {
        // The length test keeps word[flag.size()] in range. "--raw-change-log=1" matches, while
        // "--raw-change-logs" is left for the parser to judge.
        if (word.size() > flag.size() && word.starts_with(flag) && word[flag.size()] == '=') {
          // Thrown inside the try, so it is printed like the parser's own errors. substr(2) drops
          // the leading dashes, so each listed flag must start with "--".
          throw CLI::ArgumentMismatch::FlagOverride(std::string(flag.substr(2)));
        }
      }
    }
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp is itself a ParseError, so this handler has to come first or asking for help
    // would return 2.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; CLI11's own code for the error is dropped in favour of 2.
    app.exit(e);
    return 2;
  }
  return std::nullopt;
}

int fail(const std::string& message, const std::vector<std::string>& causes) {
  std::string report = kestrove_shared::render_error_report(message, causes);
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

int run_reporting_exceptions(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    std::fputs("Error: out of memory\n", stderr);
  } catch (const std::exception& e) {
    // No allocation here: memory may be what ran out.
    std::fputs("Error: ", stderr);
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
  } catch (...) {
    std::fputs("Error: unexpected failure\n", stderr);
  }
  // Reached from each handler above, since none of them returns.
  return 1;
}

}  // namespace kestrove_cli
