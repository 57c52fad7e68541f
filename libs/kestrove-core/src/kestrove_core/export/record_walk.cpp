/*
 * Turns a manifest into an ordered plan of archive entries and reads those entries, noting faults
 * instead of stopping at them. plan_records ranks each entry twice, by reading and by digest
 * check, and gives each record a decryption rank as well. The readers pass these ranks to
 * StreamFaults, which keeps the lowest of each stage, so the order in which entries are visited
 * does not change the fault reported. The plan holds views and pointers into the manifest, which
 * must therefore outlive it unchanged.
 */
#include "kestrove_core/export/record_walk.hpp"

#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "kestrove_core/export/document.hpp"

namespace kestrove_core::export_ {

namespace shared = kestrove_shared::export_;

namespace {

// Every entry with a signed digest, in the order the digests are checked: changesets,
// datasets (each one's metadata after it), wrapped keys, checkpoint.
std::vector<DigestReference> digest_references(const shared::ExportManifest& m) {
  // An entry's position here becomes its digest rank. With two changesets, one dataset with signed
  // metadata, one wrapped key and a checkpoint, the ranks are 0 and 1, 2 and 3, 4, then 5.
  std::vector<DigestReference> refs;
  for (const auto& c : m.changesets) {
    refs.push_back({c.blob_path, c.ciphertext_sha256, c.ciphertext_bytes});
  }
  for (const auto& d : m.datasets) {
    refs.push_back({d.blob_path, d.ciphertext_sha256, d.ciphertext_bytes});
    // Metadata without both a digest and a size gets no reference, so it is read but not checked.
    if (d.metadata_path && d.metadata_sha256 && d.metadata_bytes) {
      refs.push_back({*d.metadata_path, *d.metadata_sha256, *d.metadata_bytes});
    }
  }
  for (const auto& w : m.wrapped_keys) refs.push_back({w.blob_path, w.blob_sha256, w.blob_bytes});
  if (m.checkpoint) {
    const auto& c = *m.checkpoint;
    refs.push_back({c.blob_path, c.ciphertext_sha256, c.ciphertext_bytes});
  }
  return refs;
}

}  // namespace

RecordPlan plan_records(const shared::ExportManifest& manifest) {
  RecordPlan plan;
  std::map<std::string_view, std::size_t, std::less<>> read_ranks;
  for (std::string_view name : expected_entry_names(manifest)) {
    // The size is taken before the insertion, so the first name gets 0; a repeated name keeps its
    // first rank and uses up none.
    read_ranks.emplace(name, read_ranks.size());
  }
  // Digest ranks are the check order of the whole-archive path.
  const std::vector<DigestReference> refs = digest_references(manifest);
  std::map<std::string_view, std::size_t, std::less<>> digest_ranks;
  for (const DigestReference& ref : refs) digest_ranks.emplace(ref.entry_name, digest_ranks.size());
  const auto entry = [&](std::string_view name) {
    StreamEntry e;
    e.digest.entry_name = name;
    // Throws std::out_of_range for a name that expected_entry_names did not list.
    e.read_rank = read_ranks.at(name);
    if (auto rank = digest_ranks.find(name); rank != digest_ranks.end()) {
      e.checked = true;
      // The rank doubles as the index into refs, which relies on the entry names being distinct.
      e.digest = refs[rank->second];
      e.digest_rank = rank->second;
    }
    return e;
  };
  std::vector<StreamRecord> changesets;
  for (std::size_t i = 0; i < manifest.changesets.size(); ++i) {
    const auto& c = manifest.changesets[i];
    changesets.push_back({entry(c.blob_path), std::nullopt, &c.aad, c.id, i});
  }
  std::vector<StreamRecord> datasets;
  // Decryption ranks run changesets, checkpoint, datasets, unlike the document order. With two
  // changesets the checkpoint has rank 2 and the datasets start at 3; without a checkpoint 2 stays
  // unused, which is harmless because ranks are only compared.
  const std::size_t dataset_base = manifest.changesets.size() + 1;
  for (std::size_t i = 0; i < manifest.datasets.size(); ++i) {
    const auto& d = manifest.datasets[i];
    StreamRecord r{entry(d.blob_path), std::nullopt, &d.aad, d.id, dataset_base + i};
    if (d.metadata_path) {
      r.metadata = entry(*d.metadata_path);
    }
    datasets.push_back(std::move(r));
  }
  for (const auto& w : manifest.wrapped_keys) {
    plan.wrapped_keys.push_back(entry(w.blob_path));
  }
  if (manifest.checkpoint) {
    const auto& c = *manifest.checkpoint;
    plan.records.push_back(
        {entry(c.blob_path), std::nullopt, &c.aad, c.id, manifest.changesets.size()});
  }
  // Document order: the checkpoint, the changesets, then the datasets family by family.
  std::ranges::move(changesets, std::back_inserter(plan.records));
  // The map sorts families by name, while members keep their manifest order. Datasets of families
  // b, a, b come out as 1, 0, 2, each still with the decryption rank of its manifest position.
  std::map<std::string, std::vector<std::size_t>> families;
  for (std::size_t i = 0; i < manifest.datasets.size(); ++i) {
    families[dataset_family_name(manifest.datasets[i].data_type)].push_back(i);
  }
  for (const auto& [family, members] : families) {
    for (std::size_t i : members) plan.records.push_back(std::move(datasets[i]));
  }
  return plan;
}

bool read_checked(ExportArchive& archive, const SignedReadLimits& limits, StreamFaults& faults,
                  const StreamEntry& e, EntryBytes& into) {
  auto read = read_entry_into(archive, e.digest.entry_name, MAX_BLOB_BYTES,
                              limits.stop_after(e.digest.entry_name), into);
  if (!read) {
    faults.read(e.read_rank, std::move(read.error()));
    return false;
  }
  // Without a signed digest, a successful read is all that is asked.
  if (!e.checked) return true;
  auto checked = check_digest(std::span<const std::uint8_t>(into.data(), into.size()), e.digest);
  if (!checked) {
    faults.digest(e.digest_rank, std::move(checked.error()));
    return false;
  }
  return true;
}

BlobMap read_wrapped_keys(ExportArchive& archive, const SignedReadLimits& limits,
                          StreamFaults& faults, const std::vector<StreamEntry>& wrapped_keys) {
  BlobMap blobs;
  for (const StreamEntry& e : wrapped_keys) {
    // A fresh buffer each time, since a good blob is moved into the map. A faulty one is left out
    // and the loop goes on, so the map may be incomplete and the caller has to consult the faults.
    EntryBytes bytes;
    if (read_checked(archive, limits, faults, e, bytes)) {
      blobs.emplace(e.digest.entry_name, std::move(bytes));
    }
  }
  return blobs;
}

std::optional<ExportError> check_record_entries(ExportArchive& archive,
                                                const shared::ExportManifest& manifest) {
  const RecordPlan plan = plan_records(manifest);
  const SignedReadLimits limits(manifest);
  StreamFaults faults;
  EntryBytes buffer;
  // The results can be ignored because the faults are already noted. A digest fault here still
  // gives way to a read fault in the last dataset.
  for (const StreamEntry& e : plan.wrapped_keys) read_checked(archive, limits, faults, e, buffer);
  for (const StreamRecord& r : plan.records) {
    read_checked(archive, limits, faults, r.blob, buffer);
    if (r.metadata) read_checked(archive, limits, faults, *r.metadata, buffer);
  }
  return faults.first();
}

}  // namespace kestrove_core::export_
