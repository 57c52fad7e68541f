// Archive intake throughput and memory: parsing and validating a generated manifest of
// about 60 MiB (a few hundred thousand records), reading the blob map of a generated
// archive of about 200 MiB against plainly reading the same file, and the whole intake
// (open, documents, parse, validate, entry set, blob map) with its peak resident memory.
// Peak memory is measured per benchmark by resetting the kernel's high-water mark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kestrove_core/export/archive.hpp"
#include "kestrove_shared/export/manifest.hpp"
#include "kestrove_shared/export/validate.hpp"
#include "zip_writer.hpp"

namespace {

namespace ex = kestrove_core::export_;
namespace km = kestrove_shared::export_;
namespace kt = kestrove_core::testing;
namespace fs = std::filesystem;

// The generator compares this with the changeset and dataset text alone. The record that crosses
// it is still finished, and the header and key records are added on top, so the document ends
// slightly larger.
constexpr std::size_t MANIFEST_TARGET = 60u << 20;
constexpr std::size_t BLOB_COUNT = 2000;
// 102400 bytes is a multiple of 8, so the word-by-word fill in big_archive() leaves no tail
// unfilled.
constexpr std::size_t BLOB_SIZE = 100u << 10;  // 2000 x 100 KiB: about 200 MiB

// ---------------------------------------------------------------------------------------
// Peak resident memory

// Freed heap pages go back to the system first, so the growth seen afterwards is what
// the measured code itself holds.
void reset_peak_rss() {
  malloc_trim(0);
  // On Linux, writing 5 here sets VmHWM back to the current resident size, so a peak read straight
  // afterwards serves as the baseline. The stream's destructor flushes the digit, so the reset is
  // made before the function returns.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Reads one memory field of the process in MiB. The kernel prints it in kB, so "VmRSS:   204800
// kB" gives 200: stod skips the leading blanks and stops at the unit. A field that is not found
// gives 0.
double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}
double peak_rss_mib() {
  return status_mib("VmHWM");
}
// Unlike the peak, this value falls when pages are given back, so it can show what is still held
// after a trim.
double rss_mib() {
  return status_mib("VmRSS");
}

// ---------------------------------------------------------------------------------------
// Generated documents

std::string hex_id(std::mt19937_64& rng, std::size_t length) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(length, '0');
  for (char& c : out) c = HEX[rng() & 15];
  return out;
}

// Builds a JSON object, not a quoted string: callers paste it in directly as the value of "aad".
// The type and id are not escaped, so they must contain no quotes or backslashes.
std::string aad(const char* type, const std::string& id, std::int64_t db_version) {
  return R"({"suite":1,"entity_type":")" + std::string(type) + R"(","entity_id":")" + id +
         R"(","db_version":)" + std::to_string(db_version) +
         R"(,"site_id_base64":"qV3aQHydgwkqN7j7VwSvSA=="})";
}

struct GeneratedManifest {
  std::string json;
  std::vector<std::string> blob_paths;  // every path the manifest names
};

// Changesets and datasets (every fourth with metadata) in equal numbers of bytes until the
// text reaches `target`; every blob is `blob_size` bytes.
GeneratedManifest generate_manifest(std::size_t target, std::size_t max_paths,
                                    std::uint64_t blob_size) {
  // The fixed seed gives repeated runs the same records, so their timings can be compared.
  std::mt19937_64 rng(42);
  GeneratedManifest out;
  std::string changesets;
  std::string datasets;
  std::size_t n_changesets = 0;
  std::size_t n_datasets = 0;
  // Starts with the two wrapped keys, whose records are appended after the loop. With 1000-byte
  // blobs it starts at 2000; a plain record adds 1000 and a dataset with metadata 2000.
  std::uint64_t total = 2 * blob_size;
  // Either limit ends the loop, and a caller switches one off by passing SIZE_MAX. The 3 leaves
  // room for the two key paths added afterwards and one path of the next record.
  while (changesets.size() + datasets.size() < target && out.blob_paths.size() + 3 <= max_paths) {
    // The shorter text gets the next record, and a tie, as at the start, goes to changesets.
    // Dataset records are longer, so equal bytes means more changesets than datasets.
    const bool changeset = changesets.size() <= datasets.size();
    const std::string id = hex_id(rng, 8) + "-" + hex_id(rng, 4) + "-" + hex_id(rng, 12);
    if (changeset) {
      // Counted before use, so numbering starts at 1. The same number goes into the path, the
      // db_version and the relay_sequence, and its last value becomes relay_head_sequence at the
      // end of the document.
      ++n_changesets;
      std::string path = "changesets/" + std::to_string(n_changesets) + ".bin";
      if (!changesets.empty()) changesets += ",\n    ";
      changesets += R"({"id":")" + id + R"(","blob_path":")" + path + R"(","ciphertext_sha256":")" +
                    hex_id(rng, 64) + R"(","ciphertext_bytes":)" + std::to_string(blob_size) +
                    R"(,"aad":)" + aad("changeset", id, static_cast<std::int64_t>(n_changesets)) +
                    R"(,"created_at":"2026-12-01T09:00:00Z","relay_sequence":)" +
                    std::to_string(n_changesets) + "}";
      out.blob_paths.push_back(std::move(path));
      total += blob_size;
    } else {
      ++n_datasets;
      std::string path = "datasets/" + std::to_string(n_datasets) + ".bin";
      if (!datasets.empty()) datasets += ",\n    ";
      datasets += R"({"id":")" + id + R"(","data_type":"contact","key":"contact-)" +
                  std::to_string(n_datasets) + R"(","blob_path":")" + path +
                  R"(","ciphertext_sha256":")" + hex_id(rng, 64) + R"(","ciphertext_bytes":)" +
                  std::to_string(blob_size);
      // Copied rather than moved as in the other branch, because the metadata path below is still
      // built from it.
      out.blob_paths.push_back(path);
      total += blob_size;
      // Datasets 4, 8, 12 and so on get a second blob, such as datasets/4.bin.meta. The path in
      // the text and the one pushed to blob_paths must stay identical, since the archive's entries
      // are named from the latter.
      if (n_datasets % 4 == 0) {
        datasets += R"(,"metadata_path":")" + path + R"(.meta","metadata_sha256":")" +
                    hex_id(rng, 64) + R"(","metadata_bytes":)" + std::to_string(blob_size);
        out.blob_paths.push_back(path + ".meta");
        total += blob_size;
      }
      // Closes the object, so the optional metadata members have to be appended before this point.
      datasets += R"(,"aad":)" + aad("dataset", id, 1) +
                  R"(,"created_at":"2026-12-01T09:00:00Z","updated_at":"2026-12-01T09:30:00Z"})";
    }
  }
  out.blob_paths.push_back("keys/recovery.bin");
  out.blob_paths.push_back("keys/passphrase.bin");
  // These two records name the paths just pushed and declare `blob_size` bytes each, which is what
  // the initial value of `total` accounts for.
  const std::string keys =
      R"({"id":"wk-1","kind":"recovery_code","version":1,"blob_path":"keys/recovery.bin","blob_sha256":"aa","blob_bytes":)" +
      std::to_string(blob_size) +
      R"(,"created_at":"2026-12-01T09:00:00Z"},
    {"id":"wk-2","kind":"passphrase","version":1,"blob_path":"keys/passphrase.bin","blob_sha256":"bb","blob_bytes":)" +
      std::to_string(blob_size) +
      R"(,"salt_base64":"c2FsdHNhbHRzYWx0c2FsdA==","created_at":"2026-12-01T09:00:00Z"})";
  // The counts come from the same counters that numbered the records, so they agree with the
  // arrays below. A new kind of record has to be added to both.
  out.json = R"({
  "schema_version": 2,
  "export_id": "export-0001",
  "account_id": "account-0001",
  "created_at": "2026-12-01T10:00:00Z",
  "expires_at": "2027-01-01T10:00:00Z",
  "signing_key_version": 1,
  "counts": {"changesets": )" +
             std::to_string(n_changesets) + R"(, "datasets": )" + std::to_string(n_datasets) +
             R"(, "wrapped_keys": 2, "ciphertext_bytes": )" + std::to_string(total) + R"(},
  "changesets": [
    )" + changesets +
             R"(
  ],
  "datasets": [
    )" + datasets +
             R"(
  ],
  "wrapped_keys": [
    )" + keys +
             R"(
  ],
  "relay_head_sequence": )" +
             std::to_string(n_changesets) + "\n}\n";
  return out;
}

const GeneratedManifest& big_manifest() {
  // Built on first use and then shared by the benchmarks that need it. The 1000 is only a declared
  // size: no blobs are made for this manifest.
  static const GeneratedManifest m = generate_manifest(MANIFEST_TARGET, SIZE_MAX, 1000);
  return m;
}

// ---------------------------------------------------------------------------------------
// Generated archive: stored random blobs (ciphertext does not compress) and a deflated
// manifest naming them.

struct GeneratedArchive {
  fs::path path;
  std::uint64_t size = 0;
  // Size of the manifest's JSON before compression, whereas `size` is the finished file on disk.
  std::uint64_t manifest_size = 0;
};

const GeneratedArchive& big_archive() {
  static const GeneratedArchive archive = [] {
    GeneratedArchive a;
    // The process id keeps simultaneous runs from writing to the same file.
    a.path = fs::temp_directory_path() / ("intake_bench_" + std::to_string(::getpid()) + ".zip");
    // With no limit on the text, the number of paths ends the generation.
    auto manifest = generate_manifest(SIZE_MAX, BLOB_COUNT, BLOB_SIZE);
    std::vector<kt::ZipEntry> entries;
    entries.push_back({"manifest.json", kt::to_bytes(manifest.json), true});
    entries.push_back({"signature.json", kt::to_bytes("{}"), true});
    std::mt19937_64 rng(7);
    kt::ZipBytes blob(BLOB_SIZE);
    for (const auto& path : manifest.blob_paths) {
      for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(blob.data() + i, &v, 8);
      }
      // The entry gets its own copy of the blob, so the buffer can be refilled for the next path.
      // All the blobs are therefore in memory until the archive is written, a peak that
      // BM_WholeIntake must reset before measuring.
      entries.push_back({path, blob, false});
    }
    if (auto written = kt::write_libzip_archive(a.path, entries); !written) {
      // There is no benchmark state here to report an error to, and the archive benchmarks cannot
      // run without the file.
      std::fprintf(stderr, "cannot write the archive: %s\n", written.error().c_str());
      std::abort();
    }
    a.size = fs::file_size(a.path);
    a.manifest_size = manifest.json.size();
    std::atexit([] { fs::remove(big_archive().path); });
    return a;
  }();
  return archive;
}

// ---------------------------------------------------------------------------------------

void BM_ManifestParseValidate(benchmark::State& state) {
  const std::string& json = big_manifest().json;
  // The bytes as the pipeline holds them: a buffer with the parser's padding.
  std::string buffer = json + std::string(64, ' ');
  // The view covers the JSON only, while the parser is also told the full buffer size and so knows
  // of the 64 bytes behind it. The buffer must outlive the view.
  std::string_view view(buffer.data(), json.size());
  // Reset only after the manifest and its padded copy exist, so that generating and copying them
  // is not counted as growth.
  reset_peak_rss();
  const double before = peak_rss_mib();
  std::size_t records = 0;
  for (auto _ : state) {
    auto manifest = km::parse_manifest(view, buffer.size());
    if (!manifest) {
      state.SkipWithError(manifest.error().message().c_str());
      return;
    }
    if (auto shape = manifest->validate_shape(); !shape) {
      state.SkipWithError(shape.error().c_str());
      return;
    }
    records = manifest->changesets.size() + manifest->datasets.size();
    benchmark::DoNotOptimize(manifest);
  }
  // Taken before the extra parse below, which could raise the mark. Each iteration frees its
  // manifest, so this is the highest point of the iterations, not their sum.
  const double peak = peak_rss_mib() - before;
  // What the parsed records hold once the parser is gone.
  malloc_trim(0);
  // The order matters: trim, read the base, parse, trim again, read once more. The second trim
  // hands back what the parser freed, and `kept` must still be alive at the last reading.
  const double base = rss_mib();
  auto kept = km::parse_manifest(view, buffer.size());
  malloc_trim(0);
  const double held = rss_mib() - base;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["manifest_MiB"] = static_cast<double>(json.size()) / (1 << 20);
  state.counters["records"] = static_cast<double>(records);
  state.counters["peak_growth_MiB"] = peak;
  state.counters["parsed_MiB"] = held;
}
// A fixed count stops the library from searching for one by calling the function again with
// growing counts.
BENCHMARK(BM_ManifestParseValidate)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ManifestParseOnly(benchmark::State& state) {
  const std::string& json = big_manifest().json;
  std::string buffer = json + std::string(64, ' ');
  std::string_view view(buffer.data(), json.size());
  for (auto _ : state) {
    // The result is destroyed at the end of each pass, so the time includes freeing the records.
    auto manifest = km::parse_manifest(view, buffer.size());
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ManifestParseOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ManifestValidateOnly(benchmark::State& state) {
  // Parsed once, outside the timed loop. The rate is still given in bytes of JSON, which lets it
  // be set beside the parsing benchmarks.
  auto manifest = km::parse_manifest(big_manifest().json);
  for (auto _ : state) {
    auto shape = manifest->validate_shape();
    benchmark::DoNotOptimize(shape);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * big_manifest().json.size()));
}
BENCHMARK(BM_ManifestValidateOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

// The baseline of the blob map: the archive file read start to end (like cat > /dev/null).
void BM_ReadArchiveFile(benchmark::State& state) {
  const auto& archive = big_archive();
  std::vector<char> chunk(1 << 20);
  for (auto _ : state) {
    // Opening and closing are part of the timed work, and the file cache is not dropped between
    // passes.
    int fd = ::open(archive.path.c_str(), O_RDONLY);
    std::uint64_t total = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) total += static_cast<std::uint64_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size));
}
BENCHMARK(BM_ReadArchiveFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadBlobMap(benchmark::State& state) {
  const auto& archive = big_archive();
  // Opening the archive and parsing its manifest happen before the loop, so only the blob map is
  // timed, again and again on the same open archive.
  auto opened = ex::open_export_archive(archive.path);
  auto manifest_bytes = ex::read_entry_bounded(*opened, ex::MANIFEST_ENTRY, ex::MAX_MANIFEST_BYTES);
  auto manifest =
      km::parse_manifest(std::string_view(reinterpret_cast<const char*>(manifest_bytes->data()),
                                          manifest_bytes->size()),
                         manifest_bytes->capacity());
  if (!manifest) {
    state.SkipWithError(manifest.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto blobs = ex::read_blob_map(*opened, *manifest);
    if (!blobs) {
      state.SkipWithError(blobs.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(blobs);
  }
  // Counted in bytes of the whole file, as in BM_ReadArchiveFile, so the two rates compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size));
  state.counters["archive_MiB"] = static_cast<double>(archive.size) / (1 << 20);
}
BENCHMARK(BM_ReadBlobMap)->Unit(benchmark::kMillisecond)->Iterations(5);

// Stages 1 to 7 without the signature check, and the memory they hold at their peak.
void BM_WholeIntake(benchmark::State& state) {
  // The archive must be built before the reset; otherwise the memory used in generating it would
  // hide the intake's own peak.
  const auto& archive = big_archive();
  reset_peak_rss();
  const double before = peak_rss_mib();
  for (auto _ : state) {
    auto opened = ex::open_export_archive(archive.path);
    auto manifest_bytes =
        ex::read_entry_bounded(*opened, ex::MANIFEST_ENTRY, ex::MAX_MANIFEST_BYTES);
    auto signature_bytes =
        ex::read_entry_bounded(*opened, ex::SIGNATURE_ENTRY, ex::MAX_SIGNATURE_BYTES);
    auto manifest =
        km::parse_manifest(std::string_view(reinterpret_cast<const char*>(manifest_bytes->data()),
                                            manifest_bytes->size()),
                           manifest_bytes->capacity());
    // The order is needed: the first test stops the evaluation before a failed parse is
    // dereferenced by the later ones.
    if (!manifest || !manifest->validate_shape() || !ex::check_signed_byte_limit(*manifest) ||
        !ex::check_entry_set(*opened, *manifest)) {
      state.SkipWithError("intake refused the generated archive");
      return;
    }
    // The manifest's bytes and its parsed records are still alive here, so the peak includes them
    // together with the blobs.
    auto blobs = ex::read_blob_map(*opened, *manifest);
    if (!blobs) {
      state.SkipWithError(blobs.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(blobs);
  }
  const double growth = peak_rss_mib() - before;
  // The yardstick is the archive file plus the uncompressed manifest. For example, a growth of 300
  // MiB against a budget of 200 MiB gives a ratio of 1.5.
  const double budget = static_cast<double>(archive.size + archive.manifest_size) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archive.size));
  state.counters["rss_growth_MiB"] = growth;
  state.counters["archive+manifest_MiB"] = budget;
  state.counters["growth_ratio"] = growth / budget;
}
BENCHMARK(BM_WholeIntake)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
