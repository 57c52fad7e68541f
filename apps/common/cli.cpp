// The shared command-line pieces: option definitions, value checks and the failure paths.
#include "cli.hpp"

#include <cstdio>
#include <exception>
#include <new>

#include "kestrove_shared/util/error.hpp"
#include "kestrove_shared/util/text.hpp"

namespace kestrove_cli {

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

void reject_flag_value(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view word(argv[i]);
    if (word.size() > flag.size() && word.starts_with(flag) && word[flag.size()] == '=') {
      throw CLI::ArgumentMismatch::FlagOverride(std::string(flag.substr(2)));
    }
  }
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
  return 1;
}

}  // namespace kestrove_cli
