// The JSON writer on the raw mode's hot path: one decrypted changeset record (a compact
// array of small unsorted objects, as the clients send them) re-serialised in the
// document's canonical pretty form, written to /dev/null; the writing alone from a text
// parsed beforehand; and the same bytes only copied, as the floor. Throughput is counted in input
// bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "kestrove_shared/util/json.hpp"

namespace {

namespace json = kestrove_shared::json;

// About `target` bytes of change rows: the member order and value shapes of real records
// (UUIDs, Base64 keys, short words, integers and fractional timestamps, a few escapes,
// rows with and without a value).
std::string change_record(std::size_t target) {
  std::mt19937_64 rng(20261215);
  static const char* const WORDS[] = {"Backlog", "renewal", "email",  "quarterly", "notes",
                                      "figures", "Mateo",   "Eun-ji", "focus",     "task"};
  std::string out = "[";
  for (std::uint64_t seq = 0; out.size() < target; ++seq) {
    if (seq) out += ',';
    out += R"({"tbl":"activity","pk":"AQskOTE1MTkwZDQtZTcyNi00Nzk4LWEwYjktZjZmZWZkN2VhNGI5",)";
    out += R"("cid":"title")";
    // About one row in five has no value (a deletion): two shapes of object alternate.
    switch (rng() % 5) {
      case 4:
        break;
      case 0:
        out += R"(,"val":)";
        out += std::to_string(1700000000 + rng() % 100000000) + "." +
               std::to_string(rng() % 1000000 + 1);
        break;
      case 1:
        out += R"(,"val":)";
        out += std::to_string(rng() % 100000);
        break;
      case 2:
        out += R"(,"val":)";
        out += "\"";
        for (int w = 0; w < 5; ++w) out += std::string(w ? " " : "") + WORDS[rng() % 10];
        out += rng() % 8 == 0 ? "\\n\\\"quoted\\\"\"" : "\"";
        break;
      default:
        out += R"(,"val":)";
        out += "\"915190d4-e726-4798-a0b9-f6fefd7ea4b9\"";
    }
    out += R"(,"vt":"t","cv":)" + std::to_string(rng() % 5 + 1) + R"(,"dv":1,)";
    out += R"("sid":"kapSTJJjSzWWY/ganw6B0Q==","cl":1,"seq":)" + std::to_string(seq) + "}";
  }
  out += "]";
  return out;
}

void BM_JsonTextChangeRecord(benchmark::State& state) {
  const std::string text = change_record(static_cast<std::size_t>(state.range(0)));
  const std::string padded = text + std::string(json::padding(), '\0');
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  json::Writer w(fd);
  for (auto _ : state) {
    if (!w.json_text(std::string_view(padded.data(), text.size()), padded.size())) {
      state.SkipWithError("not JSON");
      break;
    }
  }
  if (!w.finish()) state.SkipWithError("write failed");
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonTextChangeRecord)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The writing alone, from a text parsed beforehand: what is left to the thread that writes
// the raw document once the records are parsed on the other one.
void BM_WriteParsedChangeRecord(benchmark::State& state) {
  const std::string text = change_record(static_cast<std::size_t>(state.range(0)));
  const std::string padded = text + std::string(json::padding(), '\0');
  json::ParsedText parsed;
  parsed.parse(std::string_view(padded.data(), text.size()), padded.size());
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  json::Writer w(fd);
  for (auto _ : state) {
    if (!w.json_text(parsed)) {
      state.SkipWithError("not JSON");
      break;
    }
  }
  if (!w.finish()) state.SkipWithError("write failed");
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteParsedChangeRecord)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The floor: the record's bytes written as they are.
void BM_CopyChangeRecord(benchmark::State& state) {
  const std::string text = change_record(static_cast<std::size_t>(state.range(0)));
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string buffer(1 << 20, '\0');
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < text.size(); pos += buffer.size()) {
      const std::size_t n = std::min(buffer.size(), text.size() - pos);
      std::memcpy(buffer.data(), text.data() + pos, n);
      benchmark::DoNotOptimize(::write(fd, buffer.data(), n));
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyChangeRecord)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
