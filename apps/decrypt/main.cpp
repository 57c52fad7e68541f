// kestrove-decrypt: parses the command line, reads the unlock secret, decodes an
// optional trusted-key override, picks the output mode, runs the export pipeline once
// and reports the outcome. All export logic lives in the libraries.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "crsqlite_path.hpp"
#include "kestrove_core/export/pipeline.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/signal_cleanup.hpp"
#include "kestrove_shared/util/text.hpp"
#include "progress_line.hpp"
#include "secret_input.hpp"

namespace {

using kestrove_cli::fail;
using kestrove_core::export_::ExportMode;
using kestrove_core::export_::UnlockMethod;

struct Args {
  std::string archive;
  std::string output;
  std::string method;
  std::optional<std::string> secret_file;
  std::optional<std::string> public_key;
  std::optional<std::string> crsqlite;
  bool raw_change_log = false;
};

// The process holds the typed secret, keys and decrypted rows: no core file, and no
// debugger or /proc/PID/mem reader of the same user, from the first instruction on.
void harden_process() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

int run(const Args& args) {
  UnlockMethod method =
      args.method == "recovery-code" ? UnlockMethod::RecoveryCode : UnlockMethod::Passphrase;
  std::optional<std::filesystem::path> secret_file;
  if (args.secret_file) secret_file = *args.secret_file;
  auto secret = kestrove_decrypt::read_unlock_secret(
      method == UnlockMethod::RecoveryCode ? "Recovery code: " : "Encryption passphrase: ",
      secret_file);
  if (!secret) return fail(secret.error().text());
  // From here on the secret buffer wipes itself over its whole capacity when it goes.

  std::optional<std::vector<std::uint8_t>> trusted_key;
  if (args.public_key) {
    auto decoded = kestrove_shared::base64::decode(*args.public_key);
    if (!decoded) return fail(decoded.error().message());
    trusted_key = std::move(*decoded);
  }

  ExportMode mode;
  if (args.raw_change_log) {
    std::fputs(
        "WARNING: --raw-change-log is diagnostic history, not reconstructed current state.\n",
        stderr);
    mode = kestrove_core::export_::RawChangeLog{};
  } else {
    std::optional<std::filesystem::path> explicit_path;
    if (args.crsqlite) explicit_path = *args.crsqlite;
    auto runtime = kestrove_decrypt::resolve_crsqlite_path(explicit_path);
    if (!runtime) return fail(runtime.error().message(), runtime.error().causes());
    mode = kestrove_core::export_::Reconstruct{*runtime};
  }

  kestrove_core::export_::UnlockSecret unlock{method, std::move(*secret)};
  kestrove_decrypt::ProgressLine progress;  // on a terminal only; gone before any report
  auto result = kestrove_core::export_::decrypt_archive_with_mode(args.archive, args.output, unlock,
                                                                  trusted_key, mode);
  progress.erase();
  if (!result) return fail(result.error().message(), result.error().causes());
  std::string line = "Verified and decrypted export to " +
                     kestrove_shared::text::to_utf8_lossy(args.output) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int parse_and_run(int argc, char** argv) {
  CLI::App app{"Verify and decrypt a Kestrove encrypted export completely offline"};
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  Args args;
  app.add_option("ARCHIVE", args.archive)->required()->type_name("");
  app.add_option("OUTPUT", args.output)->required()->type_name("");
  app.add_option("METHOD", args.method)
      ->required()
      ->check(CLI::IsMember({"recovery-code", "passphrase"}))
      ->type_name("");
  app.add_option("--secret-file", args.secret_file,
                 "Read the unlock secret from a file (automation only). Without this flag, it is "
                 "read from a non-echoing terminal prompt")
      ->type_name("SECRET_FILE");
  kestrove_cli::add_public_key_option(app, args.public_key);
  app.add_option("--crsqlite", args.crsqlite,
                 "Path to the packaged cr-sqlite runtime. By default the decryptor checks "
                 "CRSQLITE_PATH and then its own directory")
      ->type_name("CRSQLITE");
  kestrove_cli::add_flag_without_value(
      app, "--raw-change-log", args.raw_change_log,
      "Emit the decrypted CRDT change log instead of reconstructed current entity state. "
      "Diagnostic fallback only");
  if (auto status = kestrove_cli::parse_command_line(app, argc, argv, "kestrove-decrypt",
                                                     {"--raw-change-log"})) {
    return *status;
  }
  return run(args);
}

}  // namespace

int main(int argc, char** argv) {
  harden_process();
  // One malloc arena for all threads. The key derivation runs on a second thread, whose own
  // arena would reserve 64 MiB of address space; where an address-space limit refuses that,
  // glibc maps each of that thread's allocations singly, hundreds of thousands of them.
  ::mallopt(M_ARENA_MAX, 1);
  kestrove_shared::signal_cleanup::install();
  return kestrove_cli::run_reporting_exceptions([&] { return parse_and_run(argc, argv); });
}
