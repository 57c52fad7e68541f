// Peak memory of the default mode on a signed export whose only changeset holds 16, 64 or 100 MiB
// of tiny change rows, each creating its own contact: the shape where per-row structures (parsed
// rows, rows read back) would cost many times the archive. Each iteration runs the built binary;
// peak_rss_MB is its peak RSS, archive_MB the archive's size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export_builder.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace kt = kestrove_core::testing;

const std::string CODE = "K7QD9XWM3HTBE5RAVN2C8PJF";

struct Scratch {
  kestrove_test::TempDir owner{"kestrove-tiny-rows-bench"};
  fs::path dir = owner.path();
  Scratch() { std::ofstream(dir / "code.txt") << CODE; }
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

// The decryptor's status and peak RSS in KiB (-1: not reported). It runs under /usr/bin/time,
// a small process that forks it: a child spawned straight from this process, which holds the
// archive it built, would be reported with this process's peak instead of its own.
struct Run {
  int status = -1;
  long peak_kib = -1;
};

Run run_decryptor(const fs::path& archive, const std::string& key) {
  auto r = kestrove_test::run(
      "/usr/bin/time", {"-f", "peak_kib=%M", std::string(KESTROVE_BIN_DIR) + "/kestrove-decrypt",
                        archive.string(), (scratch().dir / "out.json").string(), "recovery-code",
                        "--secret-file", (scratch().dir / "code.txt").string(), "--public-key", key,
                        "--crsqlite", std::string(KESTROVE_CRSQLITE_PATH)});
  fs::remove(scratch().dir / "out.json");
  Run run{r.status, -1};
  if (const auto at = r.err.rfind("peak_kib="); at != std::string::npos) {
    run.peak_kib = std::stol(r.err.substr(at + 9));
  }
  return run;
}

void BM_DefaultMode_TinyRows(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const fs::path archive = scratch().dir / ("tiny-" + std::to_string(mib) + ".zip");
  kt::ExportBuilder b(31);
  b.add_recovery_wrap(CODE);
  b.add_changeset("cs-1", tiny_rows(mib << 20));
  auto built = b.build();
  if (!built || !kt::write_zip(archive, built->entries)) {
    state.SkipWithError("could not build the archive");
    return;
  }
  Run r;
  for (auto _ : state) {
    r = run_decryptor(archive, b.public_key_base64());
    if (r.status < 0 || r.peak_kib < 0) {
      state.SkipWithError("kestrove-decrypt did not run under /usr/bin/time");
      return;
    }
  }
  if (r.status != 0) state.SkipWithError("kestrove-decrypt failed");
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(r.peak_kib) * 1024 / 1e6;
}
BENCHMARK(BM_DefaultMode_TinyRows)
    ->Arg(16)
    ->Arg(64)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
