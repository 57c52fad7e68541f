// Peak memory of the decryptor under the two container attacks that need no key: a signed
// export whose four blobs are swapped for deflate streams that declare 4 KiB and inflate
// to 256 MiB each, and an unsigned archive whose central directory holds a million
// records. Each iteration runs the built binary; peak_rss_MB is the child's peak RSS.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export_builder.hpp"
#include "hostile_archives.hpp"
#include "kestrove_shared/util/temp_dir.hpp"
#include "test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace kt = kestrove_core::testing;

const std::string CODE = "K7QD9XWM3HTBE5RAVN2C8PJF";

struct Scratch {
  kestrove_shared::TempDir owner =
      kestrove_shared::TempDir::create("kestrove-attack-bench").value();
  fs::path dir = owner.path();
  Scratch() { std::ofstream(dir / "code.txt") << CODE; }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Runs the decryptor in raw mode; its status is -1 when it could not be run.
kestrove_test::RunResult run_decryptor(const fs::path& archive, const std::string& key) {
  auto r = kestrove_test::run(
      std::string(KESTROVE_BIN_DIR) + "/kestrove-decrypt",
      {archive.string(), (scratch().dir / "out.json").string(), "recovery-code", "--secret-file",
       (scratch().dir / "code.txt").string(), "--public-key", key, "--raw-change-log"});
  fs::remove(scratch().dir / "out.json");
  return r;
}

void measure(benchmark::State& state, const fs::path& archive, const std::string& key) {
  kestrove_test::RunResult r;
  for (auto _ : state) {
    r = run_decryptor(archive, key);
    if (r.status < 0) {
      state.SkipWithError("kestrove-decrypt did not run");
      return;
    }
  }
  if (r.status != 1) state.SkipWithError("the attack was not refused");
  state.counters["peak_rss_MB"] = static_cast<double>(r.peak_rss_kib) * 1024 / 1e6;
}

void BM_Attack_SwappedBlobs(benchmark::State& state) {
  static const fs::path archive = scratch().dir / "swapped.zip";
  static std::string key;
  if (key.empty()) {
    kt::ExportBuilder b(21);
    b.add_recovery_wrap(CODE);
    b.add_changeset("cs-1", kt::sample_changesets()[0]);
    b.add_changeset("cs-2", kt::sample_changesets()[1]);
    b.add_dataset("ds-1", "note", "n", "{\"text\":\"hello\"}");
    auto built = b.build();
    if (!built || !kt::write_file(archive, kt::with_inflating_blobs(
                                               built->entries, std::uint64_t{256} << 20, 4096))) {
      state.SkipWithError("could not build the archive");
      return;
    }
    key = b.public_key_base64();
  }
  measure(state, archive, key);
}
BENCHMARK(BM_Attack_SwappedBlobs)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Attack_MillionRecordDirectory(benchmark::State& state) {
  static const fs::path archive = scratch().dir / "directory.zip";
  static bool made = false;
  if (!made) {
    if (!kt::write_large_directory(archive, 1000000)) {
      state.SkipWithError("could not write the archive");
      return;
    }
    made = true;
  }
  measure(state, archive, kt::ExportBuilder(3).public_key_base64());
}
BENCHMARK(BM_Attack_MillionRecordDirectory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
