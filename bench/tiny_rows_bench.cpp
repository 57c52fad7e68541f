// Peak memory on the payload shapes where per-element structures (parsed rows, rows read back,
// a tree of a whole payload) would cost many times the archive: a signed export whose only
// changeset holds 16, 64 or 100 MiB of tiny change rows, each creating its own contact (default
// mode, and 64 MiB in raw mode), and dense JSON datasets (a flat 250 MB array of zeros, three
// 64 MiB ones, a 126-deep 64 MB one) in both modes. Each iteration runs the built binary;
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

Run run_decryptor(const fs::path& archive, const std::string& key, bool raw = false) {
  std::vector<std::string> args{"-f",
                                "peak_kib=%M",
                                std::string(KESTROVE_BIN_DIR) + "/kestrove-decrypt",
                                archive.string(),
                                (scratch().dir / "out.json").string(),
                                "recovery-code",
                                "--secret-file",
                                (scratch().dir / "code.txt").string(),
                                "--public-key",
                                key};
  if (raw) {
    args.push_back("--raw-change-log");
  } else {
    args.insert(args.end(), {"--crsqlite", std::string(KESTROVE_CRSQLITE_PATH)});
  }
  auto r = kestrove_test::run("/usr/bin/time", args);
  fs::remove(scratch().dir / "out.json");
  Run run{r.status, -1};
  if (const auto at = r.err.rfind("peak_kib="); at != std::string::npos) {
    run.peak_kib = std::stol(r.err.substr(at + 9));
  }
  return run;
}

// Builds `b` into `archive` and runs the decryptor on it, reporting its peak RSS.
void measure(benchmark::State& state, kt::ExportBuilder& b, const fs::path& archive, bool raw) {
  {
    auto built = b.build();
    if (!built || !kt::write_zip(archive, built->entries)) {
      state.SkipWithError("could not build the archive");
      return;
    }
  }
  Run r;
  for (auto _ : state) {
    r = run_decryptor(archive, b.public_key_base64(), raw);
    if (r.status < 0 || r.peak_kib < 0) {
      state.SkipWithError("kestrove-decrypt did not run under /usr/bin/time");
      return;
    }
  }
  if (r.status != 0) state.SkipWithError("kestrove-decrypt failed");
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(r.peak_kib) * 1024 / 1e6;
  fs::remove(archive);
}

void BM_DefaultMode_TinyRows(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  kt::ExportBuilder b(31);
  b.add_recovery_wrap(CODE);
  b.add_changeset("cs-1", tiny_rows(mib << 20));
  measure(state, b, scratch().dir / ("tiny-" + std::to_string(mib) + ".zip"), false);
}
BENCHMARK(BM_DefaultMode_TinyRows)
    ->Arg(16)
    ->Arg(64)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_RawMode_TinyRows(benchmark::State& state) {
  kt::ExportBuilder b(31);
  b.add_recovery_wrap(CODE);
  b.add_changeset("cs-1", tiny_rows(std::size_t{64} << 20));
  measure(state, b, scratch().dir / "tiny-raw.zip", true);
}
BENCHMARK(BM_RawMode_TinyRows)->Unit(benchmark::kMillisecond)->Iterations(1);

// A flat array of zeros of about `bytes`, inside `depth` - 1 arrays of one element.
std::string dense_array(std::size_t bytes, std::size_t depth = 1) {
  std::string out(depth - 1, '[');
  out.reserve(bytes + 2 * depth);
  out += "[0";
  while (out.size() < bytes) out += ",0";
  out += ']';
  return out + std::string(depth - 1, ']');
}

enum Shape : std::int64_t { FLAT_250_MB, THREE_64_MIB, DEEP_64_MB };

// Dense JSON datasets; range(0) is the shape, range(1) 1 for raw mode.
void BM_DensePayload(benchmark::State& state) {
  kt::ExportBuilder b(37);
  b.add_recovery_wrap(CODE);
  b.add_changeset("cs-1", kt::sample_changesets()[0]);
  switch (state.range(0)) {
    case FLAT_250_MB:
      b.add_dataset("ds-1", "numbers", "flat", dense_array(250'000'000));
      break;
    case THREE_64_MIB:
      for (int i = 0; i < 3; ++i) {
        b.add_dataset("ds-" + std::to_string(i), "numbers", "flat", dense_array(64 << 20));
      }
      break;
    case DEEP_64_MB:
      b.add_dataset("ds-1", "numbers", "deep", dense_array(64'000'000, 126));
      break;
  }
  measure(state, b, scratch().dir / "dense.zip", state.range(1) == 1);
}
BENCHMARK(BM_DensePayload)
    ->ArgsProduct({{FLAT_250_MB, THREE_64_MIB, DEEP_64_MB}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
