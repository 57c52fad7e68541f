// kestrove-verify: checks an export archive without its secret (the decryptor's checks up
// to every blob's digest, and nothing after them) and reports what the archive holds, or
// the fault the decryptor would report, in text or as one JSON object.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli.hpp"
#include "kestrove_core/export/verify.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "report.hpp"

namespace {

namespace ex = kestrove_core::export_;

struct Args {
  std::string archive;
  std::optional<std::string> public_key;
  bool json = false;
};

void print(const std::string& text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A failure: the decryptor's report on standard error, or one JSON object on standard output.
int fail(const Args& args, const std::string& message, const std::vector<std::string>& causes,
         const ex::SignatureMismatch* mismatch = nullptr) {
  if (args.json) {
    print(kestrove_verify::failure_json(message, causes, mismatch), stdout);
    return 1;
  }
  kestrove_cli::fail(message, causes);
  if (mismatch != nullptr) print(kestrove_verify::signature_line(*mismatch), stderr);
  return 1;
}

int run(const Args& args) {
  std::optional<std::vector<std::uint8_t>> trusted_key;
  if (args.public_key) {
    auto decoded = kestrove_shared::base64::decode(*args.public_key);
    if (!decoded) return fail(args, decoded.error().message(), {});
    trusted_key = std::move(*decoded);
  }
  std::optional<std::span<const std::uint8_t>> override_key;
  if (trusted_key) override_key = std::span<const std::uint8_t>(*trusted_key);

  auto summary = ex::verify_archive(args.archive, override_key);
  if (!summary) {
    const ex::VerifyFailure& f = summary.error();
    return fail(args, f.error.message(), f.error.causes(), f.signature ? &*f.signature : nullptr);
  }
  print(
      args.json ? kestrove_verify::summary_json(*summary) : kestrove_verify::summary_text(*summary),
      stdout);
  return 0;
}

int parse_and_run(int argc, char** argv) {
  CLI::App app{
      "Check a Kestrove encrypted export offline without its secret: the signature, "
      "the entries and every blob's digest"};
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  Args args;
  app.add_option("ARCHIVE", args.archive)->required()->type_name("");
  kestrove_cli::add_public_key_option(app, args.public_key);
  kestrove_cli::add_flag_without_value(app, "--json", args.json,
                                       "Print the summary or the error as one JSON object");
  if (auto status =
          kestrove_cli::parse_command_line(app, argc, argv, "kestrove-verify", {"--json"})) {
    return *status;
  }
  return run(args);
}

}  // namespace

int main(int argc, char** argv) {
  return kestrove_cli::run_reporting_exceptions([&] { return parse_and_run(argc, argv); });
}
