// Peak memory of the default mode on a signed export whose only changeset holds 16 MiB of
// tiny change rows, each creating its own contact: the shape where per-row structures
// (parsed rows, rows read back) would cost many times the archive. Each iteration runs the
// built binary; peak_rss_MB is the child's peak RSS, archive_MB the archive's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export_builder.hpp"
#include "util/base64.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace kt = kestrove_core::testing;

const std::string kCode = "K7QD9XWM3HTBE5RAVN2C8PJF";

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/kestrove-tiny-rows-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "code.txt") << kCode;
  }
  ~Scratch() { fs::remove_all(dir); }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// About `bytes` of change rows, each setting one short column of a new contact.
std::string tiny_rows(std::size_t bytes) {
  std::string out = "[";
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    std::string id = "c" + std::to_string(n);
    std::vector<std::uint8_t> pk = {0x01, 0x0b, static_cast<std::uint8_t>(id.size())};
    pk.insert(pk.end(), id.begin(), id.end());
    if (n > 0) out += ',';
    out += R"({"tbl":"contact","pk":")" + kestrove_shared::base64::encode(pk) +
           R"(","cid":"first_name","val":"a","vt":"t","cv":1,"dv":1,)"
           R"("sid":"qV3aQHydgwkqN7j7VwSvSA==","cl":1,"seq":)" +
           std::to_string(n) + "}";
  }
  return out + "]";
}

bool run_decryptor(const fs::path& archive, const std::string& key, long& peak_kib, int& status) {
  std::vector<std::string> args = {std::string(KESTROVE_BIN_DIR) + "/kestrove-decrypt",
                                   archive.string(),
                                   (scratch().dir / "out.json").string(),
                                   "recovery-code",
                                   "--secret-file",
                                   (scratch().dir / "code.txt").string(),
                                   "--public-key",
                                   key,
                                   "--crsqlite",
                                   std::string(KESTROVE_CRSQLITE_PATH)};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int raw_status = 0;
  struct rusage usage {};
  if (wait4(pid, &raw_status, 0, &usage) != pid) return false;
  status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : -1;
  peak_kib = usage.ru_maxrss;
  fs::remove(scratch().dir / "out.json");
  return true;
}

void BM_DefaultMode_TinyRows(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const fs::path archive = scratch().dir / ("tiny-" + std::to_string(mib) + ".zip");
  kt::ExportBuilder b(31);
  b.add_recovery_wrap(kCode);
  b.add_changeset("cs-1", tiny_rows(mib << 20));
  auto built = b.build();
  if (!built || !kt::write_zip(archive, built->entries)) {
    state.SkipWithError("could not build the archive");
    return;
  }
  long peak_kib = 0;
  int status = 0;
  for (auto _ : state) {
    if (!run_decryptor(archive, b.public_key_base64(), peak_kib, status)) {
      state.SkipWithError("kestrove-decrypt did not run");
      return;
    }
  }
  if (status != 0) state.SkipWithError("kestrove-decrypt failed");
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kib) * 1024 / 1e6;
}
BENCHMARK(BM_DefaultMode_TinyRows)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
