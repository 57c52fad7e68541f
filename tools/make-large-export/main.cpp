// kestrove-make-large-export DIR [--mib N] [--seed N] [--dataset-share F] [--sites N]
//                            [--shape inserts|sync]
// writes a large generated export for the end-to-end benchmarks into DIR:
//   large-export.zip         the archive (about N MiB, 200 by default)
//   recovery-code.txt, passphrase.txt, public-key.txt   what opens and verifies it
//   changesets.jsonl         the decrypted replay items, checkpoint first, one per line,
//                            so replay can be timed on its own without decrypting
//   stats.txt                key=value counts (change rows, changesets, bytes, ...)
// The history is a seeded simulation, so the same options give the same contents. Its shape
// (history.hpp): `inserts` (the default), changesets of 200-6,000 change rows that mostly
// create rows; `sync`, changesets of 10-300 change rows from devices editing their own older
// views of a few thousand rows, most of whose change rows lose.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "export_builder.hpp"
#include "history.hpp"
#include "kestrove_shared/util/json.hpp"

namespace fs = std::filesystem;
namespace json = kestrove_shared::json;
using kestrove_core::testing::ExportBuilder;
using kestrove_tools::large_export::concat;
using kestrove_tools::large_export::HistoryGenerator;
using kestrove_tools::large_export::Shape;

namespace {

struct Options {
  fs::path dir;
  double mib = 200;
  std::uint64_t seed = 20261201;
  double dataset_share = 0.15;
  std::size_t sites = 4;  // devices whose changes the history holds
  Shape shape = Shape::Inserts;
};

int usage() {
  std::fprintf(stderr,
               "usage: kestrove-make-large-export DIR [--mib N] [--seed N] [--dataset-share F] "
               "[--sites N] [--shape inserts|sync]\n");
  return 2;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

constexpr std::string_view TOPICS[] = {"Quarterly report", "Budget review", "Hiring plan",
                                       "Offsite agenda",   "Release notes", "Contract renewal",
                                       "Design feedback",  "Invoice"};

// A mail-like JSON document of roughly `size` bytes.
std::string json_dataset(std::mt19937_64& rng, std::size_t size, std::size_t n) {
  std::string body;
  while (body.size() < size) {
    body += TOPICS[rng() % std::size(TOPICS)];
    body += rng() % 7 == 0 ? ".\n\n" : ", and ";
  }
  std::string out = "{\"from\": ";
  json::append_quoted(
      out, concat("Chlo\xc3\xa9 Martin <chloe", std::to_string(n % 97), "@example.com>"));
  out += ", \"to\": [\"team@example.com\", \"ops@example.com\"], \"subject\": ";
  json::append_quoted(out, concat(TOPICS[n % std::size(TOPICS)], " #", std::to_string(n)));
  out += concat(", \"size\": ", std::to_string(body.size()),
                ", \"flags\": [\"seen\", \"flagged\"], \"received_at\": ",
                json::format_number(1.717e9 + static_cast<double>(n) * 37.25), ", \"body\": ");
  json::append_quoted(out, body);
  out += ", \"headers\": {\"x-priority\": 3, \"list-id\": null, \"spam\": false}}";
  return out;
}

std::string binary_dataset(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    for (int k = 0; k < 8; ++k)
      out[i + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // A first argument that looks like an option (--help, say) is no folder to fill with
  // hundreds of MiB.
  if (argc < 2 || argv[1][0] == '-') return usage();
  opt.dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view v = argv[++i];
    bool ok = false;
    if (a == "--mib")
      ok = parse_number(v, opt.mib) && opt.mib > 0;
    else if (a == "--seed")
      ok = parse_number(v, opt.seed);
    else if (a == "--dataset-share")
      ok = parse_number(v, opt.dataset_share) && opt.dataset_share >= 0 && opt.dataset_share < 1;
    else if (a == "--sites")
      ok = parse_number(v, opt.sites) && opt.sites > 0 && opt.sites <= 64;
    else if (a == "--shape") {
      ok = v == "inserts" || v == "sync";
      opt.shape = v == "sync" ? Shape::Sync : Shape::Inserts;
    }
    if (!ok) return usage();
  }
  std::error_code ec;
  fs::create_directories(opt.dir, ec);

  const std::string recovery_code = "K7QD-9XWM-3HTB-E5RA-VN2C-8PJF";
  const std::string passphrase = "correct horse battery staple";
  const auto total = static_cast<std::size_t>(opt.mib * 1024 * 1024);
  const auto dataset_budget =
      static_cast<std::size_t>(static_cast<double>(total) * opt.dataset_share);
  const std::size_t changeset_budget = total - dataset_budget;

  ExportBuilder b;
  b.export_id = concat("large-export-", std::to_string(opt.seed));
  b.account_id = "acct-bench";
  HistoryGenerator history(opt.seed, opt.sites, opt.shape);
  std::mt19937_64 rng(opt.seed ^ 0x5DEECE66DULL);

  std::ofstream items(opt.dir / "changesets.jsonl", std::ios::binary | std::ios::trunc);
  std::size_t changeset_bytes = 0, changesets = 0;
  // A device's full state first, held by the checkpoint; the relay tail follows.
  {
    std::string checkpoint = history.next_changeset(changeset_budget / 200 / 12);
    changeset_bytes += checkpoint.size();
    items << checkpoint << '\n';
    b.set_checkpoint("checkpoint-1", std::move(checkpoint), 40);
  }
  while (changeset_bytes < changeset_budget) {
    std::size_t rows = 200 + rng() % 5800;
    if (opt.shape == Shape::Sync) {
      // 10 to 300 change rows, mostly few (56 on average).
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      rows = static_cast<std::size_t>(10 * std::pow(30.0, u * u));
    }
    std::string cs = history.next_changeset(rows);
    changeset_bytes += cs.size();
    items << cs << '\n';
    char id[32];
    std::snprintf(id, sizeof id, "changeset-%06zu", ++changesets);
    b.add_changeset(id, std::move(cs));
  }
  items.close();
  if (!items) {
    std::fprintf(stderr, "kestrove-make-large-export: could not write changesets.jsonl\n");
    return 1;
  }

  // Datasets: mail-like JSON documents and binary attachments (about half the bytes
  // each), a third with metadata, now and then metadata that is not JSON.
  std::size_t dataset_bytes = 0, json_datasets = 0, binary_datasets = 0, json_bytes = 0;
  static constexpr std::string_view JSON_TYPES[] = {"message", "thread", "label", "calendar_event"};
  while (dataset_bytes < dataset_budget) {
    std::size_t n = json_datasets + binary_datasets + 1;
    std::string id = concat("ds-", std::to_string(n));
    std::optional<std::string> meta;
    if (n % 3 == 0)
      meta = concat("{\"source\": \"imap\", \"synced\": true, \"n\": ", std::to_string(n), "}");
    if (n % 50 == 0) meta = "not json metadata";
    if (json_bytes * 2 <= dataset_bytes) {
      std::string data = json_dataset(rng, 2048 + rng() % 60000, n);
      dataset_bytes += data.size();
      json_bytes += data.size();
      b.add_dataset(id, std::string(JSON_TYPES[n % std::size(JSON_TYPES)]),
                    concat("key-", std::to_string(n)), std::move(data), std::move(meta));
      ++json_datasets;
    } else {
      std::string data = binary_dataset(rng, 16384 + rng() % (1024 * 1024));
      dataset_bytes += data.size();
      b.add_dataset(id, "attachment", concat("att-", std::to_string(n)), std::move(data),
                    std::move(meta));
      ++binary_datasets;
    }
  }
  b.add_recovery_wrap(recovery_code);
  b.add_passphrase_wrap(passphrase);

  auto built = b.build();
  if (!built) {
    std::fprintf(stderr, "kestrove-make-large-export: %s\n", built.error().c_str());
    return 1;
  }
  // Written beside its final name and renamed, so a cached archive is always complete.
  const fs::path archive = opt.dir / "large-export.zip";
  const fs::path partial = opt.dir / "large-export.zip.partial";
  if (auto r = kestrove_core::testing::write_zip(partial, built->entries); !r) {
    std::fprintf(stderr, "kestrove-make-large-export: %s\n", r.error().c_str());
    return 1;
  }
  std::ofstream(opt.dir / "recovery-code.txt") << recovery_code << "\n";
  std::ofstream(opt.dir / "passphrase.txt") << passphrase << "\n";
  std::ofstream(opt.dir / "public-key.txt") << b.public_key_base64() << "\n";

  const auto& st = history.stats();
  std::ofstream stats(opt.dir / "stats.txt", std::ios::trunc);
  stats << "seed=" << opt.seed << "\nmib=" << opt.mib << "\nchangesets=" << changesets
        << "\ncheckpoint=1\nchange_rows=" << st.change_rows
        << "\nchangeset_bytes=" << changeset_bytes << "\nrows_created=" << st.inserts
        << "\nupdates=" << st.updates << "\ntied_updates=" << st.tied_updates
        << "\ndeletes=" << st.deletes << "\nreinserts=" << st.reinserts << "\nlive_rows=" << st.live
        << "\nshape=" << (opt.shape == Shape::Sync ? "sync" : "inserts")
        << "\njson_datasets=" << json_datasets << "\nbinary_datasets=" << binary_datasets
        << "\ndataset_bytes=" << dataset_bytes << "\n";
  // Only the sync shape keeps the merged state, so only it counts what loses.
  if (opt.shape == Shape::Sync) {
    stats << "resends=" << st.resends << "\nlosing_change_rows=" << st.losing << "\n";
  }
  for (std::size_t t = 0; t < st.rows_per_table.size(); ++t) {
    stats << "rows." << HistoryGenerator::table_name(t) << "=" << st.rows_per_table[t] << "\n";
  }
  stats.close();
  fs::rename(partial, archive, ec);
  if (ec || !stats) {
    std::fprintf(stderr, "kestrove-make-large-export: could not finish %s\n", archive.c_str());
    return 1;
  }
  std::printf(
      "Wrote %s (%ju bytes, %zu change rows in %zu changesets and a checkpoint, %zu datasets)\n",
      archive.c_str(), static_cast<std::uintmax_t>(fs::file_size(archive, ec)), st.change_rows,
      changesets, json_datasets + binary_datasets);
  return 0;
}
