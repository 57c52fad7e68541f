/*
 * Builds complete export archives in memory and writes them out as ZIP files. The constructors
 * settle a data key and a signing key, the add and set methods queue records, and build() encrypts
 * the queued plaintexts, describes every blob in a JSON manifest and signs that text. The result
 * is a map from entry name to bytes, which a test can alter before handing it to write_zip. With a
 * seed, keys, nonces and salts come from one counted hash stream, so the order of calls affects
 * the bytes. The remaining functions produce sample change rows as JSON text.
 */
#include "export_builder.hpp"

#include <zip.h>

#include "kestrove_core/crypto/digest.hpp"
#include "kestrove_core/crypto/kdf.hpp"
#include "kestrove_core/export/records.hpp"
#include "kestrove_shared/util/base64.hpp"
#include "kestrove_shared/util/json.hpp"

namespace kestrove_core::testing {

namespace b64 = kestrove_shared::base64;
using kestrove_shared::json::append_quoted;

namespace {

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string jstr(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// The manifest's account of the associated data. Entity type, id and version must equal the values
// the blob was sealed with, or a reader that rebuilds the data from here will fail the tag check.
// The site is written as base64 text, while sealing uses its decoded bytes.
std::string aad_json(std::string_view entity_type, std::string_view entity_id,
                     std::int64_t db_version, std::string_view site) {
  return "{\"suite\": 1, \"entity_type\": " + jstr(entity_type) +
         ", \"entity_id\": " + jstr(entity_id) + ", \"db_version\": " + std::to_string(db_version) +
         ", \"site_id_base64\": " + jstr(site) + "}";
}

}  // namespace

// Leaves seed_ empty, so later nonces and salts are random as well.
ExportBuilder::ExportBuilder() {
  auto key = random_bytes(32);
  data_key_.assign(key);
  signing_key_ = std::move(*generate_ed25519_keypair());
}

// seed_ is set before the body runs, so both draws are seeded. The data key takes block 0 of the
// stream and the signing seed block 1; swapping the two lines would change every seeded archive.
ExportBuilder::ExportBuilder(std::uint64_t seed) : seed_(seed) {
  data_key_.assign(draw(32));
  signing_key_ = std::move(*ed25519_keypair_from_seed(draw(32)));
}

// In seeded mode each block is the SHA-256 of a text holding the seed and a running counter; seed
// 7 starts with "kestrove-builder/7/0". Each call starts a new block and drops what it doesn't
// use: a 12-byte nonce takes the first 12 of 32 bytes, and the next draw moves on to the next
// counter.
std::vector<std::uint8_t> ExportBuilder::draw(std::size_t count) const {
  if (!seed_) return random_bytes(count);
  std::vector<std::uint8_t> out;
  while (out.size() < count) {
    std::string block =
        "kestrove-builder/" + std::to_string(*seed_) + "/" + std::to_string(drawn_++);
    auto digest = crypto::sha256_hex(as_bytes(block));
    // The digest is hex text, two digits to a byte, so 64 digits yield at most 32 bytes.
    for (std::size_t i = 0; i + 1 < digest.size() && out.size() < count; i += 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(digest.substr(i, 2), nullptr, 16)));
    }
  }
  return out;
}

std::string ExportBuilder::public_key_base64() const {
  return b64::encode(signing_key_.public_key);
}

// Only queues the plaintext; encryption waits for build(). The path is formed first because the
// next line moves `id` away. The position in the queue later decides the sequence number.
void ExportBuilder::add_changeset(std::string id, std::string plaintext, std::string created) {
  Record r;
  r.blob_path = "changesets/" + id + ".bin";
  r.id = std::move(id);
  r.plaintext = std::move(plaintext);
  r.created_at = std::move(created);
  changesets_.push_back(std::move(r));
}

// A second call replaces the earlier checkpoint. The coverage number serves twice in build(): as
// the version in the checkpoint's associated data and as the base from which changesets are
// numbered.
void ExportBuilder::set_checkpoint(std::string id, std::string plaintext, std::int64_t coverage,
                                   std::string created) {
  Record r;
  r.blob_path = "checkpoint/" + id + ".bin";
  r.id = std::move(id);
  r.plaintext = std::move(plaintext);
  r.created_at = std::move(created);
  r.relay_or_coverage = coverage;
  checkpoint_ = std::move(r);
}

// The creation time is a constant, so it can't make seeded archives differ.
void ExportBuilder::add_dataset(std::string id, std::string data_type, std::string key,
                                std::string plaintext, std::optional<std::string> metadata) {
  Record r;
  r.blob_path = "datasets/" + id + ".bin";
  r.id = std::move(id);
  r.data_type = std::move(data_type);
  r.key = std::move(key);
  r.plaintext = std::move(plaintext);
  r.metadata = std::move(metadata);
  r.created_at = "2026-11-30T12:00:00Z";
  datasets_.push_back(std::move(r));
}

// The nonce is drawn here, not left to the wrapping function, so that it comes from the seeded
// stream when there is one.
void ExportBuilder::add_recovery_wrap(std::string_view recovery_code) {
  auto nonce = draw(12);
  auto blob = wrap_for_recovery_code(data_key_.bytes(), recovery_code,
                                     std::span<const std::uint8_t>(nonce));
  add_raw_wrap("recovery_code", 1, std::move(*blob));
}

// The salt is drawn before the nonce, and seeded output depends on that order. It is stored with
// the record because the blob doesn't contain it.
void ExportBuilder::add_passphrase_wrap(std::string_view passphrase) {
  auto salt = draw(16);
  auto nonce = draw(12);
  auto blob = wrap_for_passphrase(data_key_.bytes(), as_bytes(passphrase), salt,
                                  std::span<const std::uint8_t>(nonce));
  add_raw_wrap("passphrase", 1, std::move(*blob), b64::encode(salt));
}

// Wraps are numbered from 1 in the order they are added, so the third is "wrap-3" at
// "keys/wrap-3.bin". build() stores the bytes as given, without encrypting or checking them, which
// leaves room for malformed wraps.
void ExportBuilder::add_raw_wrap(std::string kind, std::int32_t version,
                                 std::vector<std::uint8_t> blob,
                                 std::optional<std::string> salt_base64) {
  Record r;
  r.id = "wrap-" + std::to_string(wraps_.size() + 1);
  r.blob_path = "keys/" + r.id + ".bin";
  r.kind = std::move(kind);
  r.version = version;
  r.raw_blob = std::move(blob);
  r.salt = std::move(salt_base64);
  r.created_at = "2026-12-01T10:00:00Z";
  wraps_.push_back(std::move(r));
}

// The queued records stay as they are, but each nonce drawn here advances the seeded counter. A
// second build() on the same object therefore gives different ciphertext; to repeat an archive,
// start from a new builder with the same seed and calls.
std::expected<BuiltArchive, std::string> ExportBuilder::build() const {
  BuiltArchive out;
  // Records are sealed under a key derived from the data key, while the wraps hold the data key
  // itself. A reader has to unwrap first and then derive.
  auto purpose = crypto::derive_purpose_key(data_key_.bytes(), crypto::SYNC_PURPOSE);
  if (!purpose) return std::unexpected("purpose key");
  // Text that doesn't decode gives empty site bytes for sealing, while the manifest still shows
  // the text as it was set.
  auto site = b64::decode(site_id_base64);
  std::vector<std::uint8_t> site_bytes = site ? *site : std::vector<std::uint8_t>{};

  std::uint64_t total = 0;
  // Encrypts one record, files the blob under its path and returns the manifest members that
  // describe it. The running total grows as a side effect, so every call must come before the
  // counts are written.
  auto seal = [&](const Record& r, std::string_view entity_type,
                  std::int64_t db_version) -> std::expected<std::string, std::string> {
    crypto::envelope::AadSource aad{entity_type, r.id, db_version, site_bytes};
    auto nonce = draw(12);
    auto blob = seal_versioned(purpose->bytes(), as_bytes(r.plaintext), aad,
                               std::span<const std::uint8_t>(nonce));
    if (!blob) return std::unexpected(blob.error());
    total += blob->size();
    // The digest covers the whole envelope, format byte, nonce and tag included. It and the size
    // are taken before the blob is moved into the entries.
    std::string digest = crypto::sha256_hex(*blob);
    std::string fields = "\"blob_path\": " + jstr(r.blob_path) +
                         ", \"ciphertext_sha256\": " + jstr(digest) +
                         ", \"ciphertext_bytes\": " + std::to_string(blob->size());
    out.entries[r.blob_path] = std::move(*blob);
    return fields;
  };

  // Changesets continue where the checkpoint stops. With coverage 10 and three changesets the
  // sequences are 11, 12 and 13; without a checkpoint they start at 1.
  std::int64_t base = checkpoint_ ? checkpoint_->relay_or_coverage : 0;
  std::string changesets = "[";
  for (std::size_t i = 0; i < changesets_.size(); ++i) {
    const Record& r = changesets_[i];
    std::int64_t seq = base + static_cast<std::int64_t>(i) + 1;
    // The same number is sealed into the blob and written to the manifest, so the two must change
    // together.
    auto fields = seal(r, "changeset", seq);
    if (!fields) return std::unexpected(fields.error());
    changesets += std::string(i ? ",\n    " : "\n    ") + "{\"id\": " + jstr(r.id) + ", " +
                  *fields + ", \"aad\": " + aad_json("changeset", r.id, seq, site_id_base64) +
                  ", \"created_at\": " + jstr(r.created_at) +
                  (schema_version == 2 ? ", \"relay_sequence\": " + std::to_string(seq) : "") + "}";
  }
  changesets += changesets_.empty() ? "]" : "\n  ]";

  std::string datasets = "[";
  for (std::size_t i = 0; i < datasets_.size(); ++i) {
    const Record& r = datasets_[i];
    // Datasets are numbered by their place in the list, from 1, whatever the checkpoint covers.
    // The aad_json call below has to repeat this value.
    auto fields = seal(r, r.data_type, static_cast<std::int64_t>(i) + 1);
    if (!fields) return std::unexpected(fields.error());
    std::string meta;
    // Metadata is stored unencrypted, with its own path, digest and size, yet its bytes still
    // count towards the total.
    if (r.metadata) {
      std::string path = "datasets/" + r.id + ".meta";
      auto bytes = std::vector<std::uint8_t>(r.metadata->begin(), r.metadata->end());
      total += bytes.size();
      meta = ", \"metadata_path\": " + jstr(path) +
             ", \"metadata_sha256\": " + jstr(crypto::sha256_hex(bytes)) +
             ", \"metadata_bytes\": " + std::to_string(bytes.size());
      out.entries[path] = std::move(bytes);
    }
    datasets += std::string(i ? ",\n    " : "\n    ") + "{\"id\": " + jstr(r.id) +
                ", \"data_type\": " + jstr(r.data_type) + ", \"key\": " + jstr(r.key) + ", " +
                *fields + meta + ", \"aad\": " +
                aad_json(r.data_type, r.id, static_cast<std::int64_t>(i) + 1, site_id_base64) +
                ", \"created_at\": " + jstr(r.created_at) +
                ", \"updated_at\": " + jstr(r.created_at) + "}";
  }
  datasets += datasets_.empty() ? "]" : "\n  ]";

  std::string wraps = "[";
  for (std::size_t i = 0; i < wraps_.size(); ++i) {
    const Record& r = wraps_[i];
    total += r.raw_blob.size();
    wraps += std::string(i ? ",\n    " : "\n    ") + "{\"id\": " + jstr(r.id) +
             ", \"kind\": " + jstr(r.kind) + ", \"version\": " + std::to_string(r.version) +
             ", \"blob_path\": " + jstr(r.blob_path) +
             ", \"blob_sha256\": " + jstr(crypto::sha256_hex(r.raw_blob)) +
             ", \"blob_bytes\": " + std::to_string(r.raw_blob.size()) +
             (r.salt ? ", \"salt_base64\": " + jstr(*r.salt) : "") +
             ", \"created_at\": " + jstr(r.created_at) + "}";
    out.entries[r.blob_path] = r.raw_blob;
  }
  wraps += wraps_.empty() ? "]" : "\n  ]";

  std::string checkpoint = "null";
  // Sealed after the changesets and datasets, so in a seeded build its nonce comes after theirs.
  // It must precede the manifest text, which reads the finished total.
  if (checkpoint_) {
    const Record& r = *checkpoint_;
    auto fields = seal(r, "changeset_checkpoint", r.relay_or_coverage);
    if (!fields) return std::unexpected(fields.error());
    checkpoint =
        "{\"id\": " + jstr(r.id) + ", " + *fields + ", \"aad\": " +
        aad_json("changeset_checkpoint", r.id, r.relay_or_coverage, site_id_base64) +
        ", \"coverage_relay_sequence\": " + std::to_string(r.relay_or_coverage) +
        ", \"verified_at\": \"2026-12-01T08:30:00Z\", \"created_at\": " + jstr(r.created_at) + "}";
  }

  std::string m =
      "{\n  \"schema_version\": " + std::to_string(schema_version) +
      ",\n  \"export_id\": " + jstr(export_id) + ",\n  \"account_id\": " + jstr(account_id) +
      ",\n  \"created_at\": " + jstr(created_at) + ",\n  \"expires_at\": " + jstr(expires_at) +
      ",\n  \"signing_key_version\": " + std::to_string(signing_key_version) +
      ",\n  \"counts\": {\"changesets\": " + std::to_string(changesets_.size()) +
      ", \"datasets\": " + std::to_string(datasets_.size()) +
      ", \"wrapped_keys\": " + std::to_string(wraps_.size()) +
      ", \"ciphertext_bytes\": " + std::to_string(total) + "},\n  \"changesets\": " + changesets +
      ",\n  \"datasets\": " + datasets + ",\n  \"wrapped_keys\": " + wraps;
  // Only version 2 manifests carry these two members. The head is the last changeset's sequence,
  // or the checkpoint's coverage when there are no changesets.
  if (schema_version == 2) {
    m += ",\n  \"checkpoint\": " + checkpoint + ",\n  \"relay_head_sequence\": " +
         std::to_string(base + static_cast<std::int64_t>(changesets_.size()));
  }
  m += "\n}\n";
  // Runs before signing, so the edited text still gets a valid signature and a test can reach the
  // checks behind the signature. To break the signature itself, change the entries after build().
  if (edit_manifest) edit_manifest(m);

  auto signature = sign_manifest(signing_key_, signing_key_version, as_bytes(m));
  if (!signature) return std::unexpected(signature.error());
  std::string sig = signature->to_json();
  out.entries["manifest.json"] = std::vector<std::uint8_t>(m.begin(), m.end());
  out.entries["signature.json"] = std::vector<std::uint8_t>(sig.begin(), sig.end());
  out.manifest_json = std::move(m);
  return out;
}

// Replaces the contents of an existing file. libzip reads the data only in zip_close, so `entries`
// must stay alive and unchanged until then.
std::expected<void, std::string> write_zip(
    const std::filesystem::path& path,
    const std::map<std::string, std::vector<std::uint8_t>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return std::unexpected("zip_open failed");
  auto add = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) -> bool {
    // The final 0 means libzip neither copies nor frees the buffer; it still belongs to the map.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (src == nullptr) return false;
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A source passes to the archive only when the add succeeds, so on failure it has to be
      // freed here.
      zip_source_free(src);
      return false;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
    // A fixed time stamp keeps archives built from the same inputs byte-identical.
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), 1764583200, 0);
    return true;
  };
  // A missing entry is skipped without an error, so a test can write an archive that lacks either
  // file.
  for (const char* first : {"manifest.json", "signature.json"}) {
    auto it = entries.find(first);
    if (it != entries.end() && !add(it->first, it->second)) {
      zip_discard(z);
      return std::unexpected("zip add failed");
    }
  }
  // The rest follow in the map's sorted name order, which keeps the layout repeatable.
  for (const auto& [name, bytes] : entries) {
    if (name == "manifest.json" || name == "signature.json") continue;
    if (!add(name, bytes)) {
      zip_discard(z);
      return std::unexpected("zip add failed");
    }
  }
  // A failed close leaves the archive open, so the message is copied out before the discard frees
  // the handle.
  if (zip_close(z) != 0) {
    std::string msg = zip_strerror(z);
    zip_discard(z);
    return std::unexpected("zip_close failed: " + msg);
  }
  return {};
}

namespace {

// Packs a one-column key: the count 1, the byte 0x0B, a length byte and the text. "act-1" becomes
// 1, 0x0B, 5 and five characters, 8 bytes before base64. The length has one byte, so ids must stay
// within 255 bytes.
std::string pk_text(std::string_view id) {
  std::vector<std::uint8_t> packed{1, 0x0B, static_cast<std::uint8_t>(id.size())};
  packed.insert(packed.end(), id.begin(), id.end());
  return b64::encode(packed);
}

// The same packing with a count of 2, and 0x0B plus a length before each text: "ui" and "theme"
// make 12 bytes. Swapping the arguments gives a different key.
std::string pk_two_texts(std::string_view a, std::string_view b) {
  std::vector<std::uint8_t> packed{2, 0x0B, static_cast<std::uint8_t>(a.size())};
  packed.insert(packed.end(), a.begin(), a.end());
  packed.push_back(0x0B);
  packed.push_back(static_cast<std::uint8_t>(b.size()));
  packed.insert(packed.end(), b.begin(), b.end());
  return b64::encode(packed);
}

// The last two members default to 1, so sample rows give them only when they differ.
struct Row {
  std::string tbl, pk, cid, vt, val;  // val already as JSON text (empty for NULL)
  int cv = 1, cl = 1;
};

// Every row in one call gets the same version and site, and seq restarts at 0.
std::string render(const std::vector<Row>& rows, int db_version, const std::string& site) {
  std::string out = "[";
  int seq = 0;
  for (const Row& r : rows) {
    if (seq) out += ",";
    out += "{\"tbl\":" + jstr(r.tbl) + ",\"pk\":" + jstr(r.pk) + ",\"cid\":" + jstr(r.cid);
    // `val` is pasted in unescaped, so text values must bring their own JSON quotes. Rows with vt
    // "n" have no "val" member at all.
    if (r.vt != "n") out += ",\"val\":" + r.val;
    out += ",\"vt\":" + jstr(r.vt) + ",\"cv\":" + std::to_string(r.cv) +
           ",\"dv\":" + std::to_string(db_version) + ",\"sid\":" + jstr(site) +
           ",\"cl\":" + std::to_string(r.cl) + ",\"seq\":" + std::to_string(seq) + "}";
    ++seq;
  }
  return out + "]";
}

}  // namespace

// Returns five changesets, to be applied in this order. Each site counts its own versions: the
// laptop's run from 1 to 4, the phone's only one is 1.
std::vector<std::string> sample_changesets() {
  const std::string laptop = "qV3aQHydgwkqN7j7VwSvSA==";
  const std::string phone = "EjRWeJq83vASNFZ4mrze8A==";
  std::vector<std::string> out;
  // The laptop creates an activity, a contact and a preference.
  out.push_back(
      render({{"activity", pk_text("act-1"), "type", "t", "\"task\""},
              {"activity", pk_text("act-1"), "title", "t", "\"Prepare quarterly report\""},
              {"activity", pk_text("act-1"), "status", "t", "\"pending\""},
              {"activity", pk_text("act-1"), "start_time", "f", "1733050800.0"},
              {"activity", pk_text("act-1"), "end_time", "f", "1733054400.0"},
              {"contact", pk_text("con-1"), "first_name", "t", "\"Chlo\xc3\xa9\""},
              {"contact", pk_text("con-1"), "last_name", "t", "\"Martin\""},
              {"contact", pk_text("con-1"), "company", "t", "\"Northwind\""},
              {"synced_pref", pk_two_texts("ui", "theme"), "value", "t", "\"\\\"dark\\\"\""},
              {"synced_pref", pk_two_texts("ui", "theme"), "updated_at", "f", "1733050000.5"}},
             1, laptop));
  // The phone adds a checklist item and a work log entry.
  out.push_back(render({{"activity_item", pk_text("item-1"), "activity_id", "t", "\"act-1\""},
                        {"activity_item", pk_text("item-1"), "title", "t", "\"Collect figures\""},
                        {"activity_item", pk_text("item-1"), "is_completed", "i", "0"},
                        {"activity_item", pk_text("item-1"), "position", "i", "1"},
                        {"work_log", pk_text("log-1"), "activity_id", "t", "\"act-1\""},
                        {"work_log", pk_text("log-1"), "duration_seconds", "i", "1500"},
                        {"work_log", pk_text("log-1"), "started_at", "f", "1733051000.0"}},
                       1, phone));
  // The laptop completes the activity; the phone ticks the item off.
  out.push_back(render({{"activity", pk_text("act-1"), "status", "t", "\"done\"", 2},
                        {"activity_item", pk_text("item-1"), "is_completed", "i", "1", 2}},
                       2, laptop));
  // A temporary contact is created and deleted again.
  out.push_back(render({{"contact", pk_text("con-2"), "first_name", "t", "\"Temp\""}}, 3, laptop));
  // The deletion is one row with cid "-1" and no value, and both trailing numbers rise from 1 to
  // 2.
  out.push_back(render({{"contact", pk_text("con-2"), "-1", "n", "", 2, 2}}, 4, laptop));
  return out;
}

}  // namespace kestrove_core::testing
