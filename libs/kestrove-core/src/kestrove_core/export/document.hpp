// The output documents of a run and how they are written: the change-log document,
// the reconstructed document, and the embedded forms of decrypted payloads and metadata.
// Payloads are kept as their plaintext bytes until they are written, and are decoded
// (one JSON document, or else Base64) one at a time while streaming, so a large export
// never holds a parsed copy of every payload at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_core/export/error.hpp"
#include "kestrove_shared/util/json.hpp"

namespace kestrove_core::export_ {

// Decrypted (or metadata) bytes, padded so the JSON reader can parse them in place.
class Plaintext {
 public:
  Plaintext() = default;
  explicit Plaintext(kestrove_shared::json::PaddedBytes bytes) : bytes_(std::move(bytes)) {}
  Plaintext(const Plaintext& other)
      : bytes_(kestrove_shared::json::PaddedBytes::copy_of(other.data())) {}
  Plaintext& operator=(const Plaintext& other) {
    if (this != &other) bytes_ = kestrove_shared::json::PaddedBytes::copy_of(other.data());
    return *this;
  }
  Plaintext(Plaintext&&) noexcept = default;
  Plaintext& operator=(Plaintext&&) noexcept = default;
  static Plaintext copy_of(std::span<const std::uint8_t> bytes) {
    return Plaintext(kestrove_shared::json::PaddedBytes::copy_of(bytes));
  }

  std::span<const std::uint8_t> data() const { return {bytes_.data(), bytes_.size()}; }
  std::string_view text() const { return bytes_.text(); }
  std::size_t size() const { return bytes_.size(); }
  // Bytes readable from data().data(): the data and its padding.
  std::size_t padded_size() const { return bytes_.capacity(); }

 private:
  kestrove_shared::json::PaddedBytes bytes_;
};

struct ChangeLogEntry {
  std::string id;
  std::string created_at;
  Plaintext plaintext;
};

struct DatasetEntry {
  std::string id;
  std::string data_type;
  std::string key;
  std::string created_at;
  std::string updated_at;
  Plaintext plaintext;
  std::optional<Plaintext> metadata;  // raw bytes; absent without metadata_path
};

// Family name to entries, families in ascending byte order of their names.
using DatasetFamilies = std::map<std::string, std::vector<DatasetEntry>>;
// Writes the entity_families object; its rows come straight from their source (the
// reconstruction database), which can fail part way.
using EntityFamiliesWriter =
    std::function<std::expected<void, ExportError>(kestrove_shared::json::Writer&)>;

// The family a dataset of `data_type` belongs to.
std::string dataset_family_name(const std::string& data_type);

// Which embedded value of a record a PayloadSource is asked for.
enum class PayloadPart { Plaintext, Metadata };
// Writes the next record's plaintext (or its metadata) where the document needs it, for
// records decrypted one at a time as they are written. It is asked in document order, and
// for metadata only where an entry has some.
using PayloadSource = std::function<void(kestrove_shared::json::Writer&, PayloadPart)>;

struct ChangeLogDocument {
  std::string export_id;
  std::string account_id;
  std::optional<ChangeLogEntry> checkpoint_base;
  std::vector<ChangeLogEntry> crdt_change_log;
  DatasetFamilies dataset_families;
  // When set, every plaintext and metadata value comes from here instead of its entry.
  PayloadSource payloads;

  void write(kestrove_shared::json::Writer& w) const;
};

struct ReconstructionSummary {
  std::uint64_t changesets_applied = 0;
  std::string source;
  std::string completeness_basis;
  bool archive_self_verifies_history_completeness = false;
};

// The provenance statements for a manifest's checkpoint presence and schema version.
ReconstructionSummary make_reconstruction_summary(bool has_checkpoint, std::uint64_t schema_version,
                                                  std::uint64_t changesets);

struct ReconstructedDocument {
  std::string export_id;
  std::string account_id;
  ReconstructionSummary reconstruction;
  EntityFamiliesWriter entity_families;
  DatasetFamilies dataset_families;

  std::expected<void, ExportError> write(kestrove_shared::json::Writer& w) const;
};

// Writes a decrypted plaintext in its embedded form: the JSON value it holds, or
// {"encoding": "base64", "data": ...} when it is not one JSON document.
void write_payload(kestrove_shared::json::Writer& w, const Plaintext& plaintext);
void write_payload(kestrove_shared::json::Writer& w,
                   const kestrove_shared::json::PaddedBytes& bytes);
// The same for `bytes` parsed beforehand into `parsed`.
void write_payload(kestrove_shared::json::Writer& w,
                   const kestrove_shared::json::PaddedBytes& bytes,
                   const kestrove_shared::json::ParsedText& parsed);
// Writes metadata bytes: the JSON value, or the ordinary map {"data": ..., "encoding": "base64"}.
void write_metadata(kestrove_shared::json::Writer& w, const Plaintext& bytes);
void write_metadata(kestrove_shared::json::Writer& w,
                    const kestrove_shared::json::PaddedBytes& bytes);

}  // namespace kestrove_core::export_
