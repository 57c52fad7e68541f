/*
 * Streams the two output documents as JSON, member by member, into a writer. Both share the
 * dataset code; the change-log document may also take its embedded values from a callback, while
 * the reconstructed one uses the bytes its entries hold. Embedded bytes go out as the JSON value
 * they form, or as a Base64 object when the writer does not accept them as JSON. Since the
 * callback hands out the next record on each call, the order of the writes must match the order in
 * which records are supplied.
 */
#include "kestrove_core/export/document.hpp"

#include <span>

namespace kestrove_core::export_ {

namespace json = kestrove_shared::json;

namespace {

void write_change_log_entry(json::Writer& w, const ChangeLogEntry& e,
                            const PayloadSource& payloads) {
  w.begin_object();
  w.key("id");
  w.string(e.id);
  w.key("created_at");
  w.string(e.created_at);
  w.key("plaintext");
  // With a source set, the entry's own bytes are not read and may be empty. The source must write
  // exactly one value here, as the key is already out.
  if (payloads) {
    payloads(w, PayloadPart::Plaintext);
  } else {
    write_payload(w, e.plaintext);
  }
  w.end_object();
}

// Called without `payloads`, as the reconstructed document does, the empty default function tests
// false and each value comes from its entry.
void write_dataset_families(json::Writer& w, const DatasetFamilies& families,
                            const PayloadSource& payloads = {}) {
  w.begin_object();
  for (const auto& [name, entries] : families) {
    w.key(name);
    w.begin_array();
    for (const DatasetEntry& d : entries) {
      w.begin_object();
      w.key("id");
      w.string(d.id);
      w.key("data_type");
      w.string(d.data_type);
      w.key("key");
      w.string(d.key);
      w.key("created_at");
      w.string(d.created_at);
      w.key("updated_at");
      w.string(d.updated_at);
      w.key("plaintext");
      if (payloads) {
        payloads(w, PayloadPart::Plaintext);
      } else {
        write_payload(w, d.plaintext);
      }
      w.key("metadata");
      // The entry's optional decides whether there is metadata, even when the source writes it: it
      // must be set for such a record, though its bytes go unread. An unset one gives null without
      // asking the source.
      if (d.metadata && payloads) {
        payloads(w, PayloadPart::Metadata);
      } else if (d.metadata) {
        write_metadata(w, *d.metadata);
      } else {
        w.null();
      }
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

}  // namespace

std::string dataset_family_name(const std::string& data_type) {
  static const std::map<std::string, std::string, std::less<>> PLURAL = {
      {"label", "labels"},
      {"thread", "threads"},
      {"message", "messages"},
      {"channel", "channels"},
      {"connection", "connections"},
      {"message_group", "message_groups"},
      {"message_group_member", "message_group_members"}};
  // "label" gives "labels", while a type not in the table is its own family: "note" stays "note".
  // "labels" would therefore share a family with "label".
  auto it = PLURAL.find(data_type);
  return it == PLURAL.end() ? data_type : it->second;
}

namespace {

void write_payload_base64(json::Writer& w, std::span<const std::uint8_t> data) {
  w.begin_object();
  w.key("encoding");
  w.string("base64");
  w.key("data");
  w.base64_string(data);
  w.end_object();
}

// The fallback puts "data" before "encoding", the reverse of the payload form, so sharing one
// helper would change the output.
void write_metadata_text(json::Writer& w, std::span<const std::uint8_t> data,
                         std::size_t padded_size) {
  // The second size is how many bytes may be read from data(), padding included, not the length of
  // the text. The fallback starts at the same place in the document, so it counts on a refused
  // text having written nothing.
  if (w.json_text({reinterpret_cast<const char*>(data.data()), data.size()}, padded_size)) return;
  w.begin_object();
  w.key("data");
  w.base64_string(data);
  w.key("encoding");
  w.string("base64");
  w.end_object();
}

}  // namespace

void write_payload(json::Writer& w, const Plaintext& plaintext) {
  const std::span<const std::uint8_t> data = plaintext.data();
  if (w.json_text({reinterpret_cast<const char*>(data.data()), data.size()},
                  plaintext.padded_size())) {
    return;
  }
  write_payload_base64(w, data);
}

void write_payload(json::Writer& w, const json::PaddedBytes& bytes) {
  if (w.json_text(bytes.text(), bytes.capacity())) return;
  write_payload_base64(w, {bytes.data(), bytes.size()});
}

// `parsed` must come from these same `bytes`: the value is written from the one and the fallback
// from the other, so a mixed-up pair could put another record's value here.
void write_payload(json::Writer& w, const json::PaddedBytes& bytes,
                   const json::ParsedText& parsed) {
  if (w.json_text(parsed)) return;
  write_payload_base64(w, {bytes.data(), bytes.size()});
}

void write_metadata(json::Writer& w, const Plaintext& bytes) {
  write_metadata_text(w, bytes.data(), bytes.padded_size());
}

void write_metadata(json::Writer& w, const json::PaddedBytes& bytes) {
  write_metadata_text(w, {bytes.data(), bytes.size()}, bytes.capacity());
}

// A source is asked for the checkpoint first, then the log entries, then the datasets family by
// family. Nothing is returned, so the caller learns of write errors from the writer.
void ChangeLogDocument::write(json::Writer& w) const {
  w.begin_object();
  w.key("schema_version");
  w.integer(2);
  w.key("export_id");
  w.string(export_id);
  w.key("account_id");
  w.string(account_id);
  w.key("mode");
  w.string("raw_crdt_change_log");
  w.key("warning");
  w.string("Diagnostic change history only; this is not reconstructed current entity state.");
  w.key("checkpoint_base");
  if (checkpoint_base) {
    write_change_log_entry(w, *checkpoint_base, payloads);
  } else {
    w.null();
  }
  w.key("crdt_change_log");
  w.begin_array();
  for (const auto& e : crdt_change_log) write_change_log_entry(w, e, payloads);
  w.end_array();
  w.key("dataset_families");
  write_dataset_families(w, dataset_families, payloads);
  w.end_object();
}

// The flag depends on the schema version alone, the texts on the checkpoint first. Without a
// checkpoint, version 2 gives the contiguous basis and true; version 1 gives the legacy basis and
// false.
ReconstructionSummary make_reconstruction_summary(bool has_checkpoint, std::uint64_t schema_version,
                                                  std::uint64_t changesets) {
  ReconstructionSummary s;
  s.changesets_applied = changesets;
  s.archive_self_verifies_history_completeness = schema_version == 2;
  if (has_checkpoint) {
    s.source = "verified checkpoint plus exact signed relay tail";
    s.completeness_basis =
        "repeatable-read checkpoint coverage plus contiguous relay sequence through signed head";
  } else {
    s.source = "signed retained changeset log";
    s.completeness_basis =
        schema_version == 2
            ? "contiguous signed relay history from sequence one through signed head"
            : "legacy retained history from before checkpoint-covered pruning";
  }
  return s;
}

std::expected<void, ExportError> ReconstructedDocument::write(json::Writer& w) const {
  w.begin_object();
  w.key("schema_version");
  w.integer(2);
  w.key("export_id");
  w.string(export_id);
  w.key("account_id");
  w.string(account_id);
  w.key("reconstruction");
  w.begin_object();
  w.key("mode");
  w.string("fresh_crr_database");
  w.key("changesets_applied");
  w.unsigned_integer(reconstruction.changesets_applied);
  w.key("source");
  w.string(reconstruction.source);
  w.key("completeness_basis");
  w.string(reconstruction.completeness_basis);
  w.key("archive_self_verifies_history_completeness");
  w.boolean(reconstruction.archive_self_verifies_history_completeness);
  w.end_object();
  w.key("entity_families");
  // On failure the open objects stay unclosed. write_output_atomically returns on that error
  // before the file is moved into place, so the cut-off JSON never gets the output's name.
  if (auto r = entity_families(w); !r) return r;
  w.key("dataset_families");
  write_dataset_families(w, dataset_families);
  w.end_object();
  return {};
}

}  // namespace kestrove_core::export_
